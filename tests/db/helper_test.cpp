// DatabaseHelper's retried unit of work and its generic record operations.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "base/LogTopics.h"
#include "tests/db/DbFixture.h"
#include "tests/support/OutputCapture.h"

namespace trq::test {
namespace {

using namespace std::chrono_literals;

// Runs DatabaseHelper against SQLite files and checks what it returns, logs, stores and how often
// it pauses between tries. Tests seed and inspect rows with plain SQL through Main, call the
// helper in between, and read the pauses from a PauseRecorder or from a time hook of their own.
// The failure tests bring about a missing row, table or file, or a lock held by a second
// connection, and then expect the series of tries to end in a plain failure value. Time hooks
// reach other threads too, so a test that installs one clears it before the locals it captures go
// away.
class HelperTest : public DbTest {};

// The limit also picks the order: -1 returns the whole table by ascending id, while a page of 20
// counts from the newest row down.
TEST_F(HelperTest, GetAllObjectsPagesAndOrders) {
    PauseRecorder pauses;
    // An empty table is a valid answer and not a failed try, so no pause may follow, unlike
    // GetObject on a missing row.
    EXPECT_TRUE(helper->GetAllObjects<config>(0, -1).empty());
    EXPECT_EQ(pauses.Count(), 0u);

    std::string values;
    // Builds one INSERT with 45 rows. The table is empty and the ids are NULL, so SQLite numbers
    // them 1 to 45 in this order, which the page bounds below rely on.
    for (int i = 1; i <= 45; ++i)
        values += (i > 1 ? "," : "") + std::string("(NULL,'k") + std::to_string(i) + "','')";
    Main("INSERT INTO \"config\" VALUES " + values);

    const auto ids = [&](int offset, int limit) {
        std::vector<unsigned> v;
        for (const auto& r : helper->GetAllObjects<config>(offset, limit)) v.push_back(r->id);
        return v;
    };
    const auto all = ids(0, -1);
    ASSERT_EQ(all.size(), 45u);
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
    const auto page1 = ids(0, 20);
    ASSERT_EQ(page1.size(), 20u);
    // Offset 0 with limit 20 covers ids 45 down to 26, so the page at offset 20 starts at 25.
    EXPECT_EQ(page1.front(), 45u);
    EXPECT_EQ(page1.back(), 26u);
    const auto page2 = ids(20, 20);
    EXPECT_EQ(page2.front(), 25u);
    // Only ids 5 to 1 are left after 40 rows: a last page may be short, and that causes no retry
    // either.
    EXPECT_EQ(ids(40, 20).size(), 5u);
    EXPECT_EQ(pauses.Count(), 0u);
}

TEST_F(HelperTest, GetObjectRetriesAMissingRow) {
    Main("INSERT INTO \"device_threshold\" VALUES (3,'m','v','[]')");
    PauseRecorder pauses;
    // The row is there, so the first try succeeds and no pause is recorded.
    const auto row = helper->GetObject<device_threshold>(3);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->setting, "[]");
    EXPECT_EQ(pauses.Count(), 0u);

