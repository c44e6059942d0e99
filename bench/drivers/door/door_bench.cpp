// The door driver downloading 1,000 stored events from the QMB simulator into
// a real database file: the poll-strand time the driver spends beyond the
// protocol's pauses. The pauses themselves are not slept: the line pauses
// (SendDelayData) are counted and shown as "line_pause_s", and the database
// layer's retry pauses (an unknown card's lookup is retried 11 x 0.5 s) are
// counted through the time seam and shown as "db_retry_pause_s"; both are
// per download. "strand_s" is the measured time plus the retry pauses: the
// strand's hold beyond the line pauses.
//
// Args: the percentage of events with an unknown card (0 or 50), and the
// number of distinct unregistered cards they come from (25 swiped again and
// again, or 500: every unknown event a card of its own).
// TRQ_DOOR_BENCH_DIR names the folder for the files (default: a fresh
// temporary folder).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "base/Clock.h"
#include "core/TRQController.h"
#include "db/DatabaseHelper.h"
#include "db/Schema.h"
#include "db/Sqlite.h"
#include "drivers/door/DoorQMB.h"
#include "tests/drivers/door/QmbSimulator.h"

namespace {

constexpr int kEvents = 1000;
constexpr int kUsers = 100;

std::atomic<long long> retry_pause_us{0};

// Runs statements on the file, creating it; a failure ends the program.
void Exec(const std::string& path, const std::string& sql) {
    db::Connection(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, std::string(), 0).Exec(sql);
}

// The site's two files from the schema, with kUsers card holders.
std::string MakeSite() {
    std::string dir;
    if (const char* d = std::getenv("TRQ_DOOR_BENCH_DIR")) {
        dir = d;
    } else {
        char tmpl[] = "/tmp/trq-door-bench-XXXXXX";
        dir = mkdtemp(tmpl);
    }
    for (const char* name : {"/TRQDevice.db", "/TRQDevice_history.db"}) {
        std::filesystem::remove(dir + name);
        Exec(dir + name, db::SchemaSql());
    }
    std::string users = "BEGIN;";
    for (int i = 1; i <= kUsers; ++i)
        users +=
            "INSERT INTO \"user\" VALUES (" + std::to_string(i) + ",'" + qmb::CardText(i) + "','u','U');";
    Exec(dir + "/TRQDevice.db", users + "COMMIT;");
    return dir;
}

// The device manager's side: writes go to the simulator, pauses are counted.
class BenchController : public TRQController {
  public:
    QmbSimulator* sim = nullptr;
    long long line_pause_us = 0;

    int AddAlert(unsigned, int, const std::string&, const std::string&, const std::string&, int) override {
        return 0;
    }
    int RestoreAlert(unsigned, int, const std::string&, int) override { return 0; }
    int HasAlert(unsigned, int, const std::string&, int) override { return 0; }
    int SendParityData(unsigned, const unsigned char* data, unsigned len, EnumParity p) override {
        sim->OnWrite(data, len, static_cast<int>(p));
        return 1;
    }
    int SendDelayData(unsigned, int n) override {
        line_pause_us += 500LL * n;
        return 1;
    }
    int SendSP(unsigned, int, const unsigned char*, unsigned, bool) override { return 1; }
};

void FillEvents(QmbSimulator& sim, int unknown_percent, int unknown_pool) {
    sim.AddDate(26, 6, 1);
    int unknown_seen = 0;
    for (int i = 0; i < kEvents; ++i) {
        const bool unknown =
            unknown_percent > 0 && (i * unknown_percent / 100) != ((i + 1) * unknown_percent / 100);
        const unsigned card = unknown ? 5000 + unknown_seen++ % unknown_pool : 1 + i % kUsers;
        sim.AddEvent({0x00, static_cast<unsigned char>(card >> 16), static_cast<unsigned char>(card >> 8),
                      static_cast<unsigned char>(card), static_cast<unsigned char>(8 + i / 60 % 10),
                      static_cast<unsigned char>(i % 60)});
    }
}

void BM_DownloadEvents(benchmark::State& state) {
    static const std::string dir = MakeSite();
    DatabaseHelper helper(dir + "/TRQDevice.db", dir + "/TRQDevice_history.db");
    trq::SetTimeHooks({nullptr, [](std::chrono::microseconds d) { retry_pause_us += d.count(); }});
    auto ctrl = std::make_shared<BenchController>();
    long long line_us = 0, retry_us = 0, busy_us = 0;
    for (auto _ : state) {
        state.PauseTiming();
        QmbSimulator sim(5);
        FillEvents(sim, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
        ctrl->sim = &sim;
        ctrl->line_pause_us = 0;
        auto door = std::make_shared<DoorQMB>(helper);
        Json::Value settings;
        settings["appSetting"]["doorId"] = 5;
        door->Init(ctrl, 7001, settings);
        retry_pause_us = 0;
        state.ResumeTiming();

        const auto started = std::chrono::steady_clock::now();
        int r = door->RefreshStatus();
        while (r) {
            auto answer = sim.TakeAnswer();
            if (!answer) break;
            r = door->process(answer->data(), static_cast<unsigned>(answer->size()));
        }
        busy_us +=
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started)
                .count();

        state.PauseTiming();
        if (sim.StoredEvents() != 0) state.SkipWithError("events left on the controller");
        line_us += ctrl->line_pause_us;
        retry_us += retry_pause_us;
        Exec(dir + "/TRQDevice.db", "DELETE FROM door_record");
        state.ResumeTiming();
    }
    trq::SetTimeHooks({});
    const double n = static_cast<double>(state.iterations());
    state.counters["line_pause_s"] = line_us / 1e6 / n;
    state.counters["db_retry_pause_s"] = retry_us / 1e6 / n;
    // What the download holds the poll strand for beyond the line pauses: the
    // driver's and the database's own time plus the database's retry pauses.
    state.counters["strand_s"] = (busy_us + retry_us) / 1e6 / n;
    state.counters["events"] = benchmark::Counter(kEvents * n, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_DownloadEvents)
    ->Args({0, 25})
    ->Args({50, 25})
    ->Args({50, 500})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
