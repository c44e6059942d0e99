// Figures of the device manager's report side (run by bench-routing.sh,
// which starts the cache servers and prints the outside references):
//  - one ProcessDiAi pass with 12 DI and 8 AI devices of the test plug-ins
//    on a real memcached, as a share of diai_interval (1 s by default);
//  - reports per second through SendSP with memcached and with redis, next
//    to the bare SetCacheValue rate of the same server (one report is one
//    such write, plus the comm_fail check of its device row);
//  - the chain period of N simmodbus devices on the pty of trq-serial-sim,
//    from the first device's report to the last one's, against the pauses
//    the poll chain must make: 500 ms after each round, and the serial
//    port's 50 ms before each write and 200 ms after each received chunk;
//    beside it one bare request and answer on the simulator's pty.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <thread>

#include "alarm/engine/DatabaseThresholdStore.h"
#include "alarm/engine/ThresholdController.h"
#include "base/Clock.h"
#include "core/ChunkRouter.h"
#include "core/DriverManager.h"
#include "core/TRQ3rdController.h"
#include "core/cache/CacheHelper.h"
#include "db/AlertSink.h"
#include "db/DatabaseHelper.h"
#include "ports/DevManager.h"
#include "tests/core/ManagerDrain.h"
#include "tests/ports/PortFakes.h"
#include "tests/support/DaemonSite.h"
#include "tests/tools/SimLine.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Standard output goes nowhere while it lives (the manager prints per device).
class Quiet {
  public:
    Quiet() : old_(std::cout.rdbuf(null_.rdbuf())) {}
    ~Quiet() { std::cout.rdbuf(old_); }

  private:
    std::ofstream null_{"/dev/null"};
    std::streambuf* old_;
};

// A site with the given rows and plug-ins, and a manager built over it on
// a real database, the real alarm engine and the given cache.
class Site {
  public:
    Site(const std::string& rows_sql, const std::vector<std::pair<std::string, std::string>>& plugins,
         const CacheHelper::Config& cache)
        : old_cwd_(fs::current_path()) {
        for (const char* folder : {"DIPlugins", "AIPlugins", "SPPlugins", "SocketPlugins"})
            fs::create_directories(site_.file(folder));
        for (const auto& [plugin, to] : plugins) {
            fs::create_directories(site_.file(fs::path(to).parent_path().string()));
            fs::copy_file(std::string(TEST_PLUGIN_DIR) + "/" + plugin + ".so", site_.file(to));
        }
        site_.Sql("BEGIN;" + rows_sql + "COMMIT;");
        fs::current_path(site_.path());
        db_ =
            std::make_unique<DatabaseHelper>(site_.file("TRQDevice.db"), site_.file("TRQDevice_history.db"));
        engine_ =
            std::make_unique<ThresholdController>(sample, std::make_shared<DatabaseThresholdStore>(*db_), db_.get());
        cache_ = std::make_unique<CacheHelper>(cache);
    }
    // Lets every handler that holds the manager go before the engine.
    ~Site() {
        if (manager) trq::test::DrainManager(*manager, work, sample);
        manager.reset();
        engine_.reset();
        fs::current_path(old_cwd_);
    }
    void Make(DevManager* ports = nullptr) {
        DriverManager::Env env;
        env.db = db_.get();
        env.engine = engine_.get();
        env.cache = cache_.get();
        env.ports = ports;
        env.settings = settings;
        manager = std::make_shared<DriverManager>(sample, work, controller, env);
        engine_->SetAlertSink(std::make_shared<DatabaseAlertSink>(*db_));
        Quiet quiet;
        manager->StartOfflineRun();
    }
    CacheHelper& cache() { return *cache_; }

    boost::asio::io_context controller, sample, work;  // controller outlives the others
    trq::CoreSettings settings;  // what Make hands the manager
    std::shared_ptr<DriverManager> manager;

  private:
    trq::test::DaemonSite site_;
    fs::path old_cwd_;
    std::unique_ptr<DatabaseHelper> db_;
    std::unique_ptr<ThresholdController> engine_;
    std::unique_ptr<CacheHelper> cache_;
};

