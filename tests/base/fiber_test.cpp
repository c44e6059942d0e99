// The stackful coroutine under the device calls of a serial line: a body
// suspended on one thread goes on, its stack whole, on the thread that
// resumes it; its failure reaches the resumer; a fiber destroyed while
// suspended unwinds its body; and a body suspended inside a catch block
// keeps its exception apart from the threads it passes through. Run under
// the sanitizers too, which follow the stack switches.
#include "base/Fiber.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using trq::Fiber;

TEST(Fiber, ABodyGoesOnWhereItSuspendedOnTheResumingThread) {
    Fiber fiber;
    std::vector<std::string> seen;
    std::thread::id first, second;
    fiber.Start([&] {
        std::string local = "kept";  // on the fiber's own stack
        first = std::this_thread::get_id();
        seen.push_back(Fiber::Current() == &fiber ? "in fiber" : "lost");
        Fiber::Suspend();
        second = std::this_thread::get_id();
        seen.push_back(local);
    });
    EXPECT_EQ(Fiber::Current(), nullptr);
    EXPECT_FALSE(fiber.Resume());
    EXPECT_TRUE(fiber.Busy());
    std::thread other([&] { EXPECT_TRUE(fiber.Resume()); });
    other.join();
    EXPECT_FALSE(fiber.Busy());
    EXPECT_EQ(seen, (std::vector<std::string>{"in fiber", "kept"}));
    EXPECT_NE(first, second);
    EXPECT_EQ(Fiber::Current(), nullptr);
}

TEST(Fiber, SuspendOutsideAnyFiberReturnsAtOnce) {
    Fiber::Suspend();
    EXPECT_EQ(Fiber::Current(), nullptr);
}

// One fiber serves body after body, and a body's failure is thrown by the
// Resume that saw it end, leaving the fiber ready for the next.
TEST(Fiber, AFailureReachesTheResumerAndTheFiberServesTheNextBody) {
    Fiber fiber;
    fiber.Start([] {
        Fiber::Suspend();
        throw std::runtime_error("device failed");
    });
    EXPECT_FALSE(fiber.Resume());
    EXPECT_THROW(
        {
            try {
                fiber.Resume();
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "device failed");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_FALSE(fiber.Busy());
    int runs = 0;
    for (int i = 0; i < 3; ++i) {
        fiber.Start([&] { ++runs; });
        EXPECT_TRUE(fiber.Resume());
    }
    EXPECT_EQ(runs, 3);
}

struct Witness {
    explicit Witness(std::atomic<int>& n) : n_(n) {}
    ~Witness() { ++n_; }
    std::atomic<int>& n_;
};

TEST(Fiber, DestroyingASuspendedFiberUnwindsItsBody) {
    std::atomic<int> destroyed{0};
    bool after = false;
    {
        Fiber fiber;
        fiber.Start([&] {
            Witness w(destroyed);
            auto held = std::make_shared<int>(7);  // freed by the unwinding, or the leak checker says so
            Fiber::Suspend();
            after = true;
        });
        EXPECT_FALSE(fiber.Resume());
    }
    EXPECT_EQ(destroyed, 1);
    EXPECT_FALSE(after);
}

// A body that suspends inside a catch block, while the resuming thread
// handles an exception of its own between the two halves: each side ends
// its own catch with its own exception.
TEST(Fiber, AnExceptionInHandlingStaysWithItsFiber) {
    Fiber fiber;
    std::string in_fiber;
    fiber.Start([&] {
        try {
            throw std::runtime_error("fiber's");
        } catch (const std::exception&) {
            Fiber::Suspend();
            try {
                throw;
            } catch (const std::exception& again) {
                in_fiber = again.what();
            }
        }
    });
    EXPECT_FALSE(fiber.Resume());
    try {
        throw std::logic_error("thread's");
    } catch (const std::exception&) {
        EXPECT_TRUE(fiber.Resume());
        EXPECT_EQ(std::uncaught_exceptions(), 0);
        try {
            throw;
        } catch (const std::exception& again) {
            EXPECT_STREQ(again.what(), "thread's");
        }
    }
    EXPECT_EQ(in_fiber, "fiber's");
}

// Many fibers, each suspended and resumed on a strand of a four-thread loop
// (so on whichever thread runs the strand next), each with state of its
// own: every body runs to its end with its sum whole.
TEST(Fiber, FibersResumedOnStrandsAcrossThreadsKeepTheirState) {
    constexpr int kFibers = 16, kSteps = 200;
    boost::asio::io_context io;
    auto guard = boost::asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([&io] { io.run(); });
    using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
    struct Runner {
        Strand strand;
        Fiber fiber;
        long sum = 0;
        std::promise<long> done;
        explicit Runner(Strand s) : strand(std::move(s)) {}
        void Step() {
            if (fiber.Resume()) return done.set_value(sum);
            boost::asio::post(strand, [this] { Step(); });
        }
    };
    std::vector<std::unique_ptr<Runner>> runners;
    for (int f = 0; f < kFibers; ++f) {
        runners.push_back(std::make_unique<Runner>(boost::asio::make_strand(io)));
        Runner* r = runners.back().get();
        r->fiber.Start([r, f] {
            for (int i = 1; i <= kSteps; ++i) {
                r->sum += i * (f + 1);
                Fiber::Suspend();
            }
        });
        boost::asio::post(r->strand, [r] { r->Step(); });
    }
    for (int f = 0; f < kFibers; ++f)
        EXPECT_EQ(runners[f]->done.get_future().get(), static_cast<long>(kSteps) * (kSteps + 1) / 2 * (f + 1));
    guard.reset();
    for (auto& t : threads) t.join();
}

}  // namespace
