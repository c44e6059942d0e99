// The whole daemon running device code that misbehaves, from the vendor
// meter plug-in built apart from the tree (tests/outside-plugin): a request
// that throws, one that does not come back, and slots called from the
// plug-in's own thread long after its call. The faulty meter shares its
// simulated line with a healthy one, and another line has a meter of its
// own: what the faulty code does costs only its own device, whose
// communication failure is raised after its five misses, as for a silent one.
//
// The runs named DISABLED_ measure those faults against a control run, and
// 200 network serial lines in a 32-bit box's address space; they take
// minutes and are run by bench/daemon/fault-runs.sh
// (--gtest_also_run_disabled_tests).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/north/bridge/TcpTestClient.h"
#include "tests/support/FaultSite.h"
#include "tests/support/NetworkSerialServers.h"
#include "tools/serial-sim/ModbusFrame.h"

namespace {

using namespace std::chrono_literals;
using trq::test::ChildProcess;
using trq::test::FaultSite;
using trq::test::Occurrences;
using trq::test::ReportOf;
using trq::test::Result;
using trq::test::Seconds;
using trq::test::WaitForCount;
using trq::test::WaitUntil;
using Clock = std::chrono::steady_clock;

// The faulty meter (address 2) and its healthy line-mate (address 1) on
// serial index 0, whose simulator logs its requests; another meter alone on
// serial index 1.
constexpr unsigned kFaulty = 4601, kMate = 4602, kOther = 4603;
constexpr int kFaultyAddress = 2, kMateAddress = 1;
constexpr char kPlugin[] = "./SPPlugins/vendor_meter.so";

void LaySite(FaultSite& site, const std::string& faulty_model) {
    site.InstallPlugin(OUTSIDE_PLUGIN, "SPPlugins", "vendor_meter.so");
    site.AddLine(0, {"reg 1 0 const 11", "reg 2 0 const 12"});
    site.AddLine(1, {"reg 1 0 const 13"});
    site.WriteBoard();
    // An answer time-out of 1 s, so that any bound on a call is above it.
    site.AddDevice(
        kFaulty, 1, faulty_model, "faulty", R"({"addr":2,"timeout":1})",
        R"({"comm_fail":[{"type":"lower","level":1,"value":0.5,"msg":"通信中断","signal_id":"0499001","timeout":0}]})");
    site.AddDevice(kMate, 1, "vendor-meter", "mate", R"({"addr":1,"timeout":1})");
    site.AddDevice(kOther, 2, "vendor-meter", "other", R"({"addr":1,"timeout":1})");
}

// The daemon as a unit runs it (the default sample and work threads), its
// refresh cycle every second, the RPC on its default port; with `limit`,
// under that address-space limit (KiB), as a 32-bit box gives a process.
std::unique_ptr<ChildProcess> StartDaemon(const FaultSite& site, std::vector<std::string> extra = {},
                                          const std::string& limit = {}) {
    extra.insert(extra.end(), {"--refresh_interval", "1", "--web_port", "1"});
    std::vector<std::string> args = trq::test::UnitDaemonArgs(extra);
    if (limit.empty()) return std::make_unique<ChildProcess>(TRQDEVICE_BINARY, args, site.path());
    args.insert(args.begin(), {"-c", "ulimit -v " + limit + " && exec \"$0\" \"$@\"", TRQDEVICE_BINARY});
    return std::make_unique<ChildProcess>("/bin/sh", args, site.path());
}

// How a daemon ended, in short: its exit status or signal, and what a throw
// out of it left on stderr.
std::string HowItEnded(const trq::test::ProcessResult& r) {
    auto what = r.err.find("what():");
    if (what == std::string::npos) what = r.err.find("terminate called");
    return (r.exited ? "exit status " + std::to_string(r.status) : "signal " + std::to_string(r.signal)) +
           (what == std::string::npos ? "" : ", " + r.err.substr(what, r.err.find('\n', what) - what));
}

// How a daemon that should be running ended, for a failure's message.
std::string EndOf(ChildProcess& daemon) {
    if (daemon.Running()) return "still running";
    const auto r = daemon.Wait();
    return "the daemon ended (" + HowItEnded(r) + "); standard error:\n" + r.err + "\noutput:\n" +
           r.out.substr(r.out.size() > 20000 ? r.out.size() - 20000 : 0);
}

int Readings(ChildProcess& daemon, unsigned data_id) {
    return Occurrences(daemon.Output(), ReportOf(data_id));
}

// Whether the device has an open alarm row (its communication failure).
bool Raised(const FaultSite& site, unsigned data_id) {
    for (const auto& r : site.Alerts())
        if (r.data_id == data_id && r.end_status == 0) return true;
    return false;
}

// What out holds from each occurrence of prefix to the end of its line.
std::vector<std::string> LinesFrom(const std::string& out, const std::string& prefix) {
    std::vector<std::string> lines;
    for (auto at = out.find(prefix); at != std::string::npos; at = out.find(prefix, at + 1))
        lines.push_back(out.substr(at, out.find('\n', at) - at));
    return lines;
}

// The mate's poll as the line's bridge carries it.
std::string MateRequest() {
    const auto frame = trq::sim::EncodeReadRequest(kMateAddress, 0, 1);
    return std::string(frame.begin(), frame.end());
}

class DeviceFaultRun : public ::testing::Test {
  protected:
    DeviceFaultRun() : site_(SERIAL_SIM_BINARY, SIMMODBUS_PLUGIN) {}

