// The whole daemon against faults of its peers: the cache server, the
// database file, the central server, a serial device and its own sudden end.
// Devices are trq-serial-sim slaves on ptys, polled every second.
//
// The runs named DISABLED_ hold a fault for longer than a retry series or
// kill the daemon several times; they take minutes and are run by
// bench/daemon/fault-runs.sh (--gtest_also_run_disabled_tests).
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <thread>
#include <tuple>

#include "base/CentralDefaults.h"
#include "core/cache/CacheHelper.h"
#include "tests/support/CentralServer.h"
#include "tests/support/FaultSite.h"
#include "tests/support/HttpListener.h"
#include "tests/support/Servers.h"

namespace {

using namespace std::chrono_literals;
using trq::test::AlertRow;
using trq::test::ChildProcess;
using trq::test::FaultSite;
using trq::test::Occurrences;
using trq::test::Result;
using trq::test::Seconds;
using trq::test::WaitForCount;
using trq::test::WaitUntil;
using Clock = std::chrono::steady_clock;

using trq::test::ReportOf;
const char* const kReport = trq::test::kReportLine;
const char* const kAddAlert = trq::test::kRaiseLine;

class FaultRun : public ::testing::Test {
  protected:
    FaultRun() : site_(SERIAL_SIM_BINARY, SIMMODBUS_PLUGIN) {}

    std::unique_ptr<ChildProcess> StartDaemon(std::vector<std::string> extra = {},
                                              const std::string& cache_ip = "127.0.0.99", int web_port = 1) {
        extra.insert(extra.end(), {"--refresh_interval", "1", "--web_port", std::to_string(web_port)});
        std::vector<std::string> args = trq::test::TestDaemonArgs(extra, cache_ip);
        // Several sample threads, as on a unit: the refresh cycle runs while
        // a receiving thread pauses.
        const auto threads = std::find(args.begin(), args.end(), "--sample_thread_num");
        if (threads != args.end()) threads[1] = "3";
        return std::make_unique<ChildProcess>(TRQDEVICE_BINARY, args, site_.path());
    }

    // Open rows per identity (data_id, level, signal_id, index).
    static std::map<std::tuple<unsigned, int, std::string, int>, int> OpenPerIdentity(
        const std::vector<AlertRow>& rows) {
        std::map<std::tuple<unsigned, int, std::string, int>, int> open;
        for (const auto& r : rows)
            if (r.end_status == 0) ++open[{r.data_id, r.level, r.signal_id, r.signal_index}];
        return open;
    }
    static int MostOpenOfOneIdentity(const std::vector<AlertRow>& rows) {
        int most = 0;
        for (const auto& [identity, n] : OpenPerIdentity(rows)) most = std::max(most, n);
        return most;
    }
    // Rows of one device: its count and how many are open.
    std::pair<int, int> RowsOf(unsigned data_id) const {
        int all = 0, open = 0;
        for (const auto& r : site_.Alerts())
            if (r.data_id == data_id) ++all, open += r.end_status == 0;
        return {all, open};
    }

    // The longest time between two reports while at least `reports` more
    // come (the output is read every 10 ms).
    static double LongestReportGap(ChildProcess& daemon, int reports) {
        int seen = Occurrences(daemon.Output(), kReport);
        const int want = seen + reports;
        auto last = Clock::now();
        Clock::duration longest{};
        const auto end = last + 120s;
        while (seen < want && Clock::now() < end) {
            std::this_thread::sleep_for(10ms);
            const int now_seen = Occurrences(daemon.Output(), kReport);
            if (now_seen == seen) continue;
            longest = std::max(longest, Clock::now() - last);
            last = Clock::now();
            seen = now_seen;
        }
        return seen >= want ? Seconds(longest) : -1.0;
    }