    // A missing row is treated like a failure that may pass: GetObject tries again and returns
    // null only when the series is used up.
    EXPECT_EQ(helper->GetObject<device_threshold>(4), nullptr);
    const auto p = pauses.Pauses();
    // Eleven pauses, the same number as the log lines of a failed series below, so a pause follows
    // the last try as well.
    EXPECT_EQ(p.size(), 11u);
    for (auto d : p) EXPECT_EQ(d, 500ms);
}

// The two operations differ on a missing row: EraseObject repeats its full series and logs each
// try, while UpdateObject logs once and returns without a pause.
TEST_F(HelperTest, EraseAndUpdateOfAMissingRowLogAndGiveUp) {
    PauseRecorder pauses;
    trq::test::OutputCapture capture;
    helper->EraseObject<door_user>(42);
    std::string out = capture.Out();
    EXPECT_EQ(pauses.Count(), 11u);
    std::string line = "EraseObject:42 odb::exception:object not persistent\n";
    std::string eleven;
    for (int i = 0; i < 11; ++i) eleven += line;
    EXPECT_EQ(out, eleven);

    // Drops the eleven pauses of the erase, so the count at the end belongs to UpdateObject alone.
    pauses.Clear();
    auto gone = boost::shared_ptr<door_user>(new door_user());
    gone->id = 42;
    trq::test::OutputCapture later;
    helper->UpdateObject(gone);
    EXPECT_EQ(later.Out(), "UpdateObject object not persistent\n");
    EXPECT_EQ(pauses.Count(), 0u);
}

TEST_F(HelperTest, UpdateAndEraseOfExistingRows) {
    Main("INSERT INTO \"user\" VALUES (7,'C7','u','U')");
    Main("INSERT INTO \"door_user\" VALUES (NULL,9,7,'待下发',NULL,'2027-01-01 00:00:00',1)");
    // The grant was inserted with a NULL id into an empty table, so it is row 1.
    auto grant = helper->GetObject<door_user>(1);
    ASSERT_NE(grant, nullptr);
    grant->status = "已下发";
    grant->down_datetime = boost::posix_time::time_from_string("2026-06-01 08:30:05");
    helper->UpdateObject(grant);
    // The expiry date was loaded but not changed, so it must come back from the update as it was
    // inserted.
    EXPECT_EQ(Main("SELECT \"status\",\"down_datetime\",\"expire_date\" FROM \"door_user\""),
              "已下发|2026-06-01 08:30:05|2027-01-01 00:00:00");
    helper->EraseObject<door_user>(1);
    EXPECT_EQ(Main("SELECT count(*) FROM \"door_user\""), "0");
}

// Dropping the table makes each try fail with an SQL error instead of a lock, and the error must
// still end in an empty list.
TEST_F(HelperTest, GetAllObjectsLogsToStandardErrorWithoutLineEnd) {
    Main("DROP VIEW \"alert_count\"; DROP TABLE \"alert\"");
    PauseRecorder pauses;
    trq::test::OutputCapture capture(trq::test::OutputCapture::kErr);
    EXPECT_TRUE(helper->GetAllObjects<alert>(0, -1).empty());
    const std::string err = capture.Err();
    EXPECT_EQ(pauses.Count(), 11u);
    const std::string line = "GetAllObjects: odb::exception:no such table: alert";
    // The second message has to start right where the first ends, which shows that nothing is
    // written between two tries.
    EXPECT_EQ(err.substr(0, line.size() * 2), line + line);
    EXPECT_EQ(err.find('\n'), std::string::npos);
}

// Opening must fail when the file is absent. If it created an empty database instead, a wrong path
// would look like a database without tables.
TEST_F(HelperTest, MissingFileIsNeverCreated) {
    DatabaseHelper missing(dir.file("none.db"), dir.file("none_history.db"), 0);
    PauseRecorder pauses;
    EXPECT_EQ(missing.GetConfigKey("b_mode"), "");
    EXPECT_EQ(pauses.Count(), 11u);
    device_history h;
    EXPECT_EQ(missing.SaveHistoryObject(h), 0u);
    // Checked after both operations, because opening for an operation is what could have created
    // the files.
    EXPECT_FALSE(std::filesystem::exists(dir.file("none.db")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("none_history.db")));
}

// Expected output of one operation: a line written `count` times, always or
// only with log_database; the list-all operation's line goes to standard
// error without a line end.
struct Line {
    enum Gate { kAlways, kGated, kStderr };
    std::string text;
    int count;
    Gate gate;
};

// The default of 11 is one line for each try of a full series. Both helpers add the line end; the
// standard error line is built directly as a Line because it has none.
Line Always(std::string text, int count = 11) {
    return {std::move(text) + "\n", count, Line::kAlways};
}
Line Gated(std::string text, int count = 11) {
    return {std::move(text) + "\n", count, Line::kGated};
}

std::string Expected(const std::vector<Line>& lines, bool log_db, bool stderr_stream) {
    std::string out;
    for (const auto& l : lines) {
        // Keeps the lines of the requested stream only: with stderr_stream false a kStderr line
        // gives true != false and is skipped, with true the other two gates are skipped.
        if ((l.gate == Line::kStderr) != stderr_stream) continue;
        if (l.gate == Line::kGated && !log_db) continue;
        for (int i = 0; i < l.count; ++i) out += l.text;
    }
    return out;
}

// Every operation against a file another connection holds under an EXCLUSIVE
// lock, with and without log_database: the full series of tries and pauses,
// its failure result and exactly its log lines. (Alarm raises, ends and
// events run their series on the alarm writer: tests/db/alarm_writer_test.cpp.)
TEST_F(HelperTest, LockedFileGivesTheFailureResultAndTheLogLinesOfEveryTry) {
    // These rows give most of the calls below something to find or change, so that an empty result
    // comes from the lock and not from an empty table.
    Main("INSERT INTO \"device\" VALUES (NULL,5,2,1,'','m','D5','','')");
    Main("INSERT INTO \"device_threshold\" VALUES (NULL,'m','v','[]')");
    Main("INSERT INTO \"config\" VALUES (NULL,'k','v')");
    Main("INSERT INTO \"door_user\" VALUES (NULL,9,7,'待下发',NULL,NULL,1)");
    Main("INSERT INTO \"alert\" VALUES (NULL,5,1,'n','i','',1,0,0,NULL,NULL)");
    const std::string before = Main(".dump");

    const std::string locked = "database is locked";
    // Turns pointers and lists into text, so that calls with different return types fit the one
    // string result of Case.
    const auto null = [](const auto& p) { return std::string(p == nullptr ? "null" : "a row"); };
    const auto count = [](const auto& v) { return std::to_string(v.size()) + " rows"; };
    struct Case {
        const char* name;
        std::chrono::milliseconds pause;
        // The number of pauses expected, not of attempts: UpdateObject has 0 here although it
        // makes one attempt and logs one line.
        int tries;
        std::function<std::string(DatabaseHelper&)> call;  // the result as text; "" for none
        std::string result;
        std::vector<Line> lines;
    };
    // The texts are compared exactly, including where a label runs straight into the SQLite
    // message: "GetAlertList: odb::exception" is followed at once by "database is locked".
    const std::vector<Case> cases = {
        {"GetAllObjects",
         500ms,
         11,
         [&](DatabaseHelper& h) { return count(h.GetAllObjects<device>(0, -1)); },
         "0 rows",
         {{"GetAllObjects: odb::exception:" + locked, 11, Line::kStderr}}},
        {"GetObject",
         500ms,
         11,
         [&](DatabaseHelper& h) { return null(h.GetObject<device_threshold>(1)); },
         "null",
         {Always("GetObject:1 odb::exception:" + locked)}},
        {"SaveObject",
         1000ms,
         11,
         [](DatabaseHelper& h) {
             // The id is preset to 3 to show that a failed save clears it: the expected text "0 id
             // 0" holds the returned id and then the object's own.
             door_record r;
             r.id = 3;
             const unsigned id = h.SaveObject(r);
             return std::to_string(id) + " id " + std::to_string(r.id);
         },
         "0 id 0",
         {Always("SaveObject odb::exception:" + locked)}},
        {"UpdateObject",
         0ms,
         0,
         [](DatabaseHelper& h) {
             // The object is built by hand, since loading it through the helper would itself fail
             // on the lock.
             auto g = boost::shared_ptr<door_user>(new door_user());
             g->id = 1;
             h.UpdateObject(g);
             return std::string();
         },
         "",
         {Always("UpdateObject " + locked, 1)}},
        {"EraseObject",
         500ms,
         11,
         [](DatabaseHelper& h) { return h.EraseObject<door_user>(1), std::string(); },
         "",
         {Always("EraseObject:1 odb::exception:" + locked)}},
        {"HasAlert",
         500ms,
         11,
         [](DatabaseHelper& h) { return std::to_string(h.HasAlert(5, 1, "i", 1)); },
         "0",
         {Gated("HasAlert " + locked)}},
        {"GetAlertList",
         500ms,
         11,
         [&](DatabaseHelper& h) { return count(h.GetAlertList(0, 0)); },
         "0 rows",
         {Gated("GetAlertList: odb::exception" + locked)}},
        {"GetConfigKey",
         500ms,
         11,
         [](DatabaseHelper& h) { return "'" + h.GetConfigKey("k") + "'"; },
         "''",
         {Gated("GetConfigKey: odb::exception" + locked)}},
        {"SetConfigKey",
         500ms,
         11,
         [](DatabaseHelper& h) { return std::to_string(h.SetConfigKey("k", "x")); },
         "0",
         {Gated("SetConfigKey: odb::exception" + locked)}},
        {"AddDevice",
         500ms,
         11,
         [](DatabaseHelper& h) { return std::to_string(h.AddDevice(6, 2, 1, "m", "{}")); },
         "0",
         {Gated("AddDevice: odb::exception" + locked)}},
        {"RemoveDeviceTypePort",
         500ms,
         11,
         [](DatabaseHelper& h) { return h.RemoveDeviceTypePort(2, 1), std::string(); },
         "",
         {Gated("RemoveDeviceTypePort: std::exception" + locked)}},
        {"RemoveDeviceNotInRange",
         500ms,
         11,
         [](DatabaseHelper& h) { return h.RemoveDeviceNotInRange({}), std::string(); },
         "",
         {Gated("RemoveDeviceNotInRange: std::exception" + locked)}},
        {"GetDevice",
         500ms,
         11,
         [&](DatabaseHelper& h) { return null(h.GetDevice(5)); },
         "null",
         {Gated("GetDevice: std::exception" + locked)}},
        {"GetDeviceByDataId",
         500ms,
         11,
         [&](DatabaseHelper& h) { return null(h.GetDeviceByDataId(3000000000u)); },
         "null",
         {Gated("odb::Exception in DatabaseHelper data_id:3000000000 GetDeviceByDataId:" + locked)}},
        {"UpdateDeviceThreshold",
         500ms,
         11,
         [](DatabaseHelper& h) { return std::to_string(h.UpdateDeviceThreshold("D5", "{}")); },
         "0",
         {Gated("UpdateDeviceThreshold" + locked)}},
        {"GetGlobalDeviceTypeThreshold",
         500ms,
         11,
         [&](DatabaseHelper& h) { return count(h.GetGlobalDeviceTypeThreshold("m")); },
         "0 rows",
         {Gated("GetGlobalDeviceTypeThreshold: dev_type:m odb::exception:{}" + locked)}},
        {"GetDeviceTypeThresholdVar",
         500ms,
         11,
         [&](DatabaseHelper& h) { return null(h.GetDeviceTypeThresholdVar("m", "v")); },
         "null",
         {Gated("GetDeviceTypeThresholdVar: dev_type:m odb::exception:{}" + locked)}},
        {"SetDeviceTypeVarThreshold",
         500ms,
         11,
         [&](DatabaseHelper& h) { return null(h.SetDeviceTypeVarThreshold("m", "v", "[1]")); },
         "null",
         {Gated("SetDeviceTypeVarThreshold: dev_type:m odb::exception:{}" + locked)}},
        {"GetDeviceDynamicConfig",
         500ms,
         11,
         [&](DatabaseHelper& h) { return count(h.GetDeviceDynamicConfig(5)); },
         "0 rows",
         {Gated("odb::Exception in DatabaseHelper data_id:5 GetDeviceDynamicConfig:" + locked)}},
        {"GetDoorOpenStatus",
         500ms,
         11,
         [](DatabaseHelper& h) { return std::to_string(h.GetDoorOpenStatus(9)); },
         "0",
         {Gated("odb::Exception in DatabaseHelper data_id:9 GetDoorOpenStatus:" + locked)}},
        {"GetUserByAccessId",
         500ms,
         11,
         [&](DatabaseHelper& h) { return null(h.GetUserByAccessId("C7")); },
         "null",
         {Gated("GetUserByAccessId:C7 boost::exception:" + locked)}},
        {"GetDoorUser",
         500ms,
         11,
         [&](DatabaseHelper& h) { return count(h.GetDoorUser(9, {"待下发"})); },
         "0 rows",
         {Gated("GetDoorUser:9 boost::exception:" + locked)}},
    };
    {
        // One lock covers both passes over the cases. Its scope ends before the second dump, which
        // has to read the file.
        ExclusiveLock lock(main_path);
        // The setting may change only what is logged. A gated case expects no output in the first
        // pass but the same result and the same pauses in both.
        for (const bool log_db : {false, true}) {
            trq::SetLogOn(trq::LogTopic::kDatabase, log_db);
            for (const auto& c : cases) {
                SCOPED_TRACE(std::string(c.name) + (log_db ? " with log_database" : " without log_database"));
                PauseRecorder pauses;
                trq::test::OutputCapture capture(trq::test::OutputCapture::kBoth);
                // Stays in place if the call throws, since the assignment is then never reached,
                // and so shows up in the comparison of results.
                std::string result = "threw";
                {
                    // A new helper for each case keeps an earlier case from affecting it. It is
                    // made while output and pauses are being recorded, so opening against the
                    // locked file must add nothing to either.
                    DatabaseHelper fresh(main_path, history_path, 0);
                    EXPECT_NO_THROW(result = c.call(fresh));
                }
                const std::string out = capture.Out();
                const std::string err = capture.Err();
                EXPECT_EQ(result, c.result);
                EXPECT_EQ(out, Expected(c.lines, log_db, false));
                EXPECT_EQ(err, Expected(c.lines, log_db, true));
                const auto p = pauses.Pauses();
                EXPECT_EQ(p.size(), static_cast<std::size_t>(c.tries));
                for (auto d : p) EXPECT_EQ(d, c.pause);
            }
        }
    }
    // Several cases insert, update or delete, so equal dumps prove that no failed try left a
    // partial change behind.
    EXPECT_EQ(Main(".dump"), before);  // nothing was written

    // The history file has its own lock.
    ExclusiveLock history_lock(history_path);
    // The main file is free again here, so the failure comes from the history lock alone. The log
    // label is the same as SaveObject's, but the pauses are 500 ms instead of 1000.
    PauseRecorder pauses;
    trq::test::OutputCapture capture;
    device_history h;
    EXPECT_EQ(helper->SaveHistoryObject(h), 0u);
    std::string eleven;
    for (int i = 0; i < 11; ++i) eleven += "SaveObject odb::exception:" + locked + "\n";
    EXPECT_EQ(capture.Out(), eleven);
    EXPECT_EQ(pauses.Count(), 11u);
    for (auto d : pauses.Pauses()) EXPECT_EQ(d, 500ms);
}

// A commit that fails while a reader holds the file is rolled back, and a
// later try stores the row once.
TEST_F(HelperTest, FailedCommitIsRolledBackAndRetried) {
    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open_v2(main_path.c_str(), &reader, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    // The SELECT inside an open transaction keeps a shared lock until COMMIT. A writer can still
    // insert beside it, but its commit needs the file to itself and fails.
    ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM \"config\";", nullptr, nullptr, nullptr),
              SQLITE_OK);
    int pauses = 0;
    SetTimeHooks({nullptr, [&](std::chrono::microseconds) {
                      // The reader lets go during the third pause, so three tries fail and the
                      // fourth commits.
                      if (++pauses == 3) sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
                  }});
    trq::test::OutputCapture capture;
    door_record r;
    r.action = "x";
    const unsigned id = helper->SaveObject(r);
    const std::string out = capture.Out();
    // The hook refers to pauses and reader, so it is removed before the connection is closed.
    SetTimeHooks({});
    sqlite3_close(reader);
    EXPECT_EQ(pauses, 3);
    // Id 1 shows that the three failed tries left no row; an insert that had survived would have
    // taken that number.
    EXPECT_EQ(id, 1u);
    EXPECT_EQ(r.id, 1u);
    EXPECT_NE(out.find("SaveObject odb::exception:database is locked"), std::string::npos);
    EXPECT_EQ(Main("SELECT \"id\",\"action\" FROM \"door_record\""), "1|x");
}

