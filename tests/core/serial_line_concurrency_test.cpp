// One simulated line under load from every kind of caller at once: register
// writes from two RPC-style threads, result queries and threshold broadcasts
// from two more, linkage commands fired from the receive path, and the poll
// chain, for a fixed number of rounds. The line judge between the manager
// and the simulator counts no request written while another awaits its
// answer, and every call gets a documented answer.
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/LineLoops.h"
#include "core/SerialLine.h"
#include "tests/core/JudgedLineSite.h"
#include "tests/core/PluginFixture.h"
#include "vdevice/TRQSPDevice.h"

namespace {

using namespace std::chrono_literals;
// Each case runs with the line and its port on the sample loop and on the
// port's own loop, as the daemon runs them.
class LineUnderLoad : public trq::test::JudgedLineSite, public ::testing::WithParamInterface<bool> {
  protected:
    LineUnderLoad() {
        if (GetParam()) line_loops = std::make_unique<LineLoops>();
    }
};

std::string LoopName(const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "PortLoop" : "SampleLoop";
}

TEST_P(LineUnderLoad, CallersOfEveryKindTakeTurnsOnOneLine) {
    Captured out;
    // Device 1's register climbs past 35 every 3 s: its rule then sets
    // device 4's register 16 to 7. The rule commands a device nobody else
    // does: a command to a device that another caller's command still has
    // under way supersedes it, as a second command of the same device does.
    StartJudged({"slave 1 late 50", "slave 2 late 50", "slave 3 late 50", "slave 4 late 50",
                 "reg 1 16 ramp 0 70 3000"});
    Devices(4);
    RelayRule(4);
    Start();
    ASSERT_TRUE(Until([&] { return judge_->Reads(3) >= 1; }, 60s));

    std::mutex mu;
    std::vector<int> writes, queries, broadcasts;
    auto keep = [&](std::vector<int>& into, int r) {
        std::lock_guard<std::mutex> lk(mu);
        into.push_back(r);
    };
    std::vector<std::thread> callers;
    for (unsigned id : {2u, 3u})
        callers.emplace_back([&, id] {
            for (int k = 0; k < 3; ++k)
                keep(writes, manager->DeviceIoControlWait(id, 6, "16=" + std::to_string(100 + k), 50));
        });
    callers.emplace_back([&] {
        for (int k = 0; k < 20; ++k) {
            keep(queries, manager->DeviceIoControlInt(2, 7, ""));
            std::this_thread::sleep_for(50ms);
        }
    });
    callers.emplace_back([&] {
        for (int k = 0; k < 3; ++k) {
            keep(broadcasts, manager->NotifyThresholdChanged());
            std::this_thread::sleep_for(300ms);
        }
    });
    for (auto& t : callers) t.join();
    // Then a fixed number of further rounds, with the linkage firing.
    const int reads = judge_->Reads(1);
    ASSERT_TRUE(Until([&] { return judge_->Reads(1) >= reads + 6; }, 120s));
    // The ramp is sampled once a round, so it may stay above 35 from one
    // round to the next and the rule fire only once, while the writers still
    // held the line. Once they are done, device 1 reads 0 for a whole round
    // and then 50: the rule fires on a free line and its write goes out.
    const int rule_writes = judge_->Writes(4);
    Script("reg 1 16 const 0");
    const int low = judge_->Reads(1);
    ASSERT_TRUE(Until([&] { return judge_->Reads(1) >= low + 3; }, 120s));  // one answered after it
    Script("reg 1 16 const 50");
    ASSERT_TRUE(Until([&] { return judge_->Writes(4) > rule_writes; }, 120s));
    out.Stop();

    EXPECT_EQ(judge_->Overlaps(), 0);
    // A command that waits too long for a line others hold is refused; that
    // is one of the documented answers, for the writers and the rule alike.
    auto refused_for = [&](unsigned id, int code) {
        return Count(out.out, "data_id:" + std::to_string(id) + " code:" + std::to_string(code) +
                                  " refused: the port stays claimed by another device");
    };
    const int refused = refused_for(2, 6) + refused_for(3, 6);
    EXPECT_EQ(static_cast<int>(std::count(writes.begin(), writes.end(), 1)) + refused, 6);
    for (int r : queries) EXPECT_TRUE(r == -1 || r == 0 || r == 1) << r;  // pending, failed, echoed
    EXPECT_EQ(broadcasts, std::vector<int>(3, 0));
    EXPECT_EQ(Count(out.out, "cmd_para:7 failed"), refused_for(4, 310));
    EXPECT_EQ(Count(out.out, "refused: the device answered"), 0);
}

// A command made on the loop the line runs on (as a receive-path caller
// would make one) is queued and answered 0 at once: waiting there for the
// line would hold up the very loop the line needs to write it.
TEST_P(LineUnderLoad, ACommandFromTheLinesOwnLoopIsQueuedNotAwaited) {
    StartJudged({"slave 1 late 50", "slave 2 late 50"});
    Devices(2);
    Start();
    ASSERT_TRUE(Until([&] { return judge_->Reads(2) >= 1; }, 60s));
    boost::asio::io_context& loop = line_loops ? *line_loops->LoopOfPortIndex(0) : sample;
    const int writes = judge_->Writes(2);
    std::promise<int> answer;
    boost::asio::post(loop, [&] { answer.set_value(manager->DeviceIoControlInt(2, 6, "16=9")); });
    std::future<int> result = answer.get_future();
    ASSERT_EQ(result.wait_for(60s), std::future_status::ready);  // bounds only a hung run
    EXPECT_EQ(result.get(), 0);
    EXPECT_TRUE(Until([&] { return judge_->Writes(2) > writes; }, 60s));
}

INSTANTIATE_TEST_SUITE_P(Loops, LineUnderLoad, ::testing::Bool(), LoopName);

// A composite device's first request is made on the start-up thread while
// the loops already run, so its answer can come while the device is still
// in that call. The answer waits for the device's lock, as every other call
// on the line does: the device's round sees its request call complete.
class SlowAsker : public TRQSPDevice {
  public:
    SlowAsker() { Init({}, 5, Json::Value()); }
    int RefreshStatus() override {
        // Gives a chunk that could overtake the call time to do so.
        for (int i = 0; i < 100 && !answered_; ++i) std::this_thread::sleep_for(10ms);
        asked_ = true;
        return 1;
    }
    int process(unsigned char*, unsigned) override {
        answered_ = true;
        seen_asked_ = asked_.load();
        return 1;
    }
    int DeviceIoControl(int, const void*, int, void*, int, int&) override { return 0; }
    int LoadFromBuffer(const char*, int) override { return 0; }
    std::atomic<bool> asked_{false}, answered_{false}, seen_asked_{false};
};

class LockingOwner : public SerialLine::Owner {
  public:
    int CallDevice(TRQSPDevice&, const std::function<int()>& call) override {
        std::lock_guard<std::mutex> lk(device_mutex_);
        return call();
    }
    void RefreshLinkage(TRQSPDevice&, bool, bool) override {}
    void Flush(unsigned) override {}
    int Timeout(unsigned) override { return 10; }
    int Missed(unsigned) override { return 1; }
    void CommFailed(unsigned) override {}