    // Stops reading the daemon's output, its pipe shrunk to one page first,
    // and waits until the pipe is full: what waits in it stays the same
    // while line 0 answers three more polls (each prints its lines).
    void StallUntilFull(ChildProcess& daemon) {
        ASSERT_TRUE(daemon.StallOutput(4096));
        for (;;) {
            const int waiting = daemon.OutputWaiting(), answers = site_.Answers(0);
            ASSERT_TRUE(WaitUntil(
                daemon, [&] { return site_.Answers(0) >= answers + 3; }, 120s))
                << "the line stopped polling with the reader stalled";
            if (waiting > 0 && daemon.OutputWaiting() == waiting) return;
        }
    }
    // Reads the output again until the line that counts the dropped lines
    // comes; its count, or -1.
    static int DroppedWhenReadAgain(ChildProcess& daemon) {
        daemon.ResumeOutput();
        const std::string prefix = "\nstandard output: ", told = " lines dropped, its reader did not take them\n";
        int dropped = -1;
        WaitUntil(
            daemon,
            [&] {
                const std::string out = daemon.Output();
                const std::size_t end = out.find(told);
                const std::size_t start = end == std::string::npos ? end : out.rfind(prefix, end);
                if (start != std::string::npos) dropped = std::stoi(out.substr(start + prefix.size()));
                return dropped >= 0;
            },
            120s);
        return dropped;
    }

