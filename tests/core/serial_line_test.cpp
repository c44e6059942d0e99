// One serial line, one request: "simmodbus" devices on the pty of
// trq-serial-sim with a line judge between the manager and the simulator,
// which counts requests written while another awaits its answer. Commands
// arrive at random moments (in the round pause too), linkage rules command a
// device of the same line from the receive path, and a device commanded over
// and over leaves every other device its round. Real timers and clocks: the
// assertions are on counts and contents, with generous deadlines.
#include <algorithm>
#include <random>
#include <thread>

#include "tests/core/LineState.h"
#include "tests/core/FrameRecorder.h"
#include "tests/core/JudgedLineSite.h"
#include "tests/core/PluginFixture.h"
#include "tests/support/StdoutWatch.h"

namespace {

using namespace std::chrono_literals;

class SerialLineSite : public trq::test::JudgedLineSite {
  protected:
    int Missed(unsigned id) { return trq::test::MissedPolls(*manager, id); }
    float Value(unsigned id, const std::string& key) { return trq::test::DeviceValue(*manager, id, key); }
};

// Devices that answer late keep the line busy for most of each round; a
// command that arrives meanwhile (or in the round pause) waits for its turn,
// and each is answered by its own echo.
TEST_F(SerialLineSite, CommandsAtRandomMomentsNeverShareTheLine) {
    Captured quiet;
    StartJudged({"slave 1 late 300", "slave 2 late 300", "slave 3 late 300"});
    Devices(3);
    Start();
    ASSERT_TRUE(Until([&] { return judge_->Reads(3) >= 1; }, 60s));
    std::mt19937 rng(25);
    std::vector<int> results;
    for (int k = 0; k < 8; ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 700));
        results.push_back(Write(1 + k % 3, 100 + k));
    }
    EXPECT_EQ(results, std::vector<int>(8, 1));
    EXPECT_EQ(judge_->Overlaps(), 0);
    for (int id = 1; id <= 3; ++id) EXPECT_GE(judge_->Writes(id), 2) << id;
}

// Between two requests the chain made from answers, the line makes every
// pause: the 200 ms the port's reader rests after the chunk it handed over
// (which holds back the answer to a request made from an answer), 500 ms
// after the answer, 50 ms before the request; 550 ms without the first. The
// answer to the chain's first request, made by the refresh cycle, is read at
// once. Timers never end early, and the judge may note a request late on a
// loaded machine, so the median span is bounded from below.
TEST_F(SerialLineSite, EachChainedRoundMakesEveryPauseOfTheLine) {
    Captured quiet;
    StartJudged({"slave 1 answer", "slave 2 answer", "slave 3 answer", "slave 4 answer"});
    Devices(4);
    Start();
    ASSERT_TRUE(Until([&] { return judge_->Reads(4) >= 4; }, 120s));
    const auto log = judge_->RequestLog();
    auto follows = [&](std::size_t i) { return log[i].first == log[i - 1].first + 1; };
    std::vector<std::chrono::steady_clock::duration> spans;
    for (std::size_t i = 2; i < log.size(); ++i)
        if (follows(i) && follows(i - 1)) spans.push_back(log[i].second - log[i - 1].second);
    ASSERT_GE(spans.size(), 4u);
    std::sort(spans.begin(), spans.end());
    EXPECT_GE(spans[spans.size() / 2], 700ms);
    EXPECT_EQ(judge_->Overlaps(), 0);
}

// A device commanded more often than a chain takes: the others keep their
// rounds, counted over a fixed number of commands.
TEST_F(SerialLineSite, CommandsDoNotStarveTheChain) {
    Captured quiet;
    StartJudged({"slave 1 answer", "slave 2 answer", "slave 3 answer", "slave 4 answer"});
    Devices(4);
    Start();
    ASSERT_TRUE(Until([&] { return judge_->Reads(4) >= 1; }, 60s));
    const int before[] = {judge_->Reads(1), judge_->Reads(2), judge_->Reads(4)};
    for (int k = 0; k < 16; ++k) EXPECT_EQ(Write(3, k), 1) << k;
    EXPECT_GE(judge_->Reads(1) - before[0], 3);
    EXPECT_GE(judge_->Reads(2) - before[1], 3);
    EXPECT_GE(judge_->Reads(4) - before[2], 3);
    EXPECT_EQ(judge_->Overlaps(), 0);
}

