// Device code on a serial line keeps what a thread that sleeps through its
// pauses gives it: one thread for the whole call, a thread's stack, and the
// locks it takes. The locking test plug-in (a driver built from the device
// library's headers alone) holds its own lock across its pauses and its
// write on two lines at once; the manager runs on real loops and the real
// clock, with one sample thread and with two, its lines on the sample loop
// and on their ports' own loops (as the daemon runs them).
#include <dlfcn.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <chrono>
#include <thread>
#include <tuple>

#include "tests/core/ManagerFixture.h"
#include "vdevice/TRQSPDevice.h"

namespace {

using namespace std::chrono_literals;

// (sample threads, lines on their ports' own loops)
class DeviceThreads : public trq::test::ManagerTest,
                      public ::testing::WithParamInterface<std::tuple<int, bool>> {
  protected:
    DeviceThreads() {
        if (std::get<1>(GetParam())) line_loops = std::make_unique<LineLoops>();
    }
    void SetUp() override {
        ManagerTest::SetUp();
        settings.refresh_interval = 1;
        std::filesystem::copy_file(std::string(TEST_PLUGIN_DIR) + "/plugin_locking.so", "SPPlugins/locking.so");
    }
    void TearDown() override {
        StopLoops();
        ManagerTest::TearDown();
    }

    // Devices 1 and 2 of the model on local ports 1 and 2: two lines.
    void Start(const std::string& model) {
        for (unsigned id : {1u, 2u}) Row(id, 2, static_cast<int>(id), model, R"({"addr":1})");
        MakeWired();
        for (int i = 0; i < std::get<0>(GetParam()); ++i) RunLoop(sample);
        RunLoop(work);
        RunLoop(controller_loop);
    }
    void RunLoop(boost::asio::io_context& loop) {
        loop.restart();
        guards_.push_back(boost::asio::make_work_guard(loop));
        threads_.emplace_back([&loop] { loop.run(); });
    }
    void StopLoops() {
        if (manager) manager->Stop();
        guards_.clear();
        for (auto* loop : {&sample, &work, &controller_loop}) loop->stop();
        for (auto& t : threads_) t.join();
        threads_.clear();
        for (auto* loop : {&sample, &work, &controller_loop}) loop->restart();
    }
    // A count of the plug-in's (see tests/plugins/Locking.cpp).
    int Count(int code) {
        auto dev = Peer().Devices().SpDevices().begin()->second;
        int ret = -1;
        dev->DeviceIoControl(code, nullptr, 0, nullptr, 0, ret);
        return ret;
    }
    // Requests keep ending on both lines: `rounds` more than now.
    bool Rounds(int rounds) {
        const int from = Count(2);
        const auto limit = std::chrono::steady_clock::now() + 60s;
        while (Count(2) < from + rounds) {
            if (std::chrono::steady_clock::now() > limit) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

  private:
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;
    std::vector<std::thread> threads_;
};

// The call that holds the lock sleeps through its pause on its own line's
// thread; the other line's call waits for the lock on its own; every lock
// is let go on the thread that took it.
TEST_P(DeviceThreads, ALockHeldAcrossAPauseStopsNoLine) {
    Start("locking-sp");
    ASSERT_TRUE(Rounds(6));
    EXPECT_EQ(Count(4), 0);
    EXPECT_EQ(Count(5), 0);
}

// A recursive lock lets no second request in from another line's call.
TEST_P(DeviceThreads, ARecursiveLockKeepsTheOtherLineOut) {
    Start("recursive-sp");
    ASSERT_TRUE(Rounds(6));
    EXPECT_EQ(Count(4), 0);
    EXPECT_EQ(Count(5), 0);
}

// Each request uses 2 MB of stack, as it would on any thread of the daemon.
TEST_P(DeviceThreads, ACallHasAThreadsStack) {
    Start("deep-sp");
    ASSERT_TRUE(Rounds(4));
}

// A manager let go while a call waits in its pause ends there and then: the
// call holds no reference to it, its wait ends, and it has ended once the
// manager has.
TEST_P(DeviceThreads, AManagerLetGoDuringAPauseEndsItsCalls) {
    Start("locking-sp");
    ASSERT_TRUE(Rounds(1));
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (Count(6) == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    ASSERT_GT(Count(6), 0);
    // The device and its library outlive the manager, to be asked after it;
    // the engine the manager's jobs use goes after it, as in the daemon.
    void* library = dlopen("SPPlugins/locking.so", RTLD_NOW);
    ASSERT_NE(library, nullptr);
    auto dev = Peer().Devices().SpDevices().begin()->second;
    std::weak_ptr<DriverManager> gone = manager;
    manager.reset();
    EXPECT_TRUE(gone.expired());
    engine.reset();
    int inside = -1;
    dev->DeviceIoControl(6, nullptr, 0, nullptr, 0, inside);
    EXPECT_EQ(inside, 0);
    dev.reset();
    dlclose(library);
}

INSTANTIATE_TEST_SUITE_P(SampleThreads, DeviceThreads,
                         ::testing::Combine(::testing::Values(1, 2), ::testing::Bool()), [](const auto& info) {
                             return std::to_string(std::get<0>(info.param)) +
                                    (std::get<1>(info.param) ? "_PortLoops" : "_SampleLoop");
                         });

}  // namespace
