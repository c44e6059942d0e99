// The whole daemon with callers on its serial lines: a door controller whose
// relay the RPC pulses while another port is polled, a silent device whose
// neighbour the RPC writes to, and a silent device the RPC commands over and
// over while its neighbours wait for their turns. Devices are trq-serial-sim slaves on
// ptys; the RPC calls come from the python3-thrift client, as the web front
// end makes them. Each run measures a control phase and a phase with the
// callers on the same daemon.
//
// The runs named DISABLED_ take a minute or more and are run by
// bench/daemon/fault-runs.sh (--gtest_also_run_disabled_tests).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/FaultSite.h"

namespace {

using namespace std::chrono_literals;
using trq::test::ChildProcess;
using trq::test::FaultSite;
using trq::test::Occurrences;
using trq::test::Result;
using trq::test::Seconds;
using trq::test::WaitForCount;
using trq::test::WaitUntil;
using Clock = std::chrono::steady_clock;

using trq::test::ReportOf;

class LineRun : public ::testing::Test {
  protected:
    LineRun() : site_(SERIAL_SIM_BINARY, SIMMODBUS_PLUGIN) {}
    ~LineRun() override { StopCalls(); }

    // The daemon as a unit runs it (the default sample threads), its refresh
    // cycle every `refresh` seconds, its RPC on the default port.
    std::unique_ptr<ChildProcess> StartDaemon(int refresh = 1) {
        return std::make_unique<ChildProcess>(
            TRQDEVICE_BINARY,
            trq::test::UnitDaemonArgs({"--refresh_interval", std::to_string(refresh), "--web_port", "1"}),
            site_.path());
    }
    // One RPC call through the python client, which gives up after `limit`;
    // false when it failed to run or gave up.
    static bool Rpc(const std::string& method, const std::string& args, std::chrono::seconds limit = 30s) {
        const auto r = trq::test::RunProcess(
            "/usr/bin/python3",
            {TRQ_RPC_PY_CLIENT, TRQ_RPC_PY_GEN_DIR, "9000",
             R"([{"method":")" + method + R"(","args":[)" + args + "]}]"},
            {}, limit);
        return r.exited && r.status == 0;
    }
    // Repeats an RPC call until StopCalls, on a thread of its own: each call
    // starts a period after the last one started, or as soon as it is
    // answered (or its client gave up) when it took longer.
    void CallEvery(std::chrono::milliseconds period, const std::string& method, const std::string& args,
                   std::chrono::seconds limit = 30s) {
        calling_ = true;
        caller_ = std::thread([this, period, method, args, limit] {
            while (calling_) {
                const auto next = Clock::now() + period;
                if (Rpc(method, args, limit)) ++calls_;
                ++tries_;
                while (calling_ && Clock::now() < next) std::this_thread::sleep_for(10ms);
            }
        });
    }
    void StopCalls() {
        calling_ = false;
        if (caller_.joinable()) caller_.join();
    }
    // The longest gap between two reports of a device over a span (the
    // output is read every 10 ms); -1 when fewer than two came.
    static double LongestReportGap(ChildProcess& daemon, unsigned data_id, std::chrono::seconds span) {
        const std::string report = ReportOf(data_id);
        int seen = Occurrences(daemon.Output(), report);
        const auto end = Clock::now() + span;
        Clock::time_point last{};
        Clock::duration longest{};
        int gaps = 0;
        while (Clock::now() < end) {
            std::this_thread::sleep_for(10ms);
            const int now_seen = Occurrences(daemon.Output(), report);
            if (now_seen == seen) continue;
            if (last != Clock::time_point{}) longest = std::max(longest, Clock::now() - last), ++gaps;
            last = Clock::now();
            seen = now_seen;
        }
        return gaps > 0 ? Seconds(longest) : -1.0;
    }

