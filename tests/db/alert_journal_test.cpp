// Alarm writes that the main file does not take within their retry series:
// kept in order and in the journal beside the file, written once the file
// takes writes (with the times they were decided), and replayed once after a
// restart.
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "db/AlertJournal.h"
#include "db/DateTime.h"
#include "db/DeferredAlerts.h"
#include "tests/db/AlertFixture.h"
#include "tests/support/OutputCapture.h"

namespace trq::test {
namespace {

using namespace std::chrono_literals;

std::string NowText() {
    return db::DateTimeToText(boost::posix_time::second_clock::local_time());
}

// Polls pred; the limit only bounds a hung test.
bool Eventually(const std::function<bool()>& pred, std::chrono::seconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

int Count(const std::string& out, const std::string& text) {
    int n = 0;
    for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + text.size())) ++n;
    return n;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class AlertJournalTest : public AlertSiteTest {
  protected:
    void SetUp() override {
        AlertSiteTest::SetUp();
        journal = AlertJournal::PathFor(main_path);
    }
    std::string Rows() {
        return Main(
            "SELECT id,data_id,level,signal_id,signal_index,end_status,added_datetime,restore_datetime "
            "FROM alert ORDER BY id");
    }
    // A restart: a new helper on the same files.
    void Restart() {
        helper.reset();
        helper = std::make_unique<DatabaseHelper>(main_path, history_path, 0);
    }

    std::string journal;
};

TEST_F(AlertJournalTest, JournalLivesBesideTheMainFile) {
    EXPECT_EQ(AlertJournal::PathFor("/site/TRQDevice.db"), "/site/TRQDevice_pending_alerts.journal");
    EXPECT_EQ(AlertJournal::PathFor("TRQDevice.db"), "TRQDevice_pending_alerts.journal");
    EXPECT_EQ(AlertJournal::PathFor("/a.b/main"), "/a.b/main_pending_alerts.journal");
}

// An alarm begins and ends while another writer holds the file for longer
// than the retry series: both writes are kept, and once the lock goes the
// alarm is stored once, raised and ended at the moments they were decided,
// and each change is notified only then.
TEST_F(AlertJournalTest, EpisodeUnderALongLockIsStoredRaisedAndEndedOnceTheLockGoes) {
    PauseRecorder pauses;  // the retry series runs without waiting
    trq::test::OutputCapture capture;
    auto lock = std::make_unique<ExclusiveLock>(main_path);
    const std::string subject = "温度过高 阈值:30.00\n\"x\"";

    const std::string raise_from = NowText();
    EXPECT_EQ(helper->AddAlert(42, 2, "35", "0101001001", subject, 1003), 1);
    const std::string raise_to = NowText();
    EXPECT_EQ(pauses.Count(), 11u);  // the whole series was tried first
    std::this_thread::sleep_for(1100ms);  // so each time below falls in a second of its own

    const std::string end_from = NowText();
    EXPECT_EQ(helper->RestoreAlert(42, 2, "0101001001", 3), 1);
    const std::string end_to = NowText();
    const std::string out = capture.Out();
    EXPECT_EQ(pauses.Count(), 11u);  // kept at once behind its raise
    std::this_thread::sleep_for(1100ms);
    EXPECT_TRUE(Paths().empty());  // nothing written, nothing told
    EXPECT_NE(ReadFile(journal), "");
    const std::string released = NowText();
    lock.reset();

    // Read through the helper: the tool would meet the keeping thread's write lock.
    ASSERT_TRUE(Eventually([&] {
        const auto rows = helper->GetAlertList(0, 0);
        return rows.size() == 1 && rows[0]->end_status == 3;
    }));
    EXPECT_EQ(Main("SELECT count(*) FROM alert"), "1");
    EXPECT_EQ(Main("SELECT data_id,level,signal_name,signal_id,signal_index,subject FROM alert"),
              "42|2|35|0101001001|3|" + subject);
    const std::string added = Main("SELECT added_datetime FROM alert");
    const std::string ended = Main("SELECT restore_datetime FROM alert");
    EXPECT_GE(added, raise_from);
    EXPECT_LE(added, raise_to);
    EXPECT_GE(ended, end_from);
    EXPECT_LE(ended, end_to);
    EXPECT_LT(ended, released);
    EXPECT_TRUE(Eventually([&] { return !std::filesystem::exists(journal); }));  // trimmed
    EXPECT_EQ(helper->PendingAlertWrites(), 0u);
    EXPECT_TRUE(listener.WaitForRequests(2));
    EXPECT_EQ(Paths(), (std::vector<std::string>{Get(1), Get(1)}));
    EXPECT_NE(out.find("alarm raise kept until the database takes it: 42 level:2 signal_id:0101001001"),
              std::string::npos);
    EXPECT_NE(out.find("alarm end kept until the database takes it: 42 level:2 signal_id:0101001001"),
              std::string::npos);
}

// A file that takes the write within the series: the row carries the moment
// the raise (or end) was decided, not the moment a later try succeeded.
TEST_F(AlertJournalTest, RowsCarryTheDecisionTimeWhenALaterTrySucceeds) {
    for (const bool raise : {true, false}) {
        SCOPED_TRACE(raise ? "raise" : "end");
        auto lock = std::make_unique<ExclusiveLock>(main_path);
        std::string first_pause;
        int pauses = 0;
        SetTimeHooks({nullptr, [&](std::chrono::microseconds) {
                          if (++pauses == 1) {
                              first_pause = NowText();
                              std::this_thread::sleep_for(1100ms);  // the next try falls in a later second
                          } else if (pauses == 2) {
                              lock.reset();
                          }
                      }});
        const std::string from = NowText();
        const int done =
            raise ? helper->AddAlert(7, 1, "n", "i", "s", 1) : helper->RestoreAlert(7, 1, "i", 1);
        SetTimeHooks({});
        EXPECT_EQ(done, 1);
        EXPECT_EQ(pauses, 2);
        const std::string at = Main(raise ? "SELECT added_datetime FROM alert WHERE id=1"
                                          : "SELECT restore_datetime FROM alert WHERE id=1");
        EXPECT_GE(at, from);
        EXPECT_LE(at, first_pause);
    }
    EXPECT_EQ(Main("SELECT count(*) FROM alert WHERE end_status=3"), "1");
}

// Writes kept by a run that ended before the file took them are stored by
// the next run, each once: also when that run had stored them already and
// ended before it could trim them from the journal.
TEST_F(AlertJournalTest, RestartStoresKeptWritesOnce) {
    const auto raise = [](unsigned id, const std::string& at) {
        return AlertJournal::Encode(
                   {PendingAlert::Kind::kRaise, id, 1, "n", "i", "s", 1005, db::DateTimeFromText(at)}) +
               "\n";
    };
    const auto end = [](unsigned id, const std::string& at) {
        return AlertJournal::Encode({PendingAlert::Kind::kEnd, id, 1, "", "i", "", 5, db::DateTimeFromText(at)}) +
               "\n";
    };
    const std::string kept = raise(7, "2026-01-01 08:00:00") + end(7, "2026-01-01 08:05:00") +
                             raise(8, "2026-01-02 09:00:00") + raise(7, "2026-01-03 10:00:00");
    const std::string expected =
        "1|7|1|i|5|3|2026-01-01 08:00:00|2026-01-01 08:05:00\n"
        "2|8|1|i|5|0|2026-01-02 09:00:00|NULL\n"
        "3|7|1|i|5|0|2026-01-03 10:00:00|NULL";
    for (int life = 0; life < 3; ++life) {
        SCOPED_TRACE(life);
        {
            std::ofstream(journal, std::ios::binary) << kept;  // as a kill before the trim leaves it
        }
        Restart();
        EXPECT_EQ(helper->PendingAlertWrites(), 4u);
        EXPECT_TRUE(helper->ReplayPendingAlerts());
        EXPECT_EQ(helper->PendingAlertWrites(), 0u);
        EXPECT_FALSE(std::filesystem::exists(journal));
        EXPECT_EQ(Rows(), expected);
    }
    // Told once per row change, the first time it was written.
    EXPECT_EQ(Paths(), (std::vector<std::string>{Get(1), Get(1), Get(2), Get(3)}));
}

// A later raise or end of an alarm whose write is still kept goes behind it,
// even once the file takes writes again, so it is never written out of order.
TEST_F(AlertJournalTest, LaterWritesOfAKeptAlarmQueueBehindIt) {
    std::ofstream(journal, std::ios::binary)
        << AlertJournal::Encode({PendingAlert::Kind::kRaise, 9, 1, "n", "i", "s", 1,
                                 db::DateTimeFromText("2026-01-01 08:00:00")})
        << "\n";
    Restart();
    // Not replayed yet: the end must not find "nothing open" and pass it.
    EXPECT_EQ(helper->RestoreAlert(9, 1, "i", 1), 1);
    EXPECT_EQ(helper->AddAlert(9, 1, "n", "i", "again", 1), 1);
    EXPECT_TRUE(helper->ReplayPendingAlerts());
    EXPECT_EQ(Main("SELECT id,end_status,subject FROM alert ORDER BY id"), "1|3|s\n2|0|again");
    // Another alarm meanwhile went straight in.
    EXPECT_EQ(helper->AddAlert(10, 1, "n", "i", "s", 1), 1);
    EXPECT_EQ(helper->PendingAlertWrites(), 0u);
}

TEST_F(AlertJournalTest, TornOrUnreadableLinesAreSkippedWithALine) {
    const std::string good = AlertJournal::Encode(
        {PendingAlert::Kind::kRaise, 5, 2, "n", "i", "s", 1, db::DateTimeFromText("2026-02-01 00:00:00")});
    const std::string good2 = AlertJournal::Encode(
        {PendingAlert::Kind::kRaise, 6, 2, "n", "i", "s", 1, db::DateTimeFromText("2026-02-01 00:00:01")});
    const std::vector<std::string> bad = {
        "garbage \x01\xff",
        "{\"kind\":\"raise\"}",                                                     // fields missing
        "{\"kind\":\"open\",\"data_id\":1,\"level\":1,\"signal_id\":\"i\",\"index\":1,\"decided\":\"2026-01-01 "
        "00:00:00\"}",                                                              // unknown kind
        "{\"kind\":\"end\",\"data_id\":-1,\"level\":1,\"signal_id\":\"i\",\"index\":1,\"decided\":\"2026-01-01 "
        "00:00:00\"}",                                                              // out of range
        "{\"kind\":\"end\",\"data_id\":1,\"level\":1,\"signal_id\":\"i\",\"index\":1,\"decided\":\"yesterday\"}",
        good + " trailing",
        ""};
    std::string text = good + "\n";
    for (const auto& line : bad) text += line + "\n";
    text += good2 + "\n" + good2.substr(0, good2.size() / 2);  // torn by a kill mid-append
    std::ofstream(journal, std::ios::binary) << text;

    trq::test::OutputCapture capture;
    Restart();
    EXPECT_EQ(helper->PendingAlertWrites(), 2u);
    const std::string out = capture.Out();
    for (std::size_t line = 2; line <= bad.size() + 1; ++line) {
        EXPECT_NE(out.find("line " + std::to_string(line) + " unreadable, skipped"), std::string::npos) << line;
    }
    EXPECT_NE(out.find("line " + std::to_string(bad.size() + 3) + " torn, skipped"), std::string::npos) << out;
    // The journal keeps only what was read, so the next entry starts a line of its own.
    EXPECT_EQ(ReadFile(journal), good + "\n" + good2 + "\n");
    EXPECT_TRUE(helper->ReplayPendingAlerts());
    EXPECT_EQ(Main("SELECT data_id FROM alert ORDER BY id"), "5\n6");
}

// Past the bound a write is refused (the caller reports it not stored, so
// the engine tries it again), with one loud line until there is room again.
TEST(DeferredAlertsTest, TheBoundRefusesFurtherWritesWithOneLine) {
    TempDir dir;
    bool takes = false;
    std::vector<std::uint32_t> written;
    DeferredAlerts kept(dir.file("j"), [&](const std::vector<PendingAlert>& batch) {
        if (!takes) return false;
        for (const auto& e : batch) written.push_back(e.data_id);
        return true;
    }, 3, std::chrono::hours(1));
    const auto write = [](std::uint32_t id) {
        return PendingAlert{PendingAlert::Kind::kRaise, id, 1, "n", "i", "s", 1,
                            boost::posix_time::second_clock::local_time()};
    };
    trq::test::OutputCapture capture;
    for (std::uint32_t id = 1; id <= 3; ++id) EXPECT_TRUE(kept.Defer(write(id)));
    EXPECT_FALSE(kept.Defer(write(4)));
    EXPECT_FALSE(kept.Defer(write(5)));
    EXPECT_FALSE(kept.Flush());
    const std::string full = capture.Out();
    EXPECT_EQ(Count(full, "alarm writes pending reached 3"), 1) << full;
    EXPECT_EQ(kept.Size(), 3u);

    takes = true;
    EXPECT_TRUE(kept.Flush());
    EXPECT_EQ(written, (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_FALSE(std::filesystem::exists(dir.file("j")));
    trq::test::OutputCapture later;
    takes = false;
    for (std::uint32_t id = 6; id <= 9; ++id) kept.Defer(write(id));
    EXPECT_EQ(Count(later.Out(), "alarm writes pending reached 3"), 1);
}

}  // namespace
}  // namespace trq::test