    FaultSite site_;
};

// The ids of the reports printed so far, in order.
std::vector<unsigned> ReportIds(const std::string& out) {
    std::vector<unsigned> ids;
    const std::string key = kReport;
    for (auto at = out.find(key); at != std::string::npos; at = out.find(key, at + key.size()))
        ids.push_back(static_cast<unsigned>(std::stoul(out.substr(at + key.size(), 12))));
    return ids;
}

// Ten devices on one line: each answer starts the next device after the
// pause, and a refresh cycle that falls into a pause starts no second
// request, so every device answers in every chain, in order.
TEST_F(FaultRun, TenDevicesOnOneLineAnswerInChainOrder) {
    std::vector<std::string> script;
    for (int addr = 1; addr <= 10; ++addr) script.push_back("reg " + std::to_string(addr) + " 0 const 7");
    site_.AddLine(0, script);
    site_.WriteBoard();
    std::vector<unsigned> chain;
    for (unsigned addr = 1; addr <= 10; ++addr) {
        site_.Device(3000 + addr, 1, "{\"addr\":" + std::to_string(addr) + "}");
        chain.push_back(3000 + addr);
    }
    auto daemon = StartDaemon();
    ASSERT_TRUE(WaitForCount(*daemon, ReportOf(3010), 2, 120s)) << daemon->Output();
    std::vector<unsigned> ids = ReportIds(daemon->Output());
    ids.resize(20);
    std::vector<unsigned> twice = chain;
    twice.insert(twice.end(), chain.begin(), chain.end());
    EXPECT_EQ(ids, twice);
}

// The cache server stops while the devices report and starts again later,
// empty: the chain goes on meanwhile and the values reach the new server.
TEST_F(FaultRun, CacheServerStoppedAndStartedAgain) {
    const std::string ip = "127.0.0.41";
    trq::test::CacheServer server(trq::test::CacheServer::Kind::kMemcached, ip);
    server.Start();
    site_.AddLine(0, {"reg 1 0 const 11", "reg 2 0 const 22"});
    site_.WriteBoard();
    site_.Device(501, 1, R"({"addr":1})");
    site_.Device(502, 1, R"({"addr":2})");
    auto daemon = StartDaemon({}, ip);
    CacheHelper cache({"memcached", ip});
    std::string value;
    ASSERT_TRUE(WaitUntil(*daemon, [&] { return cache.GetCacheValue("502", value); })) << daemon->Output();
    const double normal_gap = LongestReportGap(*daemon, 4);

    server.Stop();
    const double outage_gap = LongestReportGap(*daemon, 6);  // the chain goes on without the cache
    ASSERT_GE(outage_gap, 0.0) << daemon->Output();

    server.Start();
    const auto back = Clock::now();
    CacheHelper fresh({"memcached", ip});
    ASSERT_TRUE(WaitUntil(*daemon, [&] {
        return fresh.GetCacheValue("501", value) && fresh.GetCacheValue("502", value) &&
               fresh.GetCacheValue("feed_php_dog", value);
    })) << daemon->Output();
    Result("cache", "longest report gap " + std::to_string(normal_gap) + " s before, " +
                        std::to_string(outage_gap) + " s with the server down; values back " +
                        std::to_string(Seconds(Clock::now() - back)) + " s after it restarted");
    EXPECT_EQ(value, "trqdevice");
}

// The cache server hangs (SIGSTOP: it accepts and reads nothing) for longer
// than its time-outs while a line of three devices polls. The line keeps its
// rate, an alarm that begins meanwhile is stored, and once the server answers
// again each key holds the latest value and time it was handed, those of a
// device that fell silent during the hang included.
TEST_F(FaultRun, CacheServerHungDelaysNoPollAndNoAlarm) {
    const std::string ip = "127.0.0.43";
    trq::test::CacheServer server(trq::test::CacheServer::Kind::kMemcached, ip);
    server.Start();
    site_.AddLine(0, {"reg 1 0 const 11", "reg 2 0 const 22", "reg 3 0 const 20"});
    site_.WriteBoard();
    site_.Device(521, 1, R"({"addr":1})");
    site_.Device(522, 1, R"({"addr":2})");
    site_.Device(523, 1, R"({"addr":3})", trq::test::kRegisterAbove50);
    auto daemon = StartDaemon({}, ip);
    {
        CacheHelper cache({"memcached", ip});
        std::string value;
        ASSERT_TRUE(WaitUntil(*daemon, [&] { return cache.GetCacheValue("523", value); })) << daemon->Output();
    }
    const auto reports = [&] { return Occurrences(daemon->Output(), kReport); };
    constexpr auto kWindow = 20s;
    int at = reports();
    std::this_thread::sleep_for(kWindow);
    const int before = reports() - at;

    server.Pause();
    const auto hung_wall = std::time(nullptr);
    const auto hung = Clock::now();
    at = reports();
    site_.Control(0, "reg 3 0 const 80\nreg 2 0 const 33\n");
    // The row is looked for while the window runs (or after it, on a slow machine).
    double stored = -1.0;
    while (Clock::now() < hung + kWindow) {
        if (stored < 0 && RowsOf(523) == std::make_pair(1, 1)) stored = Seconds(Clock::now() - hung);
        std::this_thread::sleep_for(100ms);
    }
    const int during = reports() - at;
    ASSERT_TRUE(WaitUntil(*daemon, [&] { return RowsOf(523) == std::make_pair(1, 1); }, 60s))
        << daemon->Output();
    if (stored < 0) stored = Seconds(Clock::now() - hung);
    // 522 reports 33 at least twice, then falls silent: its last value
    // reaches the cache only from what was handed over during the hang.
    const int of_522 = Occurrences(daemon->Output(), ReportOf(522));
    ASSERT_TRUE(WaitForCount(*daemon, ReportOf(522), of_522 + 2)) << daemon->Output();
    site_.Control(0, "slave 2 silent\n");
    const int of_521 = Occurrences(daemon->Output(), ReportOf(521));
    ASSERT_TRUE(WaitForCount(*daemon, ReportOf(521), of_521 + 2)) << daemon->Output();
    const auto resumed_wall = std::time(nullptr);
    server.Resume();

    CacheHelper cache({"memcached", ip});
    const auto first_register = [&](const std::string& key, std::string& value) {
        return cache.GetCacheValue(key, value) && value.size() >= 2 ? (static_cast<unsigned char>(value[0]) << 8 |
                                                                       static_cast<unsigned char>(value[1]))
                                                                    : -1;
    };
    std::string value;
    ASSERT_TRUE(WaitUntil(*daemon, [&] {
        return first_register("522", value) == 33 && first_register("523", value) == 80;
    })) << daemon->Output();
    std::string stamp;
    ASSERT_TRUE(cache.GetCacheValue("522:time", stamp));
    const long stamped = std::stol(stamp);
    EXPECT_GE(stamped, static_cast<long>(hung_wall));
    EXPECT_LE(stamped, static_cast<long>(resumed_wall));  // the time it was read, not written
    EXPECT_EQ(first_register("521", value), 11);
    EXPECT_GE(during, before / 2) << "reports in " << kWindow.count() << " s: " << before << " before the hang, "
                                  << during << " during it";
    Result("cache-hung", std::to_string(before) + " reports in 20 s before, " + std::to_string(during) +
                             " in 20 s with the cache server hung; an alarm begun in the hang stored " +
                             std::to_string(stored) + " s after it began");
}

// The central server goes away and comes back on the same address: the
// daemon makes a new session, logs in again and device reports flow again.
TEST_F(FaultRun, CentralServerGoneAndBack) {
    trq::test::CentralServerPki pki(trq::kDefaultKeyPass);
    for (const char* f : {"rootca.pem", "device.crt", "device.key"})
        std::filesystem::copy_file(pki.file(f), site_.file(f),
                                   std::filesystem::copy_options::overwrite_existing);
    const std::string ip = "127.0.0.42";
    auto server = std::make_unique<trq::test::CentralServer>(pki, ip);
    const unsigned short port = server->port();
    site_.AddLine(0, {"reg 1 0 const 11"});
    site_.WriteBoard();
    site_.Device(531, 1, R"({"addr":1})");
    auto daemon = StartDaemon(
        {"--server_addr", ip, "--server_port", std::to_string(port), "--broker_server_ip", "127.0.0.43"});
    // The first report frame proves the session is online.
    auto first_report = [&](trq::test::CentralServer& s) {
        for (int i = 0; i < 50; ++i) {
            daemon->Output();
            auto f = s.NextFrame(2s);
            if (f && f->header.command == 30) return true;
        }
        return false;
    };
    ASSERT_TRUE(server->WaitForHandshakes(1, 60s)) << daemon->Output();
    ASSERT_TRUE(first_report(*server)) << daemon->Output();

    server.reset();
    ASSERT_TRUE(WaitForCount(*daemon, kReport, Occurrences(daemon->Output(), kReport) + 3));  // reports go on
    server = std::make_unique<trq::test::CentralServer>(pki, ip, port);
    const auto back = Clock::now();
    ASSERT_TRUE(WaitUntil(
        *daemon, [&] { return server->handshakes() >= 1; }, 60s))
        << daemon->Output();
    const double handshake = Seconds(Clock::now() - back);
    auto login = server->NextFrame(10s);
    ASSERT_TRUE(login);
    EXPECT_EQ(login->header.command, 0u);  // a new login on the new connection
    ASSERT_TRUE(first_report(*server)) << daemon->Output();
    Result("central", "new session " + std::to_string(handshake) + " s and reports " +
                          std::to_string(Seconds(Clock::now() - back)) + " s after the server came back");
}

// A device that stops answering raises its communication failure after five
// missed polls; when it answers again the alarm ends. Its neighbour goes on.
TEST_F(FaultRun, SerialDeviceSilentAndBack) {
    site_.AddLine(0, {"reg 1 0 const 11", "reg 2 0 const 22"});
    site_.WriteBoard();
    site_.Device(511, 1, R"({"addr":1})");
    site_.Device(
        512, 1, R"({"addr":2,"timeout":1})",
        R"({"comm_fail":[{"type":"lower","level":1,"value":0.5,"msg":"通信中断","signal_id":"0499001","timeout":0}]})");
    auto daemon = StartDaemon();
    ASSERT_TRUE(WaitForCount(*daemon, ReportOf(512), 1)) << daemon->Output();

    site_.Control(0, "slave 2 silent\n");
    const auto silent = Clock::now();
    ASSERT_TRUE(WaitUntil(
        *daemon, [&] { return RowsOf(512) == std::make_pair(1, 1); }, 120s))
        << daemon->Output();
    const double raised = Seconds(Clock::now() - silent);
    const int neighbour = Occurrences(daemon->Output(), ReportOf(511));
    ASSERT_TRUE(WaitForCount(*daemon, ReportOf(511), neighbour + 2));  // the chain passes the silent device

    site_.Control(0, "slave 2 answer\n");
    const auto answering = Clock::now();
    ASSERT_TRUE(WaitUntil(
        *daemon, [&] { return RowsOf(512) == std::make_pair(1, 0); }, 120s))
        << daemon->Output();
    const auto rows = site_.Alerts();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].signal_id, "0499001001");
    EXPECT_EQ(rows[0].end_status, 3);
    Result("serial", "communication failure raised " + std::to_string(raised) +
                         " s after the device went silent, " + "ended " +
                         std::to_string(Seconds(Clock::now() - answering)) + " s after it answered");
}

