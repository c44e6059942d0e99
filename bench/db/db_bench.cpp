// DatabaseHelper on a file on disk: alarm raise+end pairs as their caller
// pays for them (two journal appends) and as the writer stores them (each
// commit waits for the disk), and the list of 10,000 device rows that
// start-up and DriverManager read. bench/db/run.sh runs this next to the same statements
// in the sqlite3 tool.
//
// TRQ_DB_BENCH_DIR names the folder for the files (default: a fresh temporary
// folder); each benchmark makes its own file from the schema.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "db/AlertNotifier.h"
#include "db/DatabaseHelper.h"
#include "db/Schema.h"

namespace {

std::string BenchDir() {
    static const std::string dir = [] {
        if (const char* d = std::getenv("TRQ_DB_BENCH_DIR")) return std::string(d);
        char tmpl[] = "/tmp/trq-db-bench-XXXXXX";
        return std::string(mkdtemp(tmpl));
    }();
    return dir;
}

void Exec(const std::string& path, const std::string& sql) {
    sqlite3* h = nullptr;
    sqlite3_open(path.c_str(), &h);
    char* err = nullptr;
    if (sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::cerr << "bench setup failed: " << (err ? err : "") << std::endl;
        std::abort();
    }
    sqlite3_close(h);
}

// A fresh file made from the schema.
std::string MakeFile(const std::string& name) {
    const std::string path = BenchDir() + "/" + name;
    std::filesystem::remove(path);
    Exec(path, db::SchemaSql());
    return path;
}

// A loopback port nothing listens on: notifications fail at once.
int ClosedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Raise+end pairs of one alarm on a fresh file. Decided: what the caller
// (the poll path) pays, the raise and the end each numbered and appended to
// the journal (a plain write), while the writer thread stores them. Stored:
// each pair also waits for the writer (a sync of the journal; check, insert,
// mark and commit, update, mark and commit, or both in one transaction when
// they wait together), as the sqlite3 tool's pairs in run.sh do.
void AlarmPairs(benchmark::State& state, const char* file, bool stored) {
    const std::string path = MakeFile(file);
    // No HTTP client: the request is a no-op, as the benchmark measures the writes.
    auto notifier = AlertNotifier::ForWebPort(ClosedPort(), [](const std::string&) {});
    DatabaseHelper helper(path, path, DatabaseHelper::kDefaultBusyTimeoutMs, notifier);
    for (auto _ : state) {
        benchmark::DoNotOptimize(helper.AddAlert(2, 1, "n", "sig", "s", 1));
        benchmark::DoNotOptimize(helper.RestoreAlert(2, 1, "sig", 1));
        if (stored) helper.FlushAlarmWrites();
    }
    helper.FlushAlarmWrites();
    state.SetItemsProcessed(state.iterations());
    state.counters["notifications_dropped"] = static_cast<double>(notifier->Dropped());
}

void BM_AlarmPairDecided(benchmark::State& state) {
    AlarmPairs(state, "decided.db", false);
}
BENCHMARK(BM_AlarmPairDecided)->Iterations(500)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_AlarmPairStored(benchmark::State& state) {
    AlarmPairs(state, "pairs.db", true);
}
BENCHMARK(BM_AlarmPairStored)->Iterations(500)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_GetAllDevices10k(benchmark::State& state) {
    const std::string path = MakeFile("devices.db");
    std::string sql = "BEGIN;";
    for (int i = 1; i <= 10000; ++i) {
        sql += "INSERT INTO \"device\" VALUES (NULL," + std::to_string(100000 + i) +
               ",2,1,'device name','model-x','D" + std::to_string(i) + "','{\"addr\":1}','{\"temp\":[]}');";
    }
    Exec(path, sql + "COMMIT;");
    DatabaseHelper helper(path, path);
    std::size_t rows = 0;
    for (auto _ : state) {
        const auto all = helper.GetAllObjects<device>(0, -1);
        rows = all.size();
        benchmark::DoNotOptimize(all.data());
    }
    if (rows != 10000) state.SkipWithError("wrong row count");
    state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_GetAllDevices10k)->Iterations(50)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
