// Start-up's objects that a server thread may need before start-up's own
// step: made by whoever asks first, once, and kept.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "main/MadeOnFirstUse.h"

namespace {

struct Thing {
    explicit Thing(int v) : value(v) {}
    int value;
};

TEST(MadeOnFirstUse, NothingIsMadeUntilAsked) {
    int makes = 0;
    trq::MadeOnFirstUse<Thing> held([&] { return std::make_unique<Thing>(++makes); });
    EXPECT_EQ(makes, 0);
    std::function<Thing&()> link = held.Link();
    EXPECT_EQ(makes, 0);
    EXPECT_EQ(link().value, 1);
    EXPECT_EQ(&held.Get(), &link());
    EXPECT_EQ(makes, 1);
}

TEST(MadeOnFirstUse, AFailedMakeIsTriedAgain) {
    int tries = 0;
    trq::MadeOnFirstUse<Thing> held([&] {
        if (++tries == 1) throw std::invalid_argument("bad address");
        return std::make_unique<Thing>(tries);
    });
    EXPECT_THROW(held.Get(), std::invalid_argument);
    EXPECT_EQ(held.Get().value, 2);
    EXPECT_EQ(held.Get().value, 2);
    EXPECT_EQ(tries, 2);
}

// Start-up and a server thread asking at once get one object, made once.
TEST(MadeOnFirstUse, ThreadsAskingAtOnceShareOneObject) {
    std::atomic<int> makes{0};
    trq::MadeOnFirstUse<Thing> held([&] { return std::make_unique<Thing>(++makes); });
    std::atomic<bool> go{false};
    std::vector<Thing*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&, i] {
            while (!go) std::this_thread::yield();
            seen[i] = &held.Get();
        });
    }
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(makes, 1);
    for (Thing* t : seen) EXPECT_EQ(t, &held.Get());
}

}  // namespace