// The daemon's output read by a reader that goes away after 20 lines, as in
// "TRQDevice | head -n 20": the daemon goes on with its lines dropped. An
// alarm begun and ended after the reader left (each printing its lines on
// the way) is stored, raised and ended, and the daemon runs until it is
// killed.
TEST_F(FaultRun, OutputReaderGoneAfterTwentyLines) {
    site_.AddLine(0, {"reg 1 0 const 20"});
    site_.WriteBoard();
    site_.Device(581, 1, R"({"addr":1})", trq::test::kRegisterAbove50);
    auto daemon = StartDaemon({"--log_database"});
    const auto lines = [&] {
        const std::string out = daemon->Output();
        return std::count(out.begin(), out.end(), '\n');
    };
    ASSERT_TRUE(WaitUntil(*daemon, [&] { return lines() >= 20; })) << daemon->Output();
    daemon->CloseOutput();
    const auto gone = Clock::now();
    const double cpu_before = daemon->CpuSeconds();

    // Each wait ends early when the daemon does.
    const auto rows_or_end = [&](std::pair<int, int> rows) {
        return WaitUntil(*daemon, [&] { return RowsOf(581) == rows || !daemon->Running(); }, 120s) &&
               daemon->Running();
    };
    site_.Control(0, "reg 1 0 const 80\n");
    ASSERT_TRUE(rows_or_end({1, 1})) << "running: " << daemon->Running();
    const double raised = Seconds(Clock::now() - gone);
    site_.Control(0, "reg 1 0 const 20\n");
    ASSERT_TRUE(rows_or_end({1, 0})) << "running: " << daemon->Running();
    const double ended = Seconds(Clock::now() - gone);
    // Nothing retries the dropped lines: the daemon's share of a core stays
    // that of its polling.
    const double cpu = 100.0 * (daemon->CpuSeconds() - cpu_before) / ended;
    EXPECT_TRUE(daemon->Running());
    const auto r = daemon->Kill();
    EXPECT_EQ(r.signal, SIGKILL);  // ours, not the broken pipe's
    Result("sigpipe", "reader gone after 20 lines; an alarm raised " + std::to_string(raised) + " s and ended " +
                          std::to_string(ended) + " s after it, the daemon still running until killed (signal " +
                          std::to_string(r.signal) + "), " + std::to_string(cpu) +
                          "% of one core meanwhile with its lines dropped");
}