    FaultSite site_;
};

// A meter whose every request throws: the daemon lives on, the meter's
// exchange is its miss (five raise its communication failure), and both
// lines' other meters keep giving readings. The daemon names the device, its
// model and plug-in, and what was thrown.
TEST_F(DeviceFaultRun, ADeviceWhoseCodeThrowsCostsOnlyItsOwnReadings) {
    LaySite(site_, "vendor-meter-throws");
    auto daemon = StartDaemon(site_);
    int mate = -1, other = -1;  // readings when the failure was found
    WaitUntil(
        *daemon,
        [&] {
            if (mate < 0 && Raised(site_, kFaulty))
                mate = Readings(*daemon, kMate), other = Readings(*daemon, kOther);
            return mate >= 0 && Readings(*daemon, kMate) >= mate + 2 &&
                   Readings(*daemon, kOther) >= other + 2;
        },
        90s);
    ASSERT_TRUE(daemon->Running()) << EndOf(*daemon);
    ASSERT_GE(mate, 0) << "no communication failure raised\n" << daemon->Output();
    EXPECT_GE(Readings(*daemon, kMate), mate + 2);
    EXPECT_GE(Readings(*daemon, kOther), other + 2);
    const auto threw = LinesFrom(daemon->Output(), "DriverManager device call threw: data_id:4601 ");
    ASSERT_FALSE(threw.empty()) << daemon->Output();
    for (const auto& line : threw)
        EXPECT_EQ(line, "DriverManager device call threw: data_id:4601 model:vendor-meter-throws plugin:" +
                            std::string(kPlugin) + " call:RefreshStatus what:vendor library failed");
    EXPECT_EQ(Readings(*daemon, kFaulty), 0);
}

// A meter whose request does not come back while the test keeps a file: the
// call is given up after the bound, its line-mate is polled again, the
// port's bridge carries the line's traffic, and the meter counts misses
// (not called again) until its failure is raised. Once the file goes the
// call returns late, its result is dropped, and the meter is polled again.
TEST_F(DeviceFaultRun, ACallThatDoesNotReturnIsGivenUpAndItsLineGoesOn) {
    LaySite(site_, "vendor-meter-hangs");
    site_.SetConfig("sp1", "9600");  // the line's bridge on 9500
    auto daemon = StartDaemon(site_, {"--device_call_timeout", "3"});
    ASSERT_TRUE(WaitUntil(*daemon, [&] {
        return Readings(*daemon, kFaulty) >= 1 && Readings(*daemon, kMate) >= 1;
    })) << EndOf(*daemon);
    trq::test::TcpTestClient bridge(9500);
    bridge.Read(1 << 20, 500ms);  // what the bridge carried before the hang

    site_.Write("hang", "");
    const int mate = Readings(*daemon, kMate);
    std::string carried;  // by the bridge since the hang began
    const std::string given_up =
        "DriverManager device call given up: data_id:4601 model:vendor-meter-hangs plugin:" +
        std::string(kPlugin) +
        " call:RefreshStatus after 3 s; call threads given up: 1 on port 0, 1 in all\n";
    WaitUntil(
        *daemon,
        [&] {
            carried += bridge.Read(1 << 20, 10ms);
            return Occurrences(daemon->Output(), given_up) >= 1 && Readings(*daemon, kMate) >= mate + 3 &&
                   Raised(site_, kFaulty) && Occurrences(carried, MateRequest()) >= 3;
        },
        90s);
    ASSERT_TRUE(daemon->Running()) << EndOf(*daemon);
    EXPECT_EQ(Occurrences(daemon->Output(), given_up), 1) << daemon->Output();
    EXPECT_GE(Readings(*daemon, kMate), mate + 3) << "the line-mate's readings stopped";
    EXPECT_TRUE(Raised(site_, kFaulty)) << "no communication failure raised";
    EXPECT_GE(Occurrences(carried, MateRequest()), 3) << "the bridge carried " << carried.size() << " bytes";

    const int polled = site_.RequestsTo(0, kFaultyAddress);
    std::filesystem::remove(site_.file("hang"));
    const std::regex late(
        R"(DriverManager device call returned late: data_id:4601 call:RefreshStatus after [0-9.]+ s; its result is dropped)");
    const auto returned_late = [&] {
        const auto lines = LinesFrom(daemon->Output(), "DriverManager device call returned late: ");
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& l) { return std::regex_match(l, late); });
    };
    WaitUntil(
        *daemon, [&] { return returned_late() >= 1 && site_.RequestsTo(0, kFaultyAddress) >= polled + 2; },
        60s);
    ASSERT_TRUE(daemon->Running()) << EndOf(*daemon);
    EXPECT_EQ(returned_late(), 1) << daemon->Output();
    EXPECT_GE(site_.RequestsTo(0, kFaultyAddress), polled + 2) << "the meter was not polled again";
}

