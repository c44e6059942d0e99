// The whole daemon storing alarms through a locked main file: an alarm that
// begins and ends while another writer holds the file longer than the retry
// series, alarm writes still kept when the daemon is killed, a journal
// removed or replaced under the daemon, and the box's wall clock set back
// and forward while alarms begin and end.
//
// The runs take a minute or more; they are named DISABLED_ and run by
// bench/daemon/fault-runs.sh (--gtest_also_run_disabled_tests).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <thread>

#include "tests/support/FaultSite.h"

namespace {

using namespace std::chrono_literals;
using namespace trq::test;
using Clock = std::chrono::steady_clock;
using WallClock = std::chrono::system_clock;

std::string EndLine(unsigned id) {
    return "DatabaseHelper::RestoreAlert " + std::to_string(id) + " level:2";
}
std::string KeptLine(const char* what, unsigned id) {
    return std::string("alarm ") + what + " kept until the database takes it: " + std::to_string(id) +
           " level:2";
}

// One stored alarm with its times as seconds of the wall clock (local time,
// as the daemon writes them); -1 for a missing time.
struct StoredAlarm {
    int end_status = -1;
    double added = -1;
    double restored = -1;
};

double LocalTextToSeconds(const char* text) {
    if (!text) return -1;
    std::tm tm{};
    if (!strptime(text, "%Y-%m-%d %H:%M:%S", &tm)) return -1;
    tm.tm_isdst = -1;
    return static_cast<double>(std::mktime(&tm));
}

double WallSeconds(WallClock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// A time stored in whole seconds for a decision the daemon made after `from`
// and printed before the test saw it at `seen`: it lies in the second of
// `from` or later, and no later than `seen`.
void ExpectStoredBetween(double stored, WallClock::time_point from, WallClock::time_point seen,
                         const std::string& what) {
    EXPECT_GE(stored, std::floor(WallSeconds(from))) << what;
    EXPECT_LE(stored, WallSeconds(seen)) << what;
}

std::vector<StoredAlarm> StoredAlarms(const std::string& db, unsigned data_id) {
    std::vector<StoredAlarm> rows;
    sqlite3* h = nullptr;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(h, 30000);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(h,
                           "SELECT end_status, added_datetime, restore_datetime FROM alert WHERE data_id=? "
                           "ORDER BY id",
                           -1, &st, nullptr);
        sqlite3_bind_int64(st, 1, data_id);
        while (st && sqlite3_step(st) == SQLITE_ROW) {
            rows.push_back({sqlite3_column_int(st, 0),
                            LocalTextToSeconds(reinterpret_cast<const char*>(sqlite3_column_text(st, 1))),
                            LocalTextToSeconds(reinterpret_cast<const char*>(sqlite3_column_text(st, 2)))});
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(h);
    return rows;
}

class AlarmJournalRun : public ::testing::Test {
  protected:
    AlarmJournalRun() : site_(SERIAL_SIM_BINARY, SIMMODBUS_PLUGIN) {}

    void SetUpDevices(const std::vector<unsigned>& ids) {
        std::vector<std::string> script;
        for (std::size_t i = 0; i < ids.size(); ++i)
            script.push_back("reg " + std::to_string(i + 1) + " 0 const 20");
        site_.AddLine(0, script);
        site_.WriteBoard();
        for (std::size_t i = 0; i < ids.size(); ++i)
            site_.Device(ids[i], 1, "{\"addr\":" + std::to_string(i + 1) + "}", kRegisterAbove50);
    }
    // Every device's register 0 at value.
    void SetAll(std::size_t devices, int value) {
        std::string lines;
        for (std::size_t i = 0; i < devices; ++i)
            lines += "reg " + std::to_string(i + 1) + " 0 const " + std::to_string(value) + "\n";
        site_.Control(0, lines);
    }
    std::unique_ptr<ChildProcess> StartDaemon() {
        std::vector<std::string> args =
            TestDaemonArgs({"--refresh_interval", "1", "--web_port", "1", "--log_database"}, "127.0.0.99");
        return std::make_unique<ChildProcess>(TRQDEVICE_BINARY, args, site_.path());
    }
    // An alarm of device `id` (register 0 of `index`, 1-based, of `devices`
    // on the line) raised and then ended, each seen decided; with the file
    // locked, until each is told kept.
    void Episode(ChildProcess& daemon, unsigned id, bool locked) {
        const int raises = Seen(daemon, RaiseOf(id)), ends = Seen(daemon, EndLine(id));
        SetAll(1, 80);
        SeenAt(daemon, RaiseOf(id), raises);
        if (locked) {
            ASSERT_TRUE(WaitForCount(daemon, KeptLine("raise", id), 1, 120s)) << daemon.Output();
        }
        SetAll(1, 20);
        SeenAt(daemon, EndLine(id), ends);
        if (locked) {
            ASSERT_TRUE(WaitForCount(daemon, KeptLine("end", id), 1, 120s)) << daemon.Output();
        }
    }
    // Waits until `count` alarms of id are stored, each raised and ended.
    bool StoredEnded(ChildProcess& daemon, unsigned id, std::size_t count) {
        return WaitUntil(
            daemon,
            [&] {
                const auto rows = StoredAlarms(Db(), id);
                if (rows.size() != count) return false;
                for (const auto& r : rows)
                    if (r.end_status != 3) return false;
                return true;
            },
            60s);
    }
    // The wall-clock moment the line was seen once more than `before` times
    // (the output is read every 10 ms); the limit only bounds a hung test.
    static WallClock::time_point SeenAt(ChildProcess& daemon, const std::string& line, int before) {
        EXPECT_TRUE(WaitForCount(daemon, line, before + 1, 300s)) << line;
        return WallClock::now();
    }
    static int Seen(ChildProcess& daemon, const std::string& line) {
        return Occurrences(daemon.Output(), line);
    }
    std::string Db() const { return site_.file("TRQDevice.db"); }

    FaultSite site_;
};

// An alarm begins and ends while another writer holds the main file for
// 20 s: once the lock goes the alarm is stored once, raised and ended, at
// the moments the engine decided them.
TEST_F(AlarmJournalRun, DISABLED_AlarmBeginsAndEndsUnderATwentySecondLock) {
    const unsigned id = 561;
    SetUpDevices({id});
    auto daemon = StartDaemon();
    ASSERT_TRUE(WaitForCount(*daemon, ReportOf(id), 2)) << daemon->Output();

    FileLock lock(Db());
    const auto locked = Clock::now();
    const int raises = Seen(*daemon, RaiseOf(id)), ends = Seen(*daemon, EndLine(id));
    const auto raise_from = WallClock::now();
    SetAll(1, 80);
    const auto raised = SeenAt(*daemon, RaiseOf(id), raises);
    const auto end_from = WallClock::now();
    SetAll(1, 20);  // the end comes once the raise's series is over
    const auto ended = SeenAt(*daemon, EndLine(id), ends);
    ASSERT_TRUE(WaitForCount(*daemon, KeptLine("end", id), 1, 60s)) << daemon->Output();
    std::this_thread::sleep_until(locked + 20s);
    const double held = std::chrono::duration<double>(Clock::now() - locked).count();
    lock.Release();
    const auto released = Clock::now();

    ASSERT_TRUE(WaitUntil(
        *daemon,
        [&] {
            const auto rows = StoredAlarms(Db(), id);
            return rows.size() == 1 && rows[0].end_status == 3;
        },
        60s))
        << daemon->Output();
    const double stored_after = std::chrono::duration<double>(Clock::now() - released).count();
    ASSERT_TRUE(WaitForCount(*daemon, ReportOf(id), Occurrences(daemon->Output(), ReportOf(id)) + 3));
    const auto rows = StoredAlarms(Db(), id);
    ASSERT_EQ(rows.size(), 1u);
    const double start_offset = rows[0].added - WallSeconds(raised);
    const double end_offset = rows[0].restored - WallSeconds(ended);
    ExpectStoredBetween(rows[0].added, raise_from, raised, "begin");
    ExpectStoredBetween(rows[0].restored, end_from, ended, "end");
    EXPECT_TRUE(site_.PendingJournalEmpty());
    Result("alarm-lock", "lock held " + std::to_string(held) + " s; 1 row, raised and ended, stored " +
                             std::to_string(stored_after) + " s after the release; begin time " +
                             std::to_string(start_offset) + " s, end time " + std::to_string(end_offset) +
                             " s from the decisions (whole seconds stored)");
}

// Two alarms begin and end under a lock; the daemon is killed with SIGKILL
// while their writes are still kept, the lock goes, and the next run stores
// each of them once, raised and ended at the moments decided before the kill.
TEST_F(AlarmJournalRun, DISABLED_KilledWithAlarmWritesKeptThenRestarted) {
    const std::vector<unsigned> ids = {571, 572};
    SetUpDevices(ids);
    auto daemon = StartDaemon();
    ASSERT_TRUE(WaitForCount(*daemon, ReportOf(ids[1]), 2)) << daemon->Output();

    FileLock lock(Db());
    std::vector<int> raises, ends;
    for (unsigned id : ids) raises.push_back(Seen(*daemon, RaiseOf(id)));
    const auto raise_from = WallClock::now();
    SetAll(ids.size(), 80);
    std::vector<WallClock::time_point> raised, ended;
    for (std::size_t i = 0; i < ids.size(); ++i)
        raised.push_back(SeenAt(*daemon, RaiseOf(ids[i]), raises[i]));
    for (unsigned id : ids)
        ASSERT_TRUE(WaitForCount(*daemon, KeptLine("raise", id), 1, 120s)) << daemon->Output();
    for (unsigned id : ids) ends.push_back(Seen(*daemon, EndLine(id)));
    const auto end_from = WallClock::now();
    SetAll(ids.size(), 20);
    for (std::size_t i = 0; i < ids.size(); ++i) ended.push_back(SeenAt(*daemon, EndLine(ids[i]), ends[i]));
    for (unsigned id : ids)
        ASSERT_TRUE(WaitForCount(*daemon, KeptLine("end", id), 1, 120s)) << daemon->Output();
    daemon->Kill();
    ASSERT_FALSE(site_.PendingJournalEmpty());
    lock.Release();
    for (unsigned id : ids) EXPECT_TRUE(StoredAlarms(Db(), id).empty());

    daemon = StartDaemon();
    const auto restarted = Clock::now();
    ASSERT_TRUE(WaitUntil(
        *daemon,
        [&] {
            for (unsigned id : ids) {
                const auto rows = StoredAlarms(Db(), id);
                if (rows.size() != 1 || rows[0].end_status != 3) return false;
            }
            return true;
        },
        60s))
        << daemon->Output();
    const double stored_after = std::chrono::duration<double>(Clock::now() - restarted).count();
    // The new run goes on polling and checking: nothing is stored again.
    ASSERT_TRUE(
        WaitForCount(*daemon, ReportOf(ids[1]), Occurrences(daemon->Output(), ReportOf(ids[1])) + 3));
    std::string offsets;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const auto rows = StoredAlarms(Db(), ids[i]);
        ASSERT_EQ(rows.size(), 1u) << ids[i];
        EXPECT_EQ(rows[0].end_status, 3);
        const double start_offset = rows[0].added - WallSeconds(raised[i]);
        const double end_offset = rows[0].restored - WallSeconds(ended[i]);
        ExpectStoredBetween(rows[0].added, raise_from, raised[i], "begin of " + std::to_string(ids[i]));
        ExpectStoredBetween(rows[0].restored, end_from, ended[i], "end of " + std::to_string(ids[i]));
        offsets += " " + std::to_string(ids[i]) + ": begin " + std::to_string(start_offset) + " s, end " +
                   std::to_string(end_offset) + " s;";
    }
    EXPECT_TRUE(site_.PendingJournalEmpty());
    Result("alarm-kill",
           "killed with 4 writes kept; after the restart 2 rows, each raised and ended once, stored " +
               std::to_string(stored_after) + " s after the start; offsets from the decisions:" + offsets);
}

// The journal is removed, or replaced by an empty file, while alarms begin
// and end; later an alarm begins and ends under a 20 s lock, and the daemon
// is killed while its writes are kept. The next run stores every episode
// once: the daemon wrote the journal afresh at its path, and said so.
TEST_F(AlarmJournalRun, DISABLED_JournalRemovedOrReplacedThenKilledUnderALock) {
    struct Case {
        const char* name;
        unsigned id;
        std::function<void(const std::string& path)> away;
    };
    const std::vector<Case> cases = {
        {"removed", 581, [](const std::string& path) { std::filesystem::remove(path); }},
        {"replaced by an empty file", 582,
         [](const std::string& path) {
             std::ofstream(path + ".other").flush();
             std::filesystem::rename(path + ".other", path);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUpDevices({c.id});
        auto daemon = StartDaemon();
        ASSERT_TRUE(WaitForCount(*daemon, ReportOf(c.id), 2)) << daemon->Output();
        Episode(*daemon, c.id, false);
        ASSERT_TRUE(StoredEnded(*daemon, c.id, 1)) << daemon->Output();
        c.away(site_.PendingJournal());
        for (std::size_t stored = 2; stored <= 3; ++stored) {
            Episode(*daemon, c.id, false);
            ASSERT_TRUE(StoredEnded(*daemon, c.id, stored)) << daemon->Output();
        }
        FileLock lock(Db());
        const auto locked = Clock::now();
        Episode(*daemon, c.id, true);
        std::this_thread::sleep_until(locked + 20s);
        daemon->Kill();
        const bool said = Occurrences(daemon->Output(), "was removed or replaced: written afresh with ") > 0;
        lock.Release();

        daemon = StartDaemon();
        const auto restarted = Clock::now();
        ASSERT_TRUE(StoredEnded(*daemon, c.id, 4)) << daemon->Output();
        const double stored_after = std::chrono::duration<double>(Clock::now() - restarted).count();
        ASSERT_TRUE(WaitForCount(*daemon, ReportOf(c.id), Occurrences(daemon->Output(), ReportOf(c.id)) + 3));
        EXPECT_EQ(StoredAlarms(Db(), c.id).size(), 4u);
        EXPECT_TRUE(said);
        EXPECT_TRUE(site_.PendingJournalEmpty());
        Result(std::string("alarm-journal-") + (c.id == 581 ? "removed" : "replaced"),
               "journal " + std::string(c.name) + ", killed under a lock with 2 writes kept: " +
                   std::to_string(StoredAlarms(Db(), c.id).size()) +
                   " of 4 episodes stored, each raised and ended once, " + std::to_string(stored_after) +
                   " s after the restart; the daemon said so: " + (said ? "yes" : "no"));
        daemon.reset();
    }
}

// The wall clock's library for the daemon's run, or "" when none is installed.
std::string FaketimeLibrary() {
    for (const char* path : {"/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1",
                             "/usr/lib/arm-linux-gnueabihf/faketime/libfaketime.so.1",
                             "/usr/lib/aarch64-linux-gnu/faketime/libfaketime.so.1"}) {
        if (std::filesystem::exists(path)) return path;
    }
    return "";
}

// The box's wall clock is set back an hour while the daemon polls, and an
// alarm begins and ends; then it is set forward two hours (libfaketime, the
// monotonic clock left alone). Polling keeps its pace across both steps,
// and the episode is stored with the times of the clock as it was set.
TEST_F(AlarmJournalRun, DISABLED_WallClockSetBackAnHourAndForwardTwo) {
    const std::string library = FaketimeLibrary();
    if (library.empty()) GTEST_SKIP() << "libfaketime (Debian's faketime) is not installed";
    const unsigned id = 591;
    SetUpDevices({id});
    const std::string offset_file = site_.file("faketime");
    const auto set_offset = [&](long seconds) {
        std::ofstream(offset_file) << (seconds < 0 ? "" : "+") << seconds << "\n";
    };
    set_offset(0);
    setenv("LD_PRELOAD", library.c_str(), 1);
    setenv("FAKETIME_TIMESTAMP_FILE", offset_file.c_str(), 1);
    setenv("FAKETIME_CACHE_DURATION", "1", 1);
    setenv("FAKETIME_DONT_FAKE_MONOTONIC", "1", 1);
    auto daemon = StartDaemon();
    for (const char* name : {"LD_PRELOAD", "FAKETIME_TIMESTAMP_FILE", "FAKETIME_CACHE_DURATION",
                             "FAKETIME_DONT_FAKE_MONOTONIC"})
        unsetenv(name);
    ASSERT_TRUE(WaitForCount(*daemon, ReportOf(id), 2)) << daemon->Output();
    // Readings in the next 20 s.
    const auto readings = [&] {
        const int before = Occurrences(daemon->Output(), ReportOf(id));
        const auto end = Clock::now() + 20s;
        WaitUntil(*daemon, [&] { return Clock::now() >= end; }, 30s);
        return Occurrences(daemon->Output(), ReportOf(id)) - before;
    };
    const int steady = readings();
    set_offset(-3600);
    std::this_thread::sleep_for(1500ms);  // the daemon reads the offset file once a second
    const int set_back = readings();
    const auto raise_from = WallClock::now() - 1h;
    const int raises = Seen(*daemon, RaiseOf(id)), ends = Seen(*daemon, EndLine(id));
    SetAll(1, 80);
    const auto raised = SeenAt(*daemon, RaiseOf(id), raises) - 1h;
    const auto end_from = WallClock::now() - 1h;
    SetAll(1, 20);
    const auto ended = SeenAt(*daemon, EndLine(id), ends) - 1h;
    ASSERT_TRUE(StoredEnded(*daemon, id, 1)) << daemon->Output();
    set_offset(3600);
    std::this_thread::sleep_for(1500ms);
    const int set_forward = readings();

    const auto rows = StoredAlarms(Db(), id);
    ASSERT_EQ(rows.size(), 1u);
    ExpectStoredBetween(rows[0].added, raise_from, raised, "begin");
    ExpectStoredBetween(rows[0].restored, end_from, ended, "end");
    EXPECT_GT(set_back, steady / 2);
    EXPECT_GT(set_forward, steady / 2);
    Result("clock-steps", "readings per 20 s: " + std::to_string(steady) + " before, " + std::to_string(set_back) +
                              " after the clock was set back an hour, " + std::to_string(set_forward) +
                              " after it was set forward two; the episode during the step stored with begin " +
                              std::to_string(rows[0].added - WallSeconds(raised)) + " s and end " +
                              std::to_string(rows[0].restored - WallSeconds(ended)) +
                              " s from its decisions on the clock as set");
}

}  // namespace