// The daemon's output to a pipe of one page whose reader stops reading (a
// log reader that hangs rather than closes): with the pipe full the line
// keeps being polled, an alarm begun and ended meanwhile is stored, and when
// the reader reads again one line counts the lines that were dropped.
TEST_F(FaultRun, OutputReaderThatStopsReading) {
    // 125 registers a reading, each checked with its lines: some 15 kB of
    // output a poll, so the lines outgrow what the daemon keeps for the
    // reader within seconds.
    for (int port = 0; port < 4; ++port) site_.AddLine(port, {"reg 1 0 const 20", "reg 2 0 const 20"});
    site_.WriteBoard();
    for (int port = 0; port < 4; ++port)
        for (int addr = 1; addr <= 2; ++addr)
            site_.Device(590 + 10 * port + addr, port + 1,
                         "{\"addr\":" + std::to_string(addr) + ",\"reg_count\":125}",
                         trq::test::kRegisterAbove50);
    auto daemon = StartDaemon({"--log_database", "--log_threshold"});
    ASSERT_TRUE(WaitForCount(*daemon, ReportOf(622), 2, 120s)) << daemon->Output();
    StallUntilFull(*daemon);
    ASSERT_FALSE(HasFatalFailure());
    const auto full = Clock::now();
    const auto polled = [&] {
        int n = 0;
        for (int port = 0; port < 4; ++port) n += site_.Answers(port);
        return n;
    };
    const int answers = polled();

    site_.Control(0, "reg 1 0 const 80\nreg 2 0 const 20\n");
    ASSERT_TRUE(WaitUntil(
        *daemon, [&] { return RowsOf(591) == std::make_pair(1, 1); }, 120s));
    site_.Control(0, "reg 1 0 const 20\nreg 2 0 const 20\n");
    ASSERT_TRUE(WaitUntil(
        *daemon, [&] { return RowsOf(591) == std::make_pair(1, 0); }, 120s));
    // Polls enough to print more than the daemon keeps for its reader
    // (1 MB and the part being written), so lines are dropped.
    ASSERT_TRUE(WaitUntil(
        *daemon, [&] { return polled() >= answers + 100; }, 300s))
        << "the lines stopped polling with the reader stalled";
    const double stalled = Seconds(Clock::now() - full);
    const int polls = polled() - answers;
    const int dropped = DroppedWhenReadAgain(*daemon);
    EXPECT_GT(dropped, 0) << daemon->Output();
    EXPECT_TRUE(daemon->Running());
    Result("output-stalled",
           "reader stalled, its pipe (one page) full: 4 lines, " + std::to_string(polls) + " polls in " +
               std::to_string(stalled) + " s (" + std::to_string(20.0 * polls / stalled) +
               " per 20 s), an alarm raised and ended meanwhile stored; " + std::to_string(dropped) +
               " lines dropped, counted in one line once read again");
}