// A meter whose own thread calls SendData (twice), SendDelayData and SendSP
// 850 ms after its first call ended: the line's slots refuse (-1) and write
// nothing, with one line for the device; a report from outside a call is
// taken as any other.
TEST_F(DeviceFaultRun, SlotsCalledOutsideADeviceCallAreRefused) {
    LaySite(site_, "vendor-meter-late");
    auto daemon = StartDaemon(site_);
    ASSERT_TRUE(WaitForCount(*daemon, "vendor-meter: late SendSP returned", 1, 60s)) << EndOf(*daemon);
    // A few of the line's own exchanges later, a stray frame would have
    // reached the simulator.
    ASSERT_TRUE(WaitForCount(*daemon, ReportOf(kMate), Readings(*daemon, kMate) + 2, 60s)) << EndOf(*daemon);
    const std::string out = daemon->Output();
    EXPECT_EQ(Occurrences(out, "vendor-meter: late SendData returned -1\n"), 2) << out;
    EXPECT_EQ(Occurrences(out, "vendor-meter: late SendDelayData returned -1\n"), 1);
    EXPECT_EQ(site_.RequestsTo(0, 119), 0) << "the late SendData reached the line";
    EXPECT_EQ(
        Occurrences(out, "DriverManager SendParityData refused: data_id:4601 is not in a device call\n"), 1);
    EXPECT_LE(Occurrences(out, "DriverManager SendDelayData refused: data_id:4601 is not in a device call\n"),
              1);
    EXPECT_EQ(Occurrences(out, "vendor-meter: late SendSP returned 1\n"), 1);
    EXPECT_EQ(Occurrences(out, ReportOf(kFaulty) + "3\n"), 1);  // the late report, stored as any
}