    FaultSite site_;
    std::atomic<bool> calling_{false};
    std::atomic<int> calls_{0}, tries_{0};
    std::thread caller_;
};

// A door controller on port 1 whose relay the RPC pulses every 2 s, or as
// often as the door's line takes the commands (each waits for the door's
// poll and holds the relay on for 1.5 s), and a device on port 2 polled
// every second: the pulses' pauses are the door line's own, so port 2's
// longest gap between readings stays what it is without them.
TEST_F(LineRun, DISABLED_ARelayPulsedEveryTwoSecondsDelaysNoOtherPort) {
    site_.AddLine(0, {"slave 9 silent"});  // the door's line: nobody answers the controller's frames
    site_.AddLine(1, {"reg 1 0 const 7"});
    site_.WriteBoard();
    site_.AddDevice(3101, 1, "doorqmb", "door", R"({"doorId":5,"doId":2})");
    site_.Device(3102, 2, R"({"addr":1})");
    auto daemon = StartDaemon();
    ASSERT_TRUE(WaitForCount(*daemon, ReportOf(3102), 3, 60s)) << daemon->Output();

    const double control = LongestReportGap(*daemon, 3102, 30s);
    CallEvery(2000ms, "DoorControl", "3101,4");
    const double pulsed = LongestReportGap(*daemon, 3102, 30s);
    StopCalls();
    ASSERT_GT(control, 0.0);
    ASSERT_GE(calls_, 3);
    EXPECT_LE(pulsed, control * 1.2) << "control " << control << " s";
    Result("relay-pulse", "port 2's longest gap between readings: " + std::to_string(control) +
                              " s without pulses, " + std::to_string(pulsed) + " s with " +
                              std::to_string(calls_.load()) + " relay pulses in 30 s");
}

// Three devices on a line, the second silent with a communication-failure
// rule. Its failure is raised after its five missed polls, and as soon when
// the RPC writes to its neighbour every 3 s: a poll a command's wait resets
// unanswered counts as missed like one that timed out.
TEST_F(LineRun, DISABLED_ASilentDeviceIsFoundWhileItsNeighbourIsWritten) {
    site_.AddLine(0, {"reg 1 16 const 1", "slave 2 silent", "reg 3 16 const 3"});
    site_.AddLine(1, {"slave 2 silent"});
    site_.WriteBoard();
    const std::string rule =
        R"({"comm_fail":[{"type":"lower","level":1,"value":0.5,"msg":"通信中断","signal_id":"0499001","timeout":0}]})";
    site_.Device(3201, 1, R"({"addr":1,"reg_first":16,"reg_count":1})");
    site_.Device(3202, 1, R"({"addr":2})", rule);
    site_.Device(3203, 1, R"({"addr":3,"reg_first":16,"reg_count":1})");
    site_.Device(3302, 2, R"({"addr":2})", rule);  // the control: the same silence, no writes
    auto daemon = StartDaemon();
    ASSERT_TRUE(WaitForCount(*daemon, ReportOf(3201), 1, 60s)) << daemon->Output();
    const auto start = Clock::now();
    CallEvery(3000ms, "DeviceIoControl", R"(3201,6,"16=5")");
    double written = -1, control = -1;
    const auto raised = [&](unsigned id) {
        for (const auto& r : site_.Alerts())
            if (r.data_id == id) return true;
        return false;
    };
    WaitUntil(
        *daemon,
        [&] {
            if (control < 0 && raised(3302)) control = Seconds(Clock::now() - start);
            if (written < 0 && raised(3202)) written = Seconds(Clock::now() - start);
            return control >= 0 && written >= 0;
        },
        240s);
    StopCalls();
    ASSERT_GE(control, 0.0) << daemon->Output();
    ASSERT_GE(written, 0.0) << "no alarm while the neighbour was written";
    ASSERT_GE(calls_, 5);
    // Five misses of 10 s each, checked every second, and one round.
    EXPECT_LE(written, control + 12.0);
    Result("silent-written", "communication failure of a silent device raised after " + std::to_string(control) +
                                 " s alone on its line, " + std::to_string(written) + " s while its neighbour was " +
                                 "written every 3 s (" + std::to_string(calls_.load()) + " writes)");
}

// Three devices on a line, the third silent, which the RPC commands every
// 3 s for 120 s, each client giving up after 3 s as a front end that retries
// would, the refresh cycle at its default 5 s. The commands start while the
// chain's turn is on the silent device.
// Commands and the chain take turns, so the first device is polled at least
// once every three commands the daemon carries out.
TEST_F(LineRun, DISABLED_CommandsToASilentDeviceLeaveTheChainItsTurns) {
    site_.AddLine(0, {"reg 1 16 const 1", "reg 2 16 const 2", "slave 3 silent"});
    site_.WriteBoard();
    site_.Device(3401, 1, R"({"addr":1,"reg_first":16,"reg_count":1})");
    site_.Device(3402, 1, R"({"addr":2,"reg_first":16,"reg_count":1})");
    site_.Device(3403, 1, R"({"addr":3,"reg_first":16,"reg_count":1})");
    auto daemon = StartDaemon(0);
    ASSERT_TRUE(WaitForCount(*daemon, ReportOf(3402), 1, 60s)) << daemon->Output();
    // The chain's turn is on the silent device: its poll is out 550 ms after
    // its neighbour's answer.
    std::this_thread::sleep_for(1s);
    const std::string command = "ThriftServerHandler::DeviceIoControl data_id:3403";
    const int polls_before = Occurrences(daemon->Output(), ReportOf(3401));
    const int commands_before = Occurrences(daemon->Output(), command);
    CallEvery(3000ms, "DeviceIoControl", R"(3403,6,"16=5")", 3s);
    const auto end = Clock::now() + 120s;
    while (Clock::now() < end) {
        daemon->Output();  // the daemon's output is read as it comes
        std::this_thread::sleep_for(100ms);
    }
    StopCalls();
    const std::string out = daemon->Output();
    const int polls = Occurrences(out, ReportOf(3401)) - polls_before;
    const int commands = Occurrences(out, command) - commands_before;
    ASSERT_GE(commands, 10) << "the commands did not reach the daemon";
    EXPECT_GE(polls, commands / 3) << commands << " commands";
    Result("starved-chain", "address 1 polled " + std::to_string(polls) + " times in 120 s while the daemon carried out " +
                                std::to_string(commands) + " commands to its silent neighbour (" +
                                std::to_string(tries_.load()) + " calls, each given up after 3 s)");
}

}  // namespace