// Polls per 20 s of two devices on a line: without a fault, then with the
// reader of the output stalled and its pipe full.
TEST_F(FaultRun, DISABLED_PollsPerTwentySecondsWithTheReaderStalled) {
    site_.AddLine(0, {"reg 1 0 const 20", "reg 2 0 const 20"});
    site_.WriteBoard();
    site_.Device(593, 1, R"({"addr":1})");
    site_.Device(594, 1, R"({"addr":2})");
    auto daemon = StartDaemon({"--log_database"});
    ASSERT_TRUE(WaitForCount(*daemon, ReportOf(594), 2, 120s)) << daemon->Output();
    const auto polls_in_20s = [&] {
        const int from = site_.Answers(0);
        WaitUntil(
            *daemon, [] { return false; }, 20s);
        return site_.Answers(0) - from;
    };
    const int before = polls_in_20s();
    StallUntilFull(*daemon);
    const int stalled = HasFatalFailure() ? 0 : polls_in_20s();
    EXPECT_GE(stalled, before / 2);
    // Too few lines to outgrow what the daemon keeps for its reader: the
    // suite's run counts dropped lines.
    Result("output-stalled-20s", "polls per 20 s: " + std::to_string(before) + " with the reader reading, " +
                                     std::to_string(stalled) + " with it stalled (pipe full)");
}

// Three devices on three lines cross their threshold together while the
// front end answers each notification after 6 s (it forwards the alarm
// upstream): the three notifications arrive together and each is answered.
TEST_F(FaultRun, DISABLED_NotificationsToAFrontEndThatAnswersAfterSixSeconds) {
    trq::test::HttpListener front_end;
    front_end.Delay(6s);
    for (int port = 0; port < 3; ++port) site_.AddLine(port, {"reg 1 0 const 20"});
    site_.WriteBoard();
    for (int port = 0; port < 3; ++port)
        site_.Device(601 + port, port + 1, R"({"addr":1})", trq::test::kRegisterAbove50);
    auto daemon = StartDaemon({}, "127.0.0.99", front_end.port());
    for (unsigned id = 601; id <= 603; ++id) ASSERT_TRUE(WaitForCount(*daemon, ReportOf(id), 2, 120s));
    for (int port = 0; port < 3; ++port) site_.Control(port, "reg 1 0 const 80\n");
    ASSERT_TRUE(front_end.WaitForRequests(3, 120s)) << daemon->Output();
    // Each answered or given up by now.
    WaitUntil(
        *daemon, [] { return false; }, 40s);
    const auto requests = front_end.Requests();
    std::string arrivals;
    int answered = 0;
    for (const auto& r : requests) {
        arrivals +=
            (arrivals.empty() ? "+" : ", +") + std::to_string(Seconds(r.arrived - requests[0].arrived));
        answered += r.answered;
    }
    EXPECT_EQ(answered, 3);
    EXPECT_LT(Seconds(requests.back().arrived - requests.front().arrived), 6.0);
    Result("notify-slow", "three alarms stored together, the front end answering each after 6 s: " +
                              std::to_string(answered) + " of " + std::to_string(requests.size()) +
                              " notifications answered, arrived at " + arrivals + " s");
}

