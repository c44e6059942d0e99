// One serial line, one request: "simmodbus" devices on the pty of
// trq-serial-sim with a line judge between the manager and the simulator,
// which counts requests written while another awaits its answer. Commands
// arrive at random moments (in the round pause too), linkage rules command a
// device of the same line from the receive path, and a device commanded over
// and over leaves every other device its round. Real timers and clocks: the
// assertions are on counts and contents, with generous deadlines.
#include <random>
#include <thread>

#include "tests/core/LineJudge.h"
#include "tests/core/PluginFixture.h"
#include "tests/core/SimModbusSite.h"
#include "tests/core/SiteLoops.h"

namespace {

using namespace std::chrono_literals;

template <typename Pred>
bool Until(Pred pred, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class SerialLineSite : public trq::test::SimModbusSite {
  protected:
    void TearDown() override {
        loops_.Stop(manager.get());
        judge_.reset();
        SimModbusSite::TearDown();
    }

    // The simulator with its script, behind the judge, as port 1.
    void StartJudged(const std::vector<std::string>& script) {
        StartSimulator(script);
        judge_ = std::make_unique<trq::test::LineJudge>(sims_.back()->served_path());
        ASSERT_TRUE(judge_->Open());
        board.SetNode(0, judge_->path());
    }
    // Devices 1 to n at addresses 1 to n, each reading register 16.
    void Devices(int n, const std::string& extra = "") {
        for (int id = 1; id <= n; ++id)
            Row(id, 2, 1, "simmodbus",
                R"({"addr":)" + std::to_string(id) + R"(,"reg_first":16,"reg_count":1)" + extra + "}");
    }
    void Start() {
        MakeWired();
        engine->RegisterDeviceControl(manager);
        loops_.Start();
    }
    // A register write as the RPC sends it: the command and up to 50 result queries.
    int Write(unsigned id, int value) {
        return manager->DeviceIoControlWait(id, 6, "16=" + std::to_string(value), 50);
    }
    int Missed(unsigned id) {
        std::lock_guard<std::mutex> lk(manager->poll_mutex);
        return manager->missed_polls[id];
    }
    float Value(unsigned id, const std::string& key) {
        for (auto& [port, d] : manager->sp_devices) {
            if (d->DataId() != id) continue;
            return manager->WithDevice(d.get(), [&d = d, &key] {
                try {
                    return d->Get_Value(0, key);
                } catch (const std::out_of_range&) {
                    return -1.0f;
                }
            });
        }
        return -1.0f;
    }

    std::unique_ptr<trq::test::LineJudge> judge_;
    trq::test::SiteLoops loops_{sample, work};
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
    const auto outstanding = manager->LineOf(0)->Outstanding();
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
    Main(R"(INSERT INTO device_dynamic_config(data_id,dc_name,dc_script,dc_config,ac_config) VALUES
            (1,'relay','[1,reg16]','[]','[{"name":"on","operator":">","comparevalue":"35",
              "deviceid":"2","cmdid":"reg16","cmdparam":"7"}]');)");
    Start();
    ASSERT_TRUE(Until([&] { return judge_->Writes(2) >= 1; }, 60s));
    EXPECT_TRUE(Until([&] { return Value(2, "reg16") == 7.0f; }, 60s));
    out.Stop();
    EXPECT_EQ(judge_->Writes(2), 1);  // the rule fires once while the value stays above
    EXPECT_EQ(Count(out.out, "action:310 cmd_para:7 failed"), 0);
    EXPECT_EQ(judge_->Overlaps(), 0);
}

}  // namespace
