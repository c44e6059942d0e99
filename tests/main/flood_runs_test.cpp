// The whole daemon under a flood of connections with the common limit of
// 1024 descriptors: 1100 connections held open against the live view, the
// B interface and the RPC service. The listeners' caps keep the daemon's
// descriptors within the limit, so the RPC still answers, device values
// still reach the cache, and an alarm that starts and ends meanwhile is
// stored. And the daemon out of descriptors: the RPC's failed accepts are
// counted, not printed ten times a second.
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "core/cache/CacheHelper.h"
#include "tests/rpc/RpcTestServer.h"
#include "tests/support/DescriptorStarvation.h"
#include "tests/support/FaultSite.h"
#include "tests/support/NotifySocket.h"
#include "tests/support/Servers.h"

namespace {

using namespace std::chrono_literals;
using trq::test::ChildProcess;
using trq::test::FaultSite;
using trq::test::Occurrences;
using trq::test::WaitForCount;
using trq::test::WaitUntil;
using Clock = std::chrono::steady_clock;

constexpr unsigned short kWsPort = 18081;
constexpr unsigned short kBPort = 18082;
constexpr unsigned short kRpcPort = 18083;

int Entries(const std::string& dir) {
    int n = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// The "Max open files" line of a process's limits.
std::string OpenFilesLimit(pid_t pid) {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(limits, line);)
        if (line.rfind("Max open files", 0) == 0) return line;
    return "";
}

// A connected loopback client, or -1.
int Connect(unsigned short port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
}

bool RpcAnswers() {
    try {
        trq::test::RpcClient c(kRpcPort);
        return c.api->RefreshVDevice(7) == 0;
    } catch (const apache::thrift::TException&) {
        return false;
    }
}

TEST(FloodRun, ConnectionsBeyondTheDescriptorLimitLeaveTheRpcAndTheAlarmsWorking) {
    // This process holds the flood: it needs more than the daemon may have.
    rlimit own{};
    getrlimit(RLIMIT_NOFILE, &own);
    own.rlim_cur = own.rlim_max;
    setrlimit(RLIMIT_NOFILE, &own);
    if (own.rlim_cur < 2000) GTEST_SKIP() << "the test process may open only " << own.rlim_cur << " files";

    const std::string cache_ip = "127.0.0.44";
    trq::test::CacheServer cache_server(trq::test::CacheServer::Kind::kMemcached, cache_ip);
    cache_server.Start();
    FaultSite site(SERIAL_SIM_BINARY, SIMMODBUS_PLUGIN);
    site.AddLine(0, {"reg 1 0 const 20"});
    site.WriteBoard();
    site.Device(
        601, 1, R"({"addr":1})",
        R"({"reg0":[{"type":"upper","level":2,"value":50,"msg":"高","signal_id":"0101001","timeout":0}]})");
    std::vector<std::string> args = {TRQDEVICE_BINARY};
    for (const auto& a :
         trq::test::TestDaemonArgs({"--refresh_interval", "1", "--web_port", "1", "--ws_port",
                                    std::to_string(kWsPort), "--b_mode_port", std::to_string(kBPort),
                                    "--thrift_port", std::to_string(kRpcPort), "--thrift_idle_timeout", "5"},
                                   cache_ip))
        args.push_back(a);
    // A hard limit of 1024 and a lower soft one: start-up raises the soft one.
    ChildProcess daemon(
        "/bin/sh",
        [&] {
            std::vector<std::string> sh = {"-c", "ulimit -Sn 256 && ulimit -Hn 1024 && exec \"$0\" \"$@\""};
            sh.insert(sh.end(), args.begin(), args.end());
            return sh;
        }(),
        site.path());
    const std::string report = "DriverManager::SendSP send to cache server 601 len:";
    ASSERT_TRUE(WaitForCount(daemon, report, 1)) << daemon.Output();
    const std::string limit = OpenFilesLimit(daemon.pid());
    EXPECT_NE(limit.find(" 1024 "), std::string::npos) << limit;
    EXPECT_EQ(limit.find(" 256 "), std::string::npos) << limit;
    const int fds_before = Entries("/proc/" + std::to_string(daemon.pid()) + "/fd");

    std::vector<int> flood;
    const auto started = Clock::now();
    for (const auto& [port, count] : {std::pair{kWsPort, 700}, {kBPort, 200}, {kRpcPort, 200}}) {
        for (int i = 0; i < count; ++i) {
            const int fd = Connect(port);
            ASSERT_GE(fd, 0) << "connection " << flood.size() << " to " << port;
            flood.push_back(fd);
            if (i % 100 == 0) daemon.Output();  // keeps its output pipe drained
        }
    }
    int most_fds = 0, most_threads = 0;
    const auto sample = [&] {
        most_fds = std::max(most_fds, Entries("/proc/" + std::to_string(daemon.pid()) + "/fd"));
        most_threads = std::max(most_threads, Entries("/proc/" + std::to_string(daemon.pid()) + "/task"));
    };
    // A client with a call is served at once: the idle ones reach the
    // server later (it accepts a connection once it has sent something).
    ASSERT_TRUE(WaitUntil(daemon, [&] { return sample(), RpcAnswers(); })) << daemon.Output();
    const double first_answer = std::chrono::duration<double>(Clock::now() - started).count();
    // Once the idle ones hold every place, the next client is served when
    // the idle time-out has closed them.
    const std::string rpc_refused = "thrift server refused 127.0.0.1: 64 clients already\n";
    ASSERT_TRUE(WaitUntil(daemon, [&] {
        return sample(), Occurrences(daemon.Output(), rpc_refused) >= 200 - 64;
    })) << daemon.Output();
    const auto full = Clock::now();
    ASSERT_TRUE(WaitUntil(daemon, [&] { return sample(), RpcAnswers(); })) << daemon.Output();
    const double again = std::chrono::duration<double>(Clock::now() - full).count();

    // A report written to the cache while the flood is held.
    CacheHelper cache({"memcached", cache_ip});
    ASSERT_TRUE(cache.SetCacheText("601", "stale", 0));
    std::string value;
    ASSERT_TRUE(WaitUntil(daemon, [&] {
        return sample(), cache.GetCacheValue("601", value) && value != "stale";
    })) << daemon.Output();

    site.Control(0, "reg 1 0 const 80\n");
    ASSERT_TRUE(WaitUntil(daemon, [&] {
        sample();
        return site.Alerts().size() == 1;
    })) << daemon.Output();
    site.Control(0, "reg 1 0 const 20\n");
    ASSERT_TRUE(WaitUntil(daemon, [&] {
        sample();
        const auto rows = site.Alerts();
        return rows.size() == 1 && rows[0].end_status != 0;
    })) << daemon.Output();
    sample();
    const std::string out = daemon.Output();
    const auto r = daemon.Kill();
    for (int fd : flood) close(fd);

    EXPECT_EQ(r.err.find("unable to open database file"), std::string::npos) << r.err;
    EXPECT_EQ(out.find("unable to open database file"), std::string::npos);
    EXPECT_GE(Occurrences(out, "ws_listener refused 127.0.0.1: 64 clients already\n"), 700 - 64);
    EXPECT_GE(Occurrences(out, "B interface refused 127.0.0.1: 32 connections already\n"), 200 - 32);
    EXPECT_LT(most_fds, 1024);
    EXPECT_LT(most_threads, 200);
    trq::test::Result(
        "flood",
        std::to_string(flood.size()) + " connections held under a limit of 1024: daemon descriptors " +
            std::to_string(fds_before) + " before, at most " + std::to_string(most_fds) +
            " during; threads at most " + std::to_string(most_threads) + "; RPC answered " +
            std::to_string(first_answer) + " s after the flood began, and again " + std::to_string(again) +
            " s after idle clients filled its cap; reports reach the cache; alarm raised and ended, stored "
            "once");
}

// The descriptor numbers a process holds, in ascending order.
std::vector<int> DescriptorNumbers(pid_t pid) {
    std::vector<int> fds;
    if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') fds.push_back(std::atoi(e->d_name));
        closedir(d);
    }
    std::sort(fds.begin(), fds.end());
    return fds;
}

