// Test fixtures of the database layer: a temporary site with both database
// files made from db/schema.sql, the sqlite3 command-line tool to write and
// read them as the web front end would, a recorder of the retry pauses, and a
// second connection that holds a file under an exclusive lock.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "db/DatabaseHelper.h"
#include "db/Schema.h"
#include "base/Clock.h"
#include "base/LogTopics.h"
#include "tests/support/ProcessRunner.h"

namespace trq::test {

// Makes a database file from the schema with the real sqlite3 library.
inline void MakeDatabaseFile(const std::string& path) {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &h), SQLITE_OK);
    char* err = nullptr;
    const int rc = sqlite3_exec(h, db::SchemaSql().c_str(), nullptr, nullptr, &err);
    const std::string msg = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(h);
    ASSERT_EQ(rc, SQLITE_OK) << msg;
}

// The sqlite3 command-line tool, found on PATH.
inline std::string SqliteToolPath() {
    static const std::string path = [] {
        const char* env = std::getenv("PATH");
        std::string dirs = env ? env : "/usr/bin:/bin";
        std::size_t start = 0;
        while (start <= dirs.size()) {
            const std::size_t end = std::min(dirs.find(':', start), dirs.size());
            const std::string candidate = dirs.substr(start, end - start) + "/sqlite3";
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
            start = end + 1;
        }
        return std::string("/usr/bin/sqlite3");
    }();
    return path;
}

// Runs statements with the sqlite3 tool; its standard output (list mode,
// "|" between columns, NULL as "NULL").
inline std::string SqliteTool(const std::string& file, const std::string& sql) {
    const auto r = RunProcess(SqliteToolPath(), {"-batch", "-nullvalue", "NULL", file, sql});
    EXPECT_TRUE(r.exited && r.status == 0) << "sqlite3 failed: " << r.err << " for " << sql;
    std::string out = r.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// Records every pause of the time seam instead of sleeping.
class PauseRecorder {
public:
    PauseRecorder() {
        SetTimeHooks({nullptr, [this](std::chrono::microseconds d) {
                          std::lock_guard<std::mutex> lock(mutex_);
                          pauses_.push_back(d);
                      }});
    }
    ~PauseRecorder() { SetTimeHooks({}); }
    PauseRecorder(const PauseRecorder&) = delete;
    PauseRecorder& operator=(const PauseRecorder&) = delete;

    std::vector<std::chrono::microseconds> Pauses() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return pauses_;
    }
    std::size_t Count() const { return Pauses().size(); }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        pauses_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::chrono::microseconds> pauses_;
};

// A second connection holding the file under an EXCLUSIVE lock while alive.
class ExclusiveLock {
public:
    explicit ExclusiveLock(const std::string& path) {
        EXPECT_EQ(sqlite3_open_v2(path.c_str(), &h_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        // The alarm writer may be inside a transaction of its own still:
        // the lock is taken once that one ends.
        sqlite3_busy_timeout(h_, 10000);
        EXPECT_EQ(sqlite3_exec(h_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    ~ExclusiveLock() {
        sqlite3_exec(h_, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(h_);
    }
    ExclusiveLock(const ExclusiveLock&) = delete;
    ExclusiveLock& operator=(const ExclusiveLock&) = delete;

private:
    sqlite3* h_ = nullptr;
};

// Every log switch off (a test that turns one on leaves it to the fixture).
inline void AllLogsOff() {
    for (LogTopic t : {LogTopic::kThreshold, LogTopic::kDriver, LogTopic::kSerial, LogTopic::kDevice,
                       LogTopic::kDatabase, LogTopic::kBoard})
        SetLogOn(t, false);
}

// A site with "TRQDevice.db" and "TRQDevice_history.db" made from the schema
// and a DatabaseHelper on them, which notifies stored alarms through
// notifier (none unless a fixture makes one); local time pinned to UTC.
class DbTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        AllLogsOff();
        main_path = dir.file("TRQDevice.db");
        history_path = dir.file("TRQDevice_history.db");
        MakeDatabaseFile(main_path);
        MakeDatabaseFile(history_path);
        helper = MakeHelper();
    }
    void TearDown() override { AllLogsOff(); }

    // A helper on the site's files with the fixture's notifier. No busy wait:
    // a locked file fails each try at once.
    std::unique_ptr<DatabaseHelper> MakeHelper() {
        return std::make_unique<DatabaseHelper>(main_path, history_path, 0, notifier);
    }

    // Reads or writes the main file as the front end would, once the alarm
    // writes decided so far are stored.
    std::string Main(const std::string& sql) {
        if (helper) helper->FlushAlarmWrites();
        return SqliteTool(main_path, sql);
    }
    std::string History(const std::string& sql) { return SqliteTool(history_path, sql); }

    TempDir dir;
    std::string main_path;
    std::string history_path;
    std::shared_ptr<AlertNotifier> notifier;
    std::unique_ptr<DatabaseHelper> helper;
};

}  // namespace trq::test