// With a call stuck, an RPC command to its device and then the exit action
// (data_id 0, 101) on a second connection: the exit touches no device and
// waits behind no device's control.
TEST_F(DeviceFaultRun, TheExitDoesNotWaitBehindACommandToAStuckDevice) {
    LaySite(site_, "vendor-meter-hangs");
    auto daemon = StartDaemon(site_);
    ASSERT_TRUE(WaitUntil(*daemon, [&] {
        return Readings(*daemon, kFaulty) >= 1 && Readings(*daemon, kMate) >= 1;
    })) << EndOf(*daemon);
    const int polled = site_.RequestsTo(0, kFaultyAddress);
    site_.Write("hang", "");
    // The meter's next request is written by the call that then hangs.
    ASSERT_TRUE(WaitUntil(*daemon, [&] { return site_.RequestsTo(0, kFaultyAddress) > polled; }))
        << EndOf(*daemon);
    const auto rpc = [](const std::string& args, std::chrono::seconds limit) {
        return std::thread([args, limit] {
            trq::test::RunProcess("/usr/bin/python3",
                                  {TRQ_RPC_PY_CLIENT, TRQ_RPC_PY_GEN_DIR, "9000",
                                   R"([{"method":"DeviceIoControl","args":[)" + args + "]}]"},
                                  {}, limit);
        });
    };
    std::thread command = rpc(R"(4601,1,"")", 180s);
    const bool commanded =
        WaitForCount(*daemon, "ThriftServerHandler::DeviceIoControl data_id:4601 ", 1, 60s);
    std::thread exit = rpc(R"(0,101,"")", 60s);
    // The limit only bounds a daemon that waits.
    const bool ended = WaitUntil(
        *daemon, [&] { return !daemon->Running(); }, 30s);
    const auto r = ended ? daemon->Wait() : daemon->Kill();  // and the clients with it
    command.join();
    exit.join();
    ASSERT_TRUE(commanded) << r.out;
    EXPECT_TRUE(ended) << "the daemon still ran 30 s after the exit was sent";
    EXPECT_TRUE(r.exited && r.status == 0) << "signal " << r.signal;
}

// ---- runs for bench/daemon/fault-runs.sh ----

// What one run of the throwing meter (or the healthy one in its place) gave.
struct ThrowRun {
    double life = 0;  // seconds the daemon was up, of kRunLength
    int mate = 0;     // readings in the run's last 20 s
    int other = 0;
    double raised = -1;  // the failure after the first throw, s; -1: never
    std::string end;
};

// Runs the daemon for 45 s with model in the faulty meter's place.
ThrowRun RunWith(const std::string& model) {
    constexpr auto kRunLength = 45s, kWindow = 20s;
    FaultSite site(SERIAL_SIM_BINARY, SIMMODBUS_PLUGIN);
    LaySite(site, model);
    auto daemon = StartDaemon(site);
    const auto start = Clock::now();
    ThrowRun run;
    Clock::time_point first_throw{};
    int mate_at = -1, other_at = -1;
    while (Clock::now() < start + kRunLength && daemon->Running()) {
        const std::string out = daemon->Output();
        if (first_throw == Clock::time_point{} &&
            out.find("DriverManager device call threw: ") != std::string::npos)
            first_throw = Clock::now();
        if (run.raised < 0 && first_throw != Clock::time_point{} && Raised(site, kFaulty))
            run.raised = Seconds(Clock::now() - first_throw);
        if (mate_at < 0 && Clock::now() >= start + kRunLength - kWindow)
            mate_at = Readings(*daemon, kMate), other_at = Readings(*daemon, kOther);
        std::this_thread::sleep_for(200ms);
    }
    run.life = Seconds(Clock::now() - start);
    run.mate = mate_at < 0 ? 0 : Readings(*daemon, kMate) - mate_at;
    run.other = other_at < 0 ? 0 : Readings(*daemon, kOther) - other_at;
    if (!daemon->Running()) {
        const auto r = daemon->Wait();
        run.end = " (ended: " + HowItEnded(r) + ")";
    }
    return run;
}