  private:
    std::mutex device_mutex_;
};

// A line of port 1 over a loop of its own that one thread runs: a loop the
// test runs, or the port's own loop (LineLoops), which the line's calls share.
class LineOnALoop : public ::testing::TestWithParam<bool> {
  protected:
    void TearDown() override {
        line->Stop();
        guard.reset();
        loop.join();
    }

    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard =
        boost::asio::make_work_guard(io);
    std::thread loop{[this] { io.run(); }};
    LockingOwner owner;
    LineLoops loops;  // outlives the line
    std::shared_ptr<SerialLine> line =
        std::make_shared<SerialLine>(owner, io, 0, GetParam() ? loops.ThreadOf(0) : nullptr);
};
using LineFirstRequest = LineOnALoop;
using LineEnd = LineOnALoop;

TEST_P(LineFirstRequest, AnAnswerDuringTheStartsRequestWaitsForTheDevice) {
    auto device = std::make_shared<SlowAsker>();
    line->Add(device);
    std::thread answer([&] {
        std::this_thread::sleep_for(50ms);  // inside the request call
        const unsigned char chunk[] = {1, 3, 0};
        line->Received(chunk, sizeof chunk);
    });
    line->StartFirst(device, false);
    answer.join();
    for (int i = 0; i < 500 && !device->answered_; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(device->answered_);
    EXPECT_TRUE(device->seen_asked_);
}

// The manager may go as soon as its lines have ended their calls, while the
// loops still run: a job of the line in progress then (one that uses the
// manager) has ended by the time EndCalls returns, and a job that comes later
// does not run at all.
TEST_P(LineEnd, EndCallsWaitsForAJobOfTheLineInProgressAndNoneRunsAfterIt) {
    std::mutex mu;
    std::condition_variable cv;
    bool inside = false, release = false;
    std::vector<std::string> order;
    auto note = [&](const std::string& what) {
        std::lock_guard<std::mutex> lk(mu);
        order.push_back(what);
        cv.notify_all();
    };
    line->OnStrand([&](SerialLine&) {
        std::unique_lock<std::mutex> lk(mu);
        inside = true;
        cv.notify_all();
        cv.wait(lk, [&] { return release; });
        order.push_back("job left");
    });
    {
        std::unique_lock<std::mutex> lk(mu);
        cv.wait(lk, [&] { return inside; });
    }
    std::thread ender([&] {
        line->Stop();
        line->EndCalls();
        note("calls ended");
    });
    // However long the job goes on, EndCalls waits for it.
    std::this_thread::sleep_for(100ms);
    {
        std::lock_guard<std::mutex> lk(mu);
        release = true;
        cv.notify_all();
    }
    ender.join();
    EXPECT_EQ(order, (std::vector<std::string>{"job left", "calls ended"}));

    std::atomic<bool> ran{false}, passed{false};
    line->OnStrand([&](SerialLine&) { ran = true; });
    boost::asio::post(line->LineStrand(), [&] { passed = true; });
    while (!passed) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(ran.load());
}

INSTANTIATE_TEST_SUITE_P(Loops, LineFirstRequest, ::testing::Bool(), LoopName);
INSTANTIATE_TEST_SUITE_P(Loops, LineEnd, ::testing::Bool(), LoopName);

}  // namespace
