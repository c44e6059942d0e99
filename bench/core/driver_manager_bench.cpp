// Device manager figures:
//  - StartOfflineRun with N serial rows on a real database file (the
//    settings-echo plug-in, the real alarm engine);
//  - the whole daemon from exec to its controller plug-in's start (the line
//    that follows "devices ready") with N rows, and its resident memory then;
//    needs the instance lock: run inside a private mount namespace;
//  - SendParityData calls per second to a pty, with the 50 ms pause before
//    every serial write and without it (the manager's own cost).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "alarm/engine/DatabaseThresholdStore.h"
#include "alarm/engine/ThresholdController.h"
#include "base/Clock.h"
#include "core/DriverManager.h"
#include "core/cache/CacheHelper.h"
#include "db/DatabaseHelper.h"
#include "ports/DevManager.h"
#include "tests/core/DriverManagerPeer.h"
#include "tests/ports/PortFakes.h"
#include "tests/support/DaemonSite.h"
#include "tests/support/ProcessRunner.h"
#include "tests/support/PtyPair.h"

namespace {

namespace fs = std::filesystem;

// A site with n serial rows of the echo plug-in on network ports.
std::unique_ptr<trq::test::DaemonSite> MakeSite(int n) {
    auto site = std::make_unique<trq::test::DaemonSite>();
    fs::create_directories(site->file("SPPlugins"));
    fs::create_directories(site->file("3rdController"));
    fs::copy_file(TEST_PLUGIN_DIR "/plugin_settings_echo.so", site->file("SPPlugins/echo.so"));
    fs::copy_file(TEST_PLUGIN_DIR "/plugin_io_controller.so", site->file("3rdController/ctl.so"));
    // All rows go in as one transaction, so SQLite commits once rather than once per row. With n =
    // 0 the script is just BEGIN and COMMIT and the table stays empty, which BM_SendParityData
    // relies on.
    std::string sql = "BEGIN;";
    for (int i = 1; i <= n; ++i) {
        // Ports cycle through 10001 to 10016 (i = 1 gives 10002, i = 16 gives 10001) and addresses
        // through 1 to 250 (i = 249 gives 250, i = 250 gives 1). So 500 rows share 16 ports, while
        // data_id stays unique.
        sql +=
            "INSERT INTO device (data_id, dev_type, port, device_name, model, device_id, extra_para, "
            "threshold_setting) VALUES (" +
            std::to_string(i) + ", 2, " + std::to_string(10001 + i % 16) +
            ", 'd', 'echo-sp', 'd', '{\"addr\":" + std::to_string(i % 250 + 1) +
            "}', '{\"temp\":[{\"type\":\"upper\",\"level\":2,\"value\":30,\"signal_id\":\"0418001\"}]}');";
    }
    site->Sql(sql + "COMMIT;");
    return site;
}

void BM_StartOfflineRun(benchmark::State& state) {
    auto site = MakeSite(static_cast<int>(state.range(0)));
    const fs::path old = fs::current_path();
    // The manager's environment names no plug-in folder, so the site becomes the working directory
    // before the run. The old directory is put back at the end, because it belongs to the whole
    // process.
    fs::current_path(site->path());
    std::streambuf* out = std::cout.rdbuf();
    std::ofstream null("/dev/null");
    DatabaseHelper db(site->file("TRQDevice.db"), site->file("TRQDevice_history.db"));
    CacheHelper cache({"none", "127.0.0.1"});
    for (auto _ : state) {
        state.PauseTiming();
        // Locals die in reverse order of declaration, so naming controller first makes it go last.
        boost::asio::io_context controller, sample, work;  // controller outlives the others
        ThresholdController engine(sample, std::make_shared<DatabaseThresholdStore>(db), &db);
        DriverManager::Env env;
        env.db = &db;
        env.engine = &engine;
        env.cache = &cache;
        auto manager = std::make_shared<DriverManager>(sample, work, controller, env);
        // Swapped while the clock is paused; the manager's own printing still counts, but goes to
        // /dev/null. The old buffer must be back before null is destroyed, or std::cout would
        // point at a dead one.
        std::cout.rdbuf(null.rdbuf());
        state.ResumeTiming();
        manager->StartOfflineRun();
        state.PauseTiming();
        std::cout.rdbuf(out);
        // The manager is stopped and released while the engine, database and cache it holds raw
        // pointers to still exist.
        manager->Stop();
        manager.reset();
        sample.stop();
        work.stop();
        state.ResumeTiming();
    }
    fs::current_path(old);
}
BENCHMARK(BM_StartOfflineRun)->Arg(500)->Unit(benchmark::kMillisecond)->Iterations(5);

// Reads the resident size in kB from the process's status file, or gives -1 if there is no such
// line. substr(6) drops "VmRSS:", and stol skips the blanks and stops at the unit, so "VmRSS:
// 5120 kB" gives 5120.
long RssKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

void BM_DaemonStartupToDevicesReady(benchmark::State& state) {
    auto site = MakeSite(static_cast<int>(state.range(0)));
    long rss = 0;
    for (auto _ : state) {
        trq::test::ChildProcess daemon(TRQDEVICE_BINARY, trq::test::TestDaemonArgs({"--controller", "ctl"}),
                                       site->path());
        if (!daemon.WaitForOutput("controller io:1")) {
            state.SkipWithError("daemon did not come up (run inside a private mount namespace)");
            break;
        }
        state.PauseTiming();
        // Must be read while the child is alive, since its /proc entry goes with it. Each
        // iteration overwrites the value, so the counter shows the last run.
        rss = RssKb(daemon.pid());
        state.ResumeTiming();
    }
    state.counters["rss_kb"] = static_cast<double>(rss);
}
BENCHMARK(BM_DaemonStartupToDevicesReady)->Arg(200)->Arg(500)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SendParityData(benchmark::State& state) {
    const bool pauses = state.range(0) != 0;
    auto site = MakeSite(0);
    site->Sql(
        "INSERT INTO device (data_id, dev_type, port, device_name, model, device_id, extra_para, "
        "threshold_setting) VALUES (1, 2, 1, 'd', 'none', 'd', '', '');");
    // The replacement sleep hook returns at once, which removes the pause before each write. The
    // hooks outlive this function, so they are reset at the end, or later benchmarks would run
    // without pauses too.
    if (!pauses) trq::SetTimeHooks({nullptr, [](std::chrono::microseconds) {}});
    trq::test::PtyPair pty;
    trq::test::FakeBoard board;
    board.SetNode(0, pty.slavePath());
    boost::asio::io_context controller, sample, work;  // controller outlives the others
    DevManager::Env penv;
    penv.board = &board;
    penv.set_cache_text = [](const std::string&, const std::string&, unsigned) {};
    DevManager ports(sample, penv);
    ports.OpenSP(0, 9600, 8, 1);
    DatabaseHelper db(site->file("TRQDevice.db"), site->file("TRQDevice_history.db"));
    CacheHelper cache({"memcached", "127.0.0.1"});  // the daemon's by default
    DriverManager::Env env;
    env.db = &db;
    env.cache = &cache;
    env.ports = &ports;
    auto manager = std::make_shared<DriverManager>(sample, work, controller, env);
    // Enters the single row directly instead of through StartOfflineRun. front() needs a non-empty
    // result, which the insert above provides.
    trq::test::DriverManagerPeer(*manager).EnterRow(db.GetAllObjects<device>(0, -1).front());
    std::atomic<bool> stop{false};
    // Empties the master side, since a pty's buffer is finite and writes to the slave would stall
    // once it filled. The 10 ms poll limit lets the loop notice stop even when no data comes.
    std::thread drain([&] {
        char buf[4096];
        while (!stop) {
            pollfd p{pty.masterFd(), POLLIN, 0};
            if (poll(&p, 1, 10) > 0 && read(pty.masterFd(), buf, sizeof buf) < 0) break;
        }
    });
    const unsigned char request[8] = {1, 3, 0, 0, 0, 10, 0xC5, 0xCD};
    std::streambuf* out = std::cout.rdbuf();
    std::ofstream null("/dev/null");
    std::cout.rdbuf(null.rdbuf());
    for (auto _ : state)
        benchmark::DoNotOptimize(manager->SendParityData(1, request, sizeof request, ParityNone));
    std::cout.rdbuf(out);
    state.SetItemsProcessed(state.iterations());
    // The thread uses stop and pty by reference, so it is joined before either is destroyed.
    stop = true;
    drain.join();
    trq::SetTimeHooks({});
}
// A fixed 40 iterations at 50 ms of pause each already take 2 s. Real time is used because
// sleeping costs no CPU time.
BENCHMARK(BM_SendParityData)->Arg(1)->Iterations(40)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SendParityData)->Arg(0)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

// Stands outside the unnamed namespace because it defines main.
BENCHMARK_MAIN();
