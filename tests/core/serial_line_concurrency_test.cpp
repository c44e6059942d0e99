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
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/DeviceLock.h"
#include "core/LineLoops.h"
#include "core/LineOwner.h"
#include "core/LinePort.h"
#include "core/SerialLine.h"
#include "tests/core/JudgedLineSite.h"
#include "tests/core/LineState.h"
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
    const int writes = judge_->Writes(2);
    std::promise<int> answer;
    Peer().Devices().LineOf(0)->OnLine(
        [&](SerialLine&) { answer.set_value(manager->DeviceIoControlInt(2, 6, "16=9")); });
    std::future<int> result = answer.get_future();
    ASSERT_EQ(result.wait_for(60s), std::future_status::ready);  // bounds only a hung run
    EXPECT_EQ(result.get(), 0);
    EXPECT_TRUE(Until([&] { return judge_->Writes(2) > writes; }, 60s));
}

INSTANTIATE_TEST_SUITE_P(Loops, LineUnderLoad, ::testing::Bool(), LoopName);

// A composite device's first request is made while the loops already run,
// so its answer can come while the device's code is still in that call. The
// answer waits behind the call, as every other call on the line does: the
// device's round sees its request call complete, and the answer is taken as
// soon as that call returns (no later chunk or timer wakes the loop for it).
class SlowAsker : public TRQSPDevice {
  public:
    SlowAsker() { Init({}, 5, Json::Value()); }
    int RefreshStatus() override {
        inside_.set_value();
        // Bounds only a hung run: the test lets the call go.
        release_.wait_for(60s);
        asked_ = true;
        return 1;
    }
    int process(unsigned char*, unsigned) override {
        answered_ = true;
        seen_asked_ = asked_.load();
        processed_.set_value();
        return 1;
    }
    int DeviceIoControl(int, const void*, int, void*, int, int&) override { return 0; }
    int LoadFromBuffer(const char*, int) override { return 0; }

    std::atomic<bool> asked_{false}, answered_{false}, seen_asked_{false};
    std::promise<void> inside_, let_go_, processed_;
    std::shared_future<void> release_ = let_go_.get_future().share();
};

// Each device's calls run under a lock of its own.
class LockingOwner : public LineOwner {
  public:
    LineCall::Guard GuardOf(const TRQSPDevice& device) override {
        std::lock_guard<std::mutex> lk(mu_);
        auto& lock = locks_[&device];
        if (!lock) lock = std::make_shared<DeviceLock>();
        return {lock, nullptr};
    }
    void RefreshLinkage(unsigned, const std::vector<unsigned>&, bool) override {}
    int Timeout(unsigned) override { return 10; }
    int Missed(unsigned) override { return 1; }
    void CommFailed(unsigned) override {}
    std::string Describe(unsigned id) override { return "model:m" + std::to_string(id) + " plugin:p.so"; }
    int GaveUpThread() override { return 1; }

  private:
    std::mutex mu_;
    std::map<const TRQSPDevice*, std::shared_ptr<DeviceLock>> locks_;
};

// A port with no pauses whose writes are answered 1 at once.
class QuietPort : public LinePort {
  public:
    std::chrono::microseconds WritePause() const override { return 0us; }
    bool ReaderRests() const override { return false; }
    bool LinePausesFirstWrite() const override { return false; }
    std::chrono::microseconds SettleLeft() override { return 0us; }
    void Write(unsigned, std::vector<unsigned char>, int, const void*,
               std::function<void(int)> done) override {
        done(1);
    }
    void EndFrame(const void*) override {}
};

// A line of port 1 over a loop that threads other than the test's run: a
// strand of a loop a thread of the test runs (as a network line's), or the
// port's own loop (PortLoop).
class LineOnALoop : public ::testing::TestWithParam<bool> {
  protected:
    // The line's timers left armed (a call's bound) do not hold the
    // runner up.
    void TearDown() override {
        line->EndCalls();
        io.stop();
        runner.join();
    }

    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard =
        boost::asio::make_work_guard(io);
    std::thread runner{[this] { io.run(); }};
    LockingOwner owner;
    LineLoops loops;  // outlives the line
    std::shared_ptr<LineLoop> loop =
        GetParam() ? std::shared_ptr<LineLoop>(loops.LoopOf(0)) : MakeStrandLoop(io);
    std::shared_ptr<SerialLine> line =
        std::make_shared<SerialLine>(owner, loop, std::make_shared<QuietPort>(), 0, Settings());

  private:
    // No call is given up here, and so no bound of a call wakes the loop
    // meanwhile: what the line does, it does for the events the case makes.
    static LineSettings Settings() {
        LineSettings settings;
        settings.call_timeout = std::chrono::hours(1);
        return settings;
    }
};
using LineFirstRequest = LineOnALoop;
using LineEnd = LineOnALoop;

TEST_P(LineFirstRequest, AnAnswerDuringTheStartsRequestWaitsForTheDevice) {
    auto device = std::make_shared<SlowAsker>();
    line->Add(device);
    line->StartFirst(device, false);
    ASSERT_EQ(device->inside_.get_future().wait_for(60s), std::future_status::ready);
    const unsigned char chunk[] = {1, 3, 0};
    line->Received(chunk, sizeof chunk);
    // The line has taken the chunk (a job after it has run) while the
    // request call is still under way: the answer waits behind it.
    EXPECT_TRUE(trq::test::ReadLine(*line, [](SerialLine& l) { return l.Calls().InProgress(); }));
    EXPECT_TRUE(trq::test::Awaits(*line, 5));
    EXPECT_FALSE(device->answered_);
    device->let_go_.set_value();
    ASSERT_EQ(device->processed_.get_future().wait_for(60s), std::future_status::ready);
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
    line->OnLine([&](SerialLine&) {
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

    // A job of the line posted now is dropped; one of the loop's posted after
    // it shows the loop has passed it.
    std::atomic<bool> ran{false};
    std::promise<void> passed;
    line->OnLine([&](SerialLine&) { ran = true; });
    loop->Post([&] { passed.set_value(); });
    ASSERT_EQ(passed.get_future().wait_for(60s), std::future_status::ready);
    EXPECT_FALSE(ran.load());
}

INSTANTIATE_TEST_SUITE_P(Loops, LineFirstRequest, ::testing::Bool(), LoopName);
INSTANTIATE_TEST_SUITE_P(Loops, LineEnd, ::testing::Bool(), LoopName);

}  // namespace