// The history insert does not wait for main_mutex.
TEST_F(HelperTest, HistoryInsertProceedsWhileTheMainLockIsHeld) {
    std::mutex m;
    std::condition_variable cv;
    bool in_pause = false;
    bool release = false;
    // The hook holds a pausing thread until release is set, which freezes GetObject in the middle
    // of its series.
    SetTimeHooks({nullptr, [&](std::chrono::microseconds) {
                      std::unique_lock<std::mutex> lock(m);
                      in_pause = true;
                      cv.notify_all();
                      cv.wait(lock, [&] { return release; });
                  }});
    // Row 77 does not exist, so the first try fails and the thread enters the pause.
    auto holder = std::async(std::launch::async, [&] { return helper->GetObject<device_threshold>(77); });
    {
        std::unique_lock<std::mutex> lock(m);
        // Waits until the other thread is really inside the pause; without this the insert could
        // run before the lock is taken and prove nothing.
        ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return in_pause; }));
    }
    device_history h;
    h.data_id = 3;
    // Has to succeed on its first try: a pause here would wait in the same hook for a release that
    // is set only further down.
    EXPECT_EQ(helper->SaveHistoryObject(h), 1u);  // main_mutex is held by the paused GetObject
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    // As release stays true, the remaining pauses return at once and the series ends in null. The
    // thread must finish before the hook and the locals it uses go away.
    EXPECT_EQ(holder.get(), nullptr);
    SetTimeHooks({});
}

}  // namespace
}  // namespace trq::test