std::string RowSql(unsigned id, int dev_type, int port, const std::string& model, const std::string& extra) {
    return "INSERT INTO device (data_id, dev_type, port, device_name, model, device_id, extra_para, "
           "threshold_setting) VALUES (" +
           std::to_string(id) + ", " + std::to_string(dev_type) + ", " + std::to_string(port) + ", 'd', '" +
           model + "', 'd', '" + extra + "', '');";
}

void BM_ProcessDiAi(benchmark::State& state) {
    const std::string ip = Env("BENCH_MEMCACHED_IP");
    if (ip.empty()) return state.SkipWithError("BENCH_MEMCACHED_IP not set");
    std::string rows;
    for (int c = 1; c <= 12; ++c) rows += RowSql(9000 + c, 0, c, "test-di", "");
    for (int c = 1; c <= 8; ++c) rows += RowSql(9100 + c, 1, c, "test-ai", "");
    Site site(rows, {{"plugin_di", "DIPlugins/di.so"}, {"plugin_ai", "AIPlugins/ai.so"}}, {"memcached", ip});
    site.Make();
    const char di[12] = {'1', '0', '1', '1', '1', '1', '1', '1', '1', '1', '1', '1'};
    const unsigned short ai[8] = {5000, 2000, 0, 0, 0, 0, 0, 10000};
    Quiet quiet;
    for (auto _ : state) benchmark::DoNotOptimize(site.manager->ProcessDiAi(di, 12, ai, 8));
    state.counters["devices"] = 20;
    state.counters["diai_interval_ms"] = 1000;
}
BENCHMARK(BM_ProcessDiAi)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// 64-byte reports of one device with a row, through the whole report path
// but the central server (no session).
void BM_SendSP(benchmark::State& state, const char* driver, const char* ip_env) {
    const std::string ip = Env(ip_env);
    if (ip.empty()) return state.SkipWithError("cache server address not set");
    Site site(RowSql(1, 2, 10001, "echo-sp", ""), {{"plugin_settings_echo", "SPPlugins/echo.so"}},
              {driver, ip});
    site.Make();
    std::vector<unsigned char> report(64, 0x42);
    Quiet quiet;
    for (auto _ : state)
        site.manager->SendSP(1, 6000, report.data(), static_cast<unsigned>(report.size()), false);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_SendSP, memcached, "memcached", "BENCH_MEMCACHED_IP")->MinTime(2.0)->UseRealTime();
BENCHMARK_CAPTURE(BM_SendSP, redis, "redis", "BENCH_REDIS_IP")->MinTime(2.0)->UseRealTime();

// The reference: the bare cache write that a report makes.
void BM_SetCacheValue(benchmark::State& state, const char* driver, const char* ip_env) {
    const std::string ip = Env(ip_env);
    if (ip.empty()) return state.SkipWithError("cache server address not set");
    CacheHelper cache({driver, ip});
    std::vector<char> report(64, 0x42);
    for (auto _ : state) cache.SetCacheValue("1", report.data(), static_cast<unsigned>(report.size()), 0);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_SetCacheValue, memcached, "memcached", "BENCH_MEMCACHED_IP")
    ->MinTime(2.0)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_SetCacheValue, redis, "redis", "BENCH_REDIS_IP")->MinTime(2.0)->UseRealTime();