// A command to a silent device is missed on its time-out like a poll, and
// the chain goes on.
TEST_F(SerialLineSite, ACommandsExchangeTimesOutLikeAPoll) {
    Captured quiet;
    StartJudged({"slave 1 answer", "slave 2 silent"});
    Devices(2, R"(,"timeout":2)");
    Start();
    ASSERT_TRUE(Until([&] { return judge_->Reads(2) >= 1; }, 60s));
    const int missed = Missed(2);
    EXPECT_EQ(manager->DeviceIoControlWait(2, 6, "16=5", 0), 0);  // written, not answered
    const auto outstanding = trq::test::Outstanding(*Peer().Devices().LineOf(0));
    ASSERT_TRUE(outstanding);
    EXPECT_EQ(outstanding->id, 2u);
    EXPECT_EQ(outstanding->kind, SerialLine::Kind::kCommand);
    const int reads = judge_->Reads(1);
    EXPECT_TRUE(Until([&] { return Missed(2) > missed; }, 60s));
    EXPECT_TRUE(Until([&] { return judge_->Reads(1) >= reads + 2; }, 60s));
    EXPECT_EQ(judge_->Writes(2), 1);
}

// A linkage rule of device 1 commands device 2 on the same line once its
// register passes 35: the rule runs on the receive path (a sample-loop
// thread), its command goes to the line and reaches the simulator.
TEST_F(SerialLineSite, ALinkageCommandToADeviceOnTheLineReachesIt) {
    Captured out;
    StartJudged({"reg 1 16 const 40", "reg 2 16 const 0"});
    Devices(2);
    RelayRule(2);
    Start();
    ASSERT_TRUE(Until([&] { return judge_->Writes(2) >= 1; }, 60s));
    EXPECT_TRUE(Until([&] { return Value(2, "reg16") == 7.0f; }, 60s));
    out.Stop();
    EXPECT_EQ(judge_->Writes(2), 1);  // the rule fires once while the value stays above
    EXPECT_EQ(Count(out.out, "action:310 cmd_para:7 failed"), 0);
    EXPECT_EQ(judge_->Overlaps(), 0);
}

// A linkage command the device refuses (a value beyond its register's 16
// bits) prints the linkage's own failure line: the send waits for the
// device's answer on the work loop, off the line's thread.
TEST_F(SerialLineSite, ALinkageCommandTheDeviceRefusesPrintsTheLinkagesFailureLine) {
    trq::test::StdoutWatch out;
    StartJudged({"reg 1 16 const 40", "reg 2 16 const 0"});
    Devices(2);
    RelayRule(2, "70000");
    Start();
    EXPECT_TRUE(Until([&] { return out.Count("call 2 action:310 cmd_para:70000 failed") == 1; }, 60s));
    EXPECT_EQ(out.Count("refused: the device answered"), 0);
    out.Stop();
    EXPECT_EQ(judge_->Writes(2), 0);
    EXPECT_EQ(judge_->Overlaps(), 0);
}

// A controller plug-in that asks a device for a result from its report
// notice: the notice runs on the controller's own loop, where the wait may
// block, and the plug-in gets the device's answer.
class WaitingController : public FrameRecorder {
  public:
    int OnDeviceData(unsigned data_id, int kind, int type, const void* data, int len) override {
        FrameRecorder::OnDeviceData(data_id, kind, type, data, len);
        if (data_id == 1 && !asked_.exchange(true)) result = ask();
        return 1;
    }
    std::function<int()> ask;
    std::atomic<int> result{-100};

  private:
    std::atomic<bool> asked_{false};
};

TEST_F(SerialLineSite, AControllerPlugInWaitsForADevicesResultFromItsReportNotice) {
    Captured quiet;
    StartJudged({"slave 1 answer", "slave 2 answer"});
    Devices(2);
    WaitingController controller;
    controller.ask = [&] { return Write(2, 42); };
    UseController(&controller);
    Start();
    ASSERT_TRUE(Until([&] { return controller.result != -100; }, 60s));
    EXPECT_EQ(controller.result, 1);
    EXPECT_TRUE(Until([&] { return Value(2, "reg16") == 42.0f; }, 60s));
    EXPECT_EQ(judge_->Overlaps(), 0);
    loops_.Stop(manager.get());  // no notice reaches the controller once it is gone
}

}  // namespace