// SIGTERM while eight lines of three devices report: the lines printed just
// before it are written before the daemon ends, and it ends by the signal
// as before; counted: the lines that arrived after the signal was sent, and
// per device the readings the simulators answered against the readings'
// lines written.
TEST_F(FaultRun, DISABLED_StopWritesTheLinesPrintedJustBeforeIt) {
    const int kLines = 8;
    for (int port = 0; port < kLines; ++port) {
        site_.AddLine(port, {"reg 1 0 const 20", "reg 2 0 const 20", "reg 3 0 const 20"});
    }
    site_.WriteBoard();
    for (int port = 0; port < kLines; ++port)
        for (int addr = 1; addr <= 3; ++addr)
            site_.Device(700 + 10 * port + addr, port + 1, "{\"addr\":" + std::to_string(addr) + "}");
    auto daemon = StartDaemon();
    ASSERT_TRUE(WaitForCount(*daemon, ReportOf(700 + 10 * (kLines - 1) + 3), 3, 120s)) << daemon->Output();
    // Right after a reading's answer, so its line and others wait to be written.
    const int answers = site_.Answers(0);
    ASSERT_TRUE(WaitUntil(
        *daemon, [&] { return site_.Answers(0) > answers; }, 60s));
    std::string before = daemon->Output();
    for (std::string more = daemon->Output(); more.size() > before.size(); more = daemon->Output())
        before = more;
    ::kill(daemon->pid(), SIGTERM);
    const auto r = daemon->Wait(60s);
    int answered = 0;
    for (int port = 0; port < kLines; ++port) answered += site_.Answers(port);
    const int after =
        static_cast<int>(std::count(r.out.begin() + static_cast<long>(before.size()), r.out.end(), '\n'));
    const int reports = Occurrences(r.out, kReport);
    EXPECT_EQ(r.signal, SIGTERM);
    Result("stop", "SIGTERM while 24 devices on 8 lines report: " + std::to_string(after) +
                       " lines arrived after the signal was sent; " + std::to_string(answered) +
                       " readings answered, " + std::to_string(reports) + " readings' lines written (" +
                       std::to_string(answered - reports) +
                       " missing, those still in flight among them); ended by signal " + std::to_string(r.signal));
}

