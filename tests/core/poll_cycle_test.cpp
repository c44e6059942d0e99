// The poll chain end to end: the real port manager on the pty of
// trq-serial-sim, "simmodbus" devices on one port, the real alarm engine and
// database. The line keeps real time on its port's own loop (its pauses
// and time-outs are real); the refresh ticks and the engine's timers run on
// the simulated monotonic clock.
#include <algorithm>
#include <chrono>
#include <thread>

#include "tests/core/FrameRecorder.h"
#include "tests/core/PluginFixture.h"
#include "tests/core/SimModbusSite.h"
#include "tests/core/SiteLoops.h"
#include "tests/north/central/CentralTestUtil.h"
#include "tests/support/SimClock.h"

namespace {

using namespace std::chrono_literals;
using trq::test::Eventually;

class PollCycle : public trq::test::SimModbusSite {
  protected:
    void TearDown() override {
        StopLoops();
        SimModbusSite::TearDown();
    }

    // Three devices at addresses 1 to 3 on port 1; the second has a
    // communication-failure rule.
    void StartSite(const std::vector<std::string>& script) {
        std::vector<std::string> lines = {"reg 1 0 const 11", "reg 2 0 const 22", "reg 3 0 const 33"};
        lines.insert(lines.end(), script.begin(), script.end());
        StartSimulator(lines);
        Row(1, 2, 1, "simmodbus", R"({"addr":1})");
        Row(2, 2, 1, "simmodbus", R"({"addr":2})",
            R"({"comm_fail":[{"type":"lower","level":1,"value":0.5,"msg":"通信中断","signal_id":"0499001"}]})");
        Row(3, 2, 1, "simmodbus", R"({"addr":3})");
        MakeWired();
        UseController(&recorder_);
        started_ = std::chrono::steady_clock::now();
        loops_.Start();
    }
    void StopLoops() { loops_.Stop(manager.get()); }
    void StartTicking() { loops_.StartTicking(clock_, *engine); }
    int Missed(unsigned id) { return Peer().MissedPolls(id); }
    // Read while the daemon writes: waits for its locks instead of failing.
    std::string Alerts() {
        sqlite3* h = nullptr;
        std::string rows;
        if (sqlite3_open_v2(main_path.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_busy_timeout(h, 10000);
            sqlite3_stmt* st = nullptr;
            sqlite3_prepare_v2(h, "SELECT data_id, signal_id, end_status FROM alert ORDER BY id", -1, &st,
                               nullptr);
            while (st && sqlite3_step(st) == SQLITE_ROW) {
                rows += rows.empty() ? "" : "\n";
                rows += std::to_string(sqlite3_column_int(st, 0)) + "|" +
                        reinterpret_cast<const char*>(sqlite3_column_text(st, 1)) + "|" +
                        std::to_string(sqlite3_column_int(st, 2));
            }
            sqlite3_finalize(st);
        }
        sqlite3_close(h);
        return rows;
    }

    trq::test::SimClock clock_;
    std::chrono::steady_clock::time_point started_;
    FrameRecorder recorder_;
    trq::test::SiteLoops loops_{sample, work, controller_loop};
};

// Each answer starts the next device after the pause; the refresh cycle
// starts the chain again from the first device.
TEST_F(PollCycle, DevicesOnOnePortArePolledInChainOrder) {
    Captured quiet;
    StartSite({});
    ASSERT_TRUE(Eventually([&] { return recorder_.Ids().size() >= 6; }, 60s));
    StopLoops();
    const std::vector<unsigned> ids = recorder_.Ids();
    EXPECT_EQ(std::vector<unsigned>(ids.begin(), ids.begin() + 6), (std::vector<unsigned>{1, 2, 3, 1, 2, 3}));
    // The pauses after rounds 1 and 2, twice, on the line's real clock.
    EXPECT_GE(std::chrono::steady_clock::now() - started_, 500ms * 4);
    EXPECT_EQ(Alerts(), "");
}

// A silent device is missed on each cycle past its time-out while the others
// go on; from the fifth miss it is reset and its communication failure is
// raised, which ends once it answers again.
TEST_F(PollCycle, ASilentDeviceIsResetAfterFiveMissesAndItsAlarmEndsWhenItAnswers) {
    Captured quiet;
    StartSite({"slave 2 silent"});
    StartTicking();
    ASSERT_TRUE(Eventually([&] { return Alerts() == "2|0499001001|0"; }, 120s)) << Alerts();
    EXPECT_GE(Missed(2), 5);
    // A reading sets the misses back; a loaded machine may miss a poll of an
    // answering device now and then, so these wait for the next reading.
    EXPECT_TRUE(Eventually([&] { return Missed(1) == 0; }, 60s)) << Missed(1);
    Script("slave 2 answer");
    ASSERT_TRUE(Eventually([&] { return Alerts() == "2|0499001001|3"; }, 120s)) << Alerts();
    EXPECT_TRUE(Eventually([&] { return Missed(2) == 0; }, 60s)) << Missed(2);
    // The chain went on past the silent device.
    EXPECT_TRUE(Eventually(
        [&] {
            const std::vector<unsigned> ids = recorder_.Ids();
            return std::count(ids.begin(), ids.end(), 3u) > 5;
        },
        60s));
    StopLoops();
}

}  // namespace