// A meter whose every request throws, against the same site with a healthy
// meter in its place: how long the daemon lives, the readings of its
// line-mate and of another line in the run's last 20 s, and when the
// throwing meter's failure is raised.
TEST_F(DeviceFaultRun, DISABLED_AThrowingDeviceAgainstAHealthyOne) {
    const ThrowRun control = RunWith("vendor-meter");
    const ThrowRun faulty = RunWith("vendor-meter-throws");
    Result("device-throws",
           "daemon up " + std::to_string(faulty.life) + " s of 45" + faulty.end + " (control " +
               std::to_string(control.life) + " s); readings in 20 s: line-mate " +
               std::to_string(faulty.mate) + " (control " + std::to_string(control.mate) +
               "), another line " + std::to_string(faulty.other) + " (control " +
               std::to_string(control.other) + "); communication failure " +
               (faulty.raised < 0 ? std::string("never raised")
                                  : "raised " + std::to_string(faulty.raised) + " s after the first throw"));
    EXPECT_TRUE(faulty.end.empty()) << faulty.end;
    EXPECT_GE(faulty.mate, control.mate * 8 / 10);
    EXPECT_GE(faulty.other, control.other * 8 / 10);
    EXPECT_GE(faulty.raised, 0.0);
}

// A meter whose request never returns (the bound 3 s): the line-mate's first
// reading after the call hung, when the meter's failure is raised, and what
// a client of the port's bridge saw in the 60 s after the hang (bytes, and
// the line-mate's polls among them) against the 20 s before.
TEST_F(DeviceFaultRun, DISABLED_ACallThatNeverReturns) {
    LaySite(site_, "vendor-meter-hangs");
    site_.SetConfig("sp1", "9600");
    auto daemon = StartDaemon(site_, {"--device_call_timeout", "3"});
    ASSERT_TRUE(WaitUntil(*daemon, [&] {
        return Readings(*daemon, kFaulty) >= 1 && Readings(*daemon, kMate) >= 1;
    })) << EndOf(*daemon);
    trq::test::TcpTestClient bridge(9500);
    // Reads the bridge for a while (or sleeps, once it has closed).
    const auto carry = [&](std::string& bytes) {
        bytes += bridge.Read(1 << 20, 100ms);
        if (bridge.closed()) std::this_thread::sleep_for(100ms);
    };
    std::string before, after;
    for (const auto end = Clock::now() + 20s; Clock::now() < end;) {
        carry(before);
        daemon->Output();
    }

    const int polled = site_.RequestsTo(0, kFaultyAddress);
    site_.Write("hang", "");
    // The call hangs once it has written its request.
    ASSERT_TRUE(WaitUntil(*daemon, [&] { return site_.RequestsTo(0, kFaultyAddress) > polled; }))
        << EndOf(*daemon);
    const auto hung = Clock::now();
    const int mate = Readings(*daemon, kMate);
    double mate_back = -1, raised = -1;
    for (const auto end = hung + 60s; Clock::now() < end && daemon->Running();) {
        carry(after);
        if (mate_back < 0 && Readings(*daemon, kMate) > mate) mate_back = Seconds(Clock::now() - hung);
        if (raised < 0 && Raised(site_, kFaulty)) raised = Seconds(Clock::now() - hung);
    }
    const auto when = [](double s) {
        return s < 0 ? std::string("never") : std::to_string(s) + " s after the hang";
    };
    const auto carried = [](const std::string& bytes) {
        return std::to_string(bytes.size()) + " bytes, " + std::to_string(Occurrences(bytes, MateRequest())) +
               " line-mate polls";
    };
    Result("device-hangs",
           "line-mate's first reading " + when(mate_back) + " (bound 3 s), its communication failure " +
               (raised < 0 ? "never raised" : "raised " + when(raised)) + "; the port's bridge carried " +
               carried(after) + " in 60 s after the hang (" + carried(before) + " in the 20 s before)" +
               (daemon->Running() ? "" : "; " + EndOf(*daemon)));
    EXPECT_GE(mate_back, 0.0);
    EXPECT_GE(raised, 0.0);
    EXPECT_GE(Occurrences(after, MateRequest()), 3);
    std::filesystem::remove(site_.file("hang"));
}