// Three devices go into alarm while another process holds the main file in
// an exclusive transaction for longer than the whole retry series; later
// they leave the alarm under the same lock. Every alarm is stored once and
// ended once.
TEST_F(FaultRun, DISABLED_DatabaseLockedLongerThanTheRetrySeries) {
    const unsigned ids[] = {521, 522, 523};
    site_.AddLine(0, {"reg 1 0 const 20", "reg 2 0 const 20", "reg 3 0 const 20"});
    site_.WriteBoard();
    for (unsigned i = 0; i < 3; ++i)
        site_.Device(
            ids[i], 1, "{\"addr\":" + std::to_string(i + 1) + "}",
            R"({"reg0":[{"type":"upper","level":2,"value":50,"msg":"高","signal_id":"0101001","timeout":0}]})");
    auto daemon = StartDaemon({"--log_database"});
    ASSERT_TRUE(WaitForCount(*daemon, ReportOf(523), 2)) << daemon->Output();

    // Holds the lock until each device's call has run out of tries and its
    // write is kept for later, which takes a whole series.
    auto locked_phase = [&](const std::string& script, const std::string& trace) {
        sqlite3* locker = nullptr;
        EXPECT_EQ(sqlite3_open(site_.file("TRQDevice.db").c_str(), &locker), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(locker, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
        const auto start = Clock::now();
        std::map<unsigned, int> before;  // counted before the change: each device keeps its write once
        for (unsigned id : ids)
            before[id] = Occurrences(daemon->Output(), trace + std::to_string(id) + " level:2");
        site_.Control(0, script);
        for (unsigned id : ids) {
            const std::string line = trace + std::to_string(id) + " level:2";
            EXPECT_TRUE(WaitForCount(*daemon, line, before[id] + 1, 600s)) << line;
        }
        const double held = Seconds(Clock::now() - start);
        sqlite3_exec(locker, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(locker);
        return held;
    };
    // Each device has one row, open or not as asked.
    auto each_has = [&](int open) {
        return WaitUntil(
            *daemon,
            [&] {
                return std::all_of(std::begin(ids), std::end(ids),
                                   [&](unsigned id) { return RowsOf(id) == std::make_pair(1, open); });
            },
            300s);
    };
    const double held_raise = locked_phase("reg 1 0 const 80\nreg 2 0 const 80\nreg 3 0 const 80\n",
                                           "alarm raise kept until the database takes it: ");
    ASSERT_TRUE(each_has(1)) << daemon->Output();
    const double held_end = locked_phase("reg 1 0 const 20\nreg 2 0 const 20\nreg 3 0 const 20\n",
                                         "alarm end kept until the database takes it: ");
    ASSERT_TRUE(each_has(0)) << daemon->Output();
    ASSERT_TRUE(WaitForCount(*daemon, ReportOf(523), Occurrences(daemon->Output(), ReportOf(523)) + 3));
    EXPECT_EQ(site_.Alerts().size(), 3u);
    Result("database", "lock held " + std::to_string(held_raise) + " s while raising, " +
                           std::to_string(held_end) + " s while ending; " +
                           std::to_string(site_.Alerts().size()) + " rows for 3 alarms, all ended once");
}

// Ramping registers raise and end alarms all the time; the daemon is killed
// with SIGKILL in the middle of that, again and again. The main file stays
// sound and no alarm is ever open twice.
TEST_F(FaultRun, DISABLED_KilledWhileAlarmsAreWritten) {
    std::string rules = "{";
    std::vector<std::string> script;
    for (int reg = 0; reg < 4; ++reg) {
        rules += std::string(reg ? "," : "") + "\"reg" + std::to_string(reg) +
                 "\":[{\"type\":\"upper\",\"level\":1,\"value\":50,\"msg\":\"高\",\"signal_id\":\"010" +
                 std::to_string(reg + 1) + "001\",\"timeout\":0}]";
        for (int addr = 1; addr <= 5; ++addr)
            script.push_back("reg " + std::to_string(addr) + " " + std::to_string(reg) + " ramp 0 100 " +
                             std::to_string(1500 + 700 * reg + 300 * addr));
    }
    rules += "}";
    for (int port = 0; port < 2; ++port) site_.AddLine(port, script);
    site_.WriteBoard();
    for (int port = 1; port <= 2; ++port)
        for (int addr = 1; addr <= 5; ++addr)
            site_.Device(540 + 10 * port + addr, port,
                         "{\"addr\":" + std::to_string(addr) + ",\"reg_count\":4}", rules);

    std::mt19937 random(20);
    int kills = 0, rows_at_kill = 0, mid_transaction = 0;
    for (; kills < 8; ++kills) {
        auto daemon = StartDaemon();
        const int writes = 3 + static_cast<int>(random() % 6);
        ASSERT_TRUE(WaitForCount(*daemon, kAddAlert, writes * 2, 120s)) << daemon->Output();
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 200));
        daemon->Kill();
        // A journal left behind: the kill came in the middle of a transaction.
        mid_transaction += std::filesystem::exists(site_.file("TRQDevice.db-journal"));
        ASSERT_EQ(site_.IntegrityCheck(), "ok") << "after kill " << kills + 1;
        const auto rows = site_.Alerts();
        ASSERT_LE(MostOpenOfOneIdentity(rows), 1) << "after kill " << kills + 1;
        rows_at_kill = static_cast<int>(rows.size());
    }
    auto daemon = StartDaemon();  // one more life: open alarms of before are found, not stored again
    ASSERT_TRUE(WaitForCount(*daemon, kAddAlert, 40, 180s)) << daemon->Output();
    daemon->Kill();
    EXPECT_EQ(site_.IntegrityCheck(), "ok");
    EXPECT_LE(MostOpenOfOneIdentity(site_.Alerts()), 1);
    Result("sigkill", std::to_string(kills) + " kills while writing (" + std::to_string(mid_transaction) +
                          " inside a transaction), " + std::to_string(rows_at_kill) +
                          " alarm rows at the last; integrity ok, no alarm open twice");
}

}  // namespace