// When each device report reached the controller plug-in.
class ReportClock : public TRQ3rdController {
  public:
    int OnDeviceData(unsigned data_id, int kind, int, const void*, int) override {
        if (kind != 2) return 1;
        std::lock_guard<std::mutex> lk(mutex_);
        seen_.push_back({data_id, trq::MonotonicNow()});
        cv_.notify_all();
        return 1;
    }
    int DeviceIoControl(int64_t, int, const std::string&) override { return 0; }
    void Start() override {}
    // The time of the first report of data_id after `after`.
    std::optional<trq::MonoClock::time_point> Next(unsigned data_id, trq::MonoClock::time_point after) {
        std::unique_lock<std::mutex> lk(mutex_);
        std::optional<trq::MonoClock::time_point> found;
        cv_.wait_for(lk, 30s, [&] {
            for (const auto& [id, t] : seen_)
                if (id == data_id && t > after) return (found = t).has_value();
            return false;
        });
        return found;
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::pair<unsigned, trq::MonoClock::time_point>> seen_;
};

// Arguments: N, and whether the pauses are made (without them the period is
// the manager's, the port layer's and the simulator's own work).
void BM_ChainPeriod(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const bool pauses = state.range(1) != 0;
    std::string rows;
    std::vector<std::string> args;
    for (int a = 1; a <= n; ++a) {
        rows += RowSql(static_cast<unsigned>(a), 2, 1, "simmodbus", "{\"addr\":" + std::to_string(a) + "}");
        args.insert(args.end(), {"-e", "reg " + std::to_string(a) + " 0 const " + std::to_string(a)});
    }
    Site site(rows, {{"plugin_simmodbus", "SPPlugins/simmodbus.so"}}, {"none", "127.0.0.1"});
    if (!pauses) trq::SetTimeHooks({nullptr, [](std::chrono::microseconds) {}});
    site.settings.refresh_interval = 10;  // no refresh tick inside a measured chain (see the report)
    const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    trq::test::SimLine sim(args, null_fd);
    trq::test::FakeBoard board;
    board.SetNode(0, sim.served_path());
    DevManager::Env penv;
    penv.board = &board;
    penv.set_cache_text = [](const std::string&, const std::string&, unsigned) {};
    DevManager ports(site.sample, penv);
    site.Make(&ports);
    ports.SetDataSink(site.manager->PortSink());
    ReportClock clock;
    site.manager->SetController(&clock);
    site.controller.restart();
    std::vector<std::thread> threads;
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards;
    {
        Quiet quiet;
        for (auto* loop : {&site.sample, &site.sample, &site.sample, &site.work, &site.controller}) {
            guards.push_back(boost::asio::make_work_guard(*loop));
            threads.emplace_back([loop] { loop->run(); });
        }
        auto after = trq::MonotonicNow();
        for (auto _ : state) {
            auto first = clock.Next(1, after);
            auto last = first ? clock.Next(static_cast<unsigned>(n), *first) : std::nullopt;
            if (!last) {
                state.SkipWithError("the chain did not complete");
                break;
            }
            state.SetIterationTime(std::chrono::duration<double>(*last - *first).count());
            after = *last;
        }
        site.manager->Stop();
        guards.clear();
        for (auto* loop : {&site.sample, &site.work, &site.controller}) loop->stop();
        for (auto& t : threads) t.join();
        site.manager->SetController(nullptr);
    }
    ports.SetDataSink(nullptr);
    close(null_fd);
    trq::SetTimeHooks({});
    state.counters["exchanges"] = n - 1;
    state.counters["round_pauses_ms"] = pauses ? 500.0 * (n - 1) : 0;
    state.counters["serial_pauses_ms"] = pauses ? 250.0 * (n - 1) : 0;
}
BENCHMARK(BM_ChainPeriod)
    ->Args({3, 1})
    ->Args({10, 1})
    ->Args({10, 0})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

// The reference for one exchange: a read request of two registers written
// to the simulator's pty and its 9-byte answer read back, with nothing else.
void BM_SimExchange(benchmark::State& state) {
    trq::test::SimLine sim({"-e", "reg 1 0 const 1"});
    std::vector<std::uint8_t> request = {1, 0x03, 0, 0, 0, 2};
    const std::uint16_t crc = ChunkRouter::ModbusCrc16(request.data(), static_cast<int>(request.size()));
    request.push_back(static_cast<std::uint8_t>(crc >> 8));
    request.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    for (auto _ : state) {
        sim.Write(request);
        if (sim.Read(9).size() != 9) return state.SkipWithError("no answer");
    }
}
BENCHMARK(BM_SimExchange)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