// The RPC service out of descriptors for several seconds: each failed accept
// is tried again after 100 ms, but its line comes once, then once with a
// count when each few seconds have passed and when accepting works again.
TEST(FloodRun, RpcAcceptFailuresAtTheDescriptorLimitAreCountedNotRepeated) {
    if (!trq::test::kStarvationRuns) GTEST_SKIP() << trq::test::kNoStarvationUnderSanitizers;
    trq::test::DaemonSite site;
    const trq::test::NotifySocket manager(site.file("notify"));
    ChildProcess daemon(TRQDEVICE_BINARY,
                        trq::test::TestDaemonArgs({"--ws_port", std::to_string(kWsPort), "--thrift_port",
                                                   std::to_string(kRpcPort)}),
                        site.path());
    // The RPC serves before start-up has ended; a start-up step that finds
    // no descriptor ends the daemon, so the starving waits for its end.
    ASSERT_TRUE(manager.WaitReady()) << daemon.Output() << daemon.Errors();
    ASSERT_TRUE(WaitUntil(daemon, RpcAnswers)) << daemon.Output();

    // The limit leaves the daemon only the numbers it does not use below its
    // highest one; held clients take those, and one more waits to be accepted.
    const pid_t pid = daemon.pid();
    rlimit normal{};
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &normal), 0);
    const std::vector<int> fds = DescriptorNumbers(pid);
    ASSERT_FALSE(fds.empty());
    const rlimit starved{static_cast<rlim_t>(fds.back() + 1), normal.rlim_max};
    const int free_numbers = fds.back() + 1 - static_cast<int>(fds.size());
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &starved, nullptr), 0);
    const auto started = Clock::now();
    std::vector<int> clients;
    for (int i = 0; i < free_numbers + 3; ++i) {
        clients.push_back(Connect(kRpcPort));
        ASSERT_GE(clients.back(), 0);
    }
    // Longer than one counting window, at ten accepts a second.
    WaitUntil(daemon, [&] { return Clock::now() - started >= 7s; });
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &normal, nullptr), 0);
    ASSERT_TRUE(WaitUntil(daemon, RpcAnswers)) << (daemon.Running() ? "running" : "ended") << "\n"
                                                << daemon.Output() << daemon.Errors();
    const double span = std::chrono::duration<double>(Clock::now() - started).count();
    const auto r = daemon.Kill();
    for (int fd : clients) close(fd);

    const std::string printed = r.out + r.err;
    const std::string failure = "::accept() : Too many open files";
    const int lines = Occurrences(printed, failure);
    EXPECT_GE(lines, 1) << "the accepts never failed";
    // A first line and a count per 5 s window, a last count when accepts work
    // again, and room for one moment a descriptor came free meanwhile.
    EXPECT_LE(lines, 4 + static_cast<int>(span / 5)) << printed;
    EXPECT_NE(printed.find(failure + " (repeated "), std::string::npos) << printed;
    trq::test::Result("accept-flood", std::to_string(lines) + " accept failure lines in " + std::to_string(span) +
                                          " s out of descriptors");
}

}  // namespace