// Threads, VmSize and VmRSS of a process, from /proc (0 when gone).
struct ProcessSize {
    long threads = 0, vm_kb = 0, rss_kb = 0;
};
ProcessSize SizeOf(pid_t pid) {
    ProcessSize size;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        const auto value = [&] { return std::stol(line.substr(line.find(':') + 1)); };
        if (line.rfind("Threads:", 0) == 0) size.threads = value();
        if (line.rfind("VmSize:", 0) == 0) size.vm_kb = value();
        if (line.rfind("VmRSS:", 0) == 0) size.rss_kb = value();
    }
    return size;
}

// 200 network serial lines, one meter each, under a 3 GB address space (what
// a 32-bit box gives a process), with the call threads' default stack and
// with 256 KiB: whether the daemon lives, how many lines give readings, the
// readings in 20 s across them, and the daemon's threads and memory.
TEST_F(DeviceFaultRun, DISABLED_TwoHundredNetworkLinesInAThirtyTwoBitAddressSpace) {
    constexpr int kLines = 200;
    constexpr unsigned short kFirstServer = 21001;
    for (const std::string stack : {"", "256"}) {
        const std::string name = stack.empty() ? "default" : stack + " KiB";
        trq::test::NetworkSerialServers servers(kFirstServer, kLines, {"reg 1 0 const 7"});
        FaultSite site(SERIAL_SIM_BINARY, SIMMODBUS_PLUGIN);
        site.WriteBoard();  // no local port
        for (int i = 1; i <= kLines; ++i) {
            site.Sql("INSERT INTO network_sp (id, ip, port) VALUES (" + std::to_string(i) +
                     ", '127.0.0.1', " + std::to_string(kFirstServer + i - 1) + ")");
            site.Device(7000 + i, 10000 + i, R"({"addr":1})");
        }
        std::vector<std::string> extra;
        if (!stack.empty()) extra = {"--device_call_stack", stack};
        auto daemon = StartDaemon(site, extra, "3145728");
        const auto start = Clock::now();
        const auto lines_read = [&] {
            std::set<std::string> ids;
            const std::string out = daemon->Output(), key = trq::test::kReportLine;
            for (auto at = out.find(key); at != std::string::npos; at = out.find(key, at + 1))
                ids.insert(out.substr(at + key.size(), 4));
            return static_cast<int>(ids.size());
        };
        WaitUntil(
            *daemon, [&] { return lines_read() == kLines; }, 120s);
        const double all_read = Seconds(Clock::now() - start);
        const int lines = lines_read();
        int readings = -1;
        ProcessSize size;
        if (daemon->Running()) {
            const int at = Occurrences(daemon->Output(), trq::test::kReportLine);
            for (const auto end = Clock::now() + 20s; Clock::now() < end && daemon->Running();) {
                daemon->Output();
                std::this_thread::sleep_for(100ms);
            }
            readings = Occurrences(daemon->Output(), trq::test::kReportLine) - at;
            size = SizeOf(daemon->pid());
        }
        const bool lives = daemon->Running();
        const std::string life = lives ? "the daemon lives"
                                       : "the daemon ended after " +
                                             std::to_string(Seconds(Clock::now() - start)) + " s (" +
                                             HowItEnded(daemon->Wait()) + ")";
        const std::string sizes = std::to_string(size.threads) + " threads, VmSize " +
                                  std::to_string(size.vm_kb / 1024) + " MB, RSS " +
                                  std::to_string(size.rss_kb / 1024) + " MB";
        Result("network-lines-200",
               "call-thread stack " + name + ": " + life + "; " + std::to_string(lines) +
                   " of 200 lines gave readings" +
                   (lines == kLines ? " (all by " + std::to_string(all_read) + " s)" : "") +
                   (lives ? ", " + std::to_string(readings) + " readings in 20 s, " + sizes : ""));
        EXPECT_TRUE(lives) << name;
        // With the default stack a line whose call thread can't be made
        // counts misses; with the small one every line has room.
        if (!stack.empty()) {
            EXPECT_EQ(lines, kLines) << name;
        }
    }
}

}  // namespace
