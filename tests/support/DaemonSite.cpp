/*
 * Prepares a directory from which the daemon can be started in a test: TLS files, two SQLite
 * databases and a board description. The constructor builds a bare site, and the other methods
 * then add settings, plugins, devices or serial ports to it. Each database helper opens its own
 * connection and closes it before returning or throwing, so none stays open between calls. The
 * free functions at the end build matching command lines.
 */
#include "tests/support/DaemonSite.h"

#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "base/CentralDefaults.h"
#include "db/Schema.h"

namespace trq::test {

void ExecSql(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot open " + path);
    char* err = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    // Copied first, since sqlite3_free releases the text that err points to. The connection is
    // closed before the throw for the same reason of order.
    std::string msg = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(db);
    if (rc != SQLITE_OK) throw std::runtime_error("sql failed: " + msg + " in " + sql.substr(0, 200));
}

namespace {
// The unit's TLS files, made once per test program.
const TempDir& UnitCerts() {
    // A function-local static runs its initialiser once, even with several threads; if the script
    // fails and this throws, the next call tries again.
    static const std::unique_ptr<TempDir> dir = [] {
        auto d = std::make_unique<TempDir>();
        const auto r = RunProcess(
            "/bin/bash", {TRQ_SOURCE_DIR "/scripts/make-unit-certs.sh", d->path(), trq::kDefaultKeyPass});
        if (!r.exited || r.status != 0) throw std::runtime_error("make-unit-certs failed: " + r.err);
        return d;
    }();
    return *dir;
}
}  // namespace

DaemonSite::DaemonSite() {
    // Each site gets its own copies, so a test can change or remove one without affecting other
    // sites.
    for (const char* f : {"rootca.pem", "device.crt", "device.key"})
        std::filesystem::copy_file(UnitCerts().file(f), file(f));
    ExecSql(file("TRQDevice.db"), db::SchemaSql());
    ExecSql(file("TRQDevice_history.db"), db::SchemaSql());
    Write("trq818q_config.json", "// test board\n{}\n");
    // Every key start-up reads, empty ("not set"): the database layer pauses
    // half a second on each key it does not find, which would cost each start
    // about 14 s. A test sets the keys it is about with SetConfig.
    std::string keys =
        "INSERT INTO config(\"key\", \"value\") VALUES ('b_mode', ''), ('device_no', ''), ('SUId', '')";
    // Adds sp1 to sp26 to the three keys above, 29 rows in a single INSERT; at half a second each
    // that is the 14 s saved.
    for (int i = 1; i <= 26; ++i) keys += ", ('sp" + std::to_string(i) + "', '')";
    Sql(keys + ";");
}

// Deletes before inserting, so the row seeded by the constructor is replaced and the key ends up
// with one row.
void DaemonSite::SetConfig(const std::string& key, const std::string& value) const {
    sqlite3* db = nullptr;
    sqlite3_open(file("TRQDevice.db").c_str(), &db);
    int rc = SQLITE_DONE;
    for (const char* sql :
         {"DELETE FROM config WHERE \"key\" = ?1", "INSERT INTO config(\"key\", \"value\") VALUES(?1, ?2)"}) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
        sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
        // The DELETE has one parameter and the INSERT two, so the value is bound for the INSERT
        // only.
        if (sqlite3_bind_parameter_count(st) == 2)
            sqlite3_bind_text(st, 2, value.c_str(), -1, SQLITE_TRANSIENT);
        // Also catches a failed prepare: st is then null and sqlite3_step returns an error code
        // instead of SQLITE_DONE.
        if (sqlite3_step(st) != SQLITE_DONE) rc = SQLITE_ERROR;
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    if (rc != SQLITE_DONE) throw std::runtime_error("config write failed");
}

void DaemonSite::Sql(const std::string& sql) const {
    ExecSql(file("TRQDevice.db"), sql);
}

void DaemonSite::InstallPlugin(const std::string& built, const std::string& folder,
                               const std::string& name) const {
    // Existing folders are accepted, but copy_file throws if a file of that name is already there.
    std::filesystem::create_directories(file(folder));
    std::filesystem::copy_file(built, file(folder + "/" + name));
}

void DaemonSite::AddDevice(unsigned data_id, int port, const std::string& model, const std::string& device_id,
                           const std::string& extra, const std::string& threshold,
                           const std::string& name) const {
    sqlite3* h = nullptr;
    sqlite3_open(file("TRQDevice.db").c_str(), &h);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(h,
                       "INSERT INTO device (data_id, dev_type, port, device_name, model, device_id, extra_para, "
                       "threshold_setting) VALUES (?, 2, ?, ?, ?, ?, ?, ?)",
                       -1, &st, nullptr);
    // Bound as 64 bits because an unsigned id such as 3000000000 does not fit a signed int.
    sqlite3_bind_int64(st, 1, data_id);
    sqlite3_bind_int(st, 2, port);
    int column = 3;
    // The order must follow the column list, not the parameter list: name is the last argument but
    // fills placeholder 3, and threshold fills 7.
    for (const std::string* text : {&name, &model, &device_id, &extra, &threshold})
        sqlite3_bind_text(st, column++, text->c_str(), -1, SQLITE_TRANSIENT);
    const int rc = sqlite3_step(st);
    sqlite3_finalize(st);
    sqlite3_close(h);
    if (rc != SQLITE_DONE) throw std::runtime_error("device insert failed");
}

void DaemonSite::WriteSerialBoard(const std::vector<std::pair<int, std::string>>& nodes) const {
    std::string sp;
    // A pair of 1 and /dev/ttyS1 becomes {"index":1,"dev":"/dev/ttyS1"}, with a comma before every
    // entry but the first. Node names are not escaped, so they must hold no quotes or backslashes.
    for (const auto& [index, node] : nodes)
        sp += (sp.empty() ? "" : ",") + std::string("{\"index\":") + std::to_string(index) + ",\"dev\":\"" +
              node + "\"}";
    Write("trq818q_config.json", "{\"SP\":[" + sp + "]}\n");
}

std::vector<std::string> TestDaemonArgs(std::vector<std::string> extra, const std::string& cache_ip) {
    std::vector<std::string> args{"--sample_thread_num", "1",     "--work_thread_num", "1",
                                  "--cache_server_ip",   cache_ip};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// Drops both thread options from the TestDaemonArgs result, including any passed in extra. With no
// extra, six words shrink to the cache server option and its address. The loop steps by two, so
// extra must consist of option and value pairs.
std::vector<std::string> UnitDaemonArgs(std::vector<std::string> extra) {
    std::vector<std::string> args = TestDaemonArgs(std::move(extra));
    for (auto it = args.begin(); it != args.end();) {
        const bool threads = *it == "--sample_thread_num" || *it == "--work_thread_num";
        // erase returns the position after the removed pair, so the loop goes on from there
        // without a further step.
        it = threads ? args.erase(it, it + 2) : it + 2;
    }
    return args;
}

}  // namespace trq::test
