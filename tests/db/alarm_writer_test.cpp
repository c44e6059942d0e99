// The one ordered writer of alarm writes: callers journal and go on, the
// writer stores in decision order with the retry series, keeps what a locked
// file does not take, sets aside what the database refuses for good, and a
// restart stores every journalled write once, matched by its decision number.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "base/LogTopics.h"
#include "db/AlarmWriter.h"
#include "db/AlertJournal.h"
#include "db/DateTime.h"
#include "tests/db/AlertFixture.h"
#include "tests/db/FailingDisk.h"
#include "tests/support/DescriptorsTaken.h"
#include "tests/support/OutputCapture.h"
#include "tests/support/SmallFilesystem.h"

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

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Nothing waits in the journal: it is kept, emptied.
bool Emptied(const std::string& journal) {
    return std::filesystem::is_regular_file(journal) && std::filesystem::file_size(journal) == 0;
}

AlarmWrite Write(AlarmWrite::Kind kind, std::uint64_t seq, std::uint32_t data_id, const std::string& at,
                 const std::string& subject = "s") {
    AlarmWrite w;
    w.kind = kind;
    w.seq = seq;
    w.data_id = data_id;
    w.level = 1;
    w.signal_id = kind == AlarmWrite::Kind::kEvent ? "1" : "i";
    w.index = kind == AlarmWrite::Kind::kEvent ? 1 : 1005;
    if (kind != AlarmWrite::Kind::kEnd) {
        w.signal_name = "n";
        w.subject = subject;
    }
    w.decided = db::DateTimeFromText(at);
    return w;
}

std::string Lines(const std::vector<AlarmWrite>& writes) {
    std::string text;
    for (const auto& w : writes) text += AlertJournal::Encode(w) + "\n";
    return text;
}

// Waits out the rest of the current wall-clock second, so the next few
// decisions fall in one second.
void StartOfASecond() {
    const std::string now = NowText();
    while (NowText() == now) std::this_thread::sleep_for(2ms);
}

// Pauses of the time seam, counted per thread, without sleeping.
class ThreadPauses {
  public:
    ThreadPauses() {
        SetTimeHooks({nullptr, [this](std::chrono::microseconds d) {
                          std::lock_guard<std::mutex> lock(mutex_);
                          pauses_[std::this_thread::get_id()].push_back(d);
                      }});
    }
    ~ThreadPauses() { SetTimeHooks({}); }
    std::vector<std::chrono::microseconds> On(std::thread::id id) {
        std::lock_guard<std::mutex> lock(mutex_);
        return pauses_[id];
    }
    std::vector<std::chrono::microseconds> Elsewhere(std::thread::id id) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::chrono::microseconds> all;
        for (const auto& [thread, p] : pauses_)
            if (thread != id) all.insert(all.end(), p.begin(), p.end());
        return all;
    }

  private:
    std::mutex mutex_;
    std::map<std::thread::id, std::vector<std::chrono::microseconds>> pauses_;
};

class AlarmWriterTest : public AlertSiteTest {
  protected:
    void SetUp() override {
        AlertSiteTest::SetUp();
        journal = AlertJournal::PathFor(main_path);
        refused = AlertJournal::RefusedPathFor(main_path);
    }
    std::string Rows() {
        return Main(
            "SELECT id,data_id,level,signal_id,signal_index,end_status,added_datetime,restore_datetime "
            "FROM alert ORDER BY id");
    }
    // A restart: a new helper on the same files.
    void Restart() {
        helper.reset();
        helper = MakeHelper();
    }
    // Stores what waits; Flush meets a write the writer's thread is trying
    // only once its pass is over.
    void Drain() {
        ASSERT_TRUE(Eventually([&] { return helper->FlushAlarmWrites(); }));
    }

    std::string journal;
    std::string refused;
};

TEST_F(AlarmWriterTest, JournalAndRefusedFileLiveBesideTheMainFile) {
    EXPECT_EQ(AlertJournal::PathFor("/site/TRQDevice.db"), "/site/TRQDevice_pending_alerts.journal");
    EXPECT_EQ(AlertJournal::PathFor("TRQDevice.db"), "TRQDevice_pending_alerts.journal");
    EXPECT_EQ(AlertJournal::PathFor("/a.b/main"), "/a.b/main_pending_alerts.journal");
    EXPECT_EQ(AlertJournal::RefusedPathFor("/site/TRQDevice.db"), "/site/TRQDevice_refused_alerts.journal");
}

// With the file locked the callers answer at once, with their trace lines
// only and without a pause on their thread; the writer then runs each
// write's retry series (its lines and pauses) and keeps it with one line.
TEST_F(AlarmWriterTest, CallersNeverWaitAndTheWriterRunsTheSeries) {
    ExclusiveLock lock(main_path);
    const std::string locked = "database is locked";
    struct Case {
        const char* name;
        std::function<int(DatabaseHelper&)> call;
        std::string caller_lines;
        bool caller_gated;        // the caller's lines only with log_database
        std::string writer_line;  // each of the 11 tries
        bool writer_gated;
        std::chrono::milliseconds pause;
        std::string kept_line;
    };
    const std::vector<Case> cases = {
        {"AddAlert", [](DatabaseHelper& h) { return h.AddAlert(6, 1, "n", "i", "s", 1); },
         "DatabaseHelper::AddAlert 6 level:1 signal_name:n signal_id:i\nDatabaseHelper::AddAlert 6\n", false,
         "SaveObject odb::exception:" + locked + "\n", false, 1000ms,
         "alarm raise kept until the database takes it: 6 level:1 signal_id:i\n"},
        {"RestoreAlert", [](DatabaseHelper& h) { return h.RestoreAlert(5, 1, "i", 1001); },
         "DatabaseHelper::RestoreAlert 5 level:1 signal_id:i index:1001\n", true, "RestoreAlert " + locked + "\n",
         true, 500ms, "alarm end kept until the database takes it: 5 level:1 signal_id:i\n"},
        {"AddEventAlert", [](DatabaseHelper& h) { return h.AddEventAlert(5, "n", "s"); }, "", false,
         "SaveObject odb::exception:" + locked + "\n", false, 1000ms,
         "alarm event kept until the database takes it: 5 level:1 signal_id:1\n"},
    };
    for (const bool log_db : {false, true}) {
        trq::SetLogOn(trq::LogTopic::kDatabase, log_db);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (log_db ? " with log_database" : " without log_database"));
            // Each case starts without the last one's kept write; the last
            // writer is gone, else it would write its journal afresh.
            std::filesystem::remove(journal);
            ThreadPauses pauses;
            DatabaseHelper fresh(main_path, history_path, 0, notifier);
            OutputCapture capture;
            EXPECT_EQ(c.call(fresh), 1);
            EXPECT_TRUE(pauses.On(std::this_thread::get_id()).empty());
            EXPECT_EQ(fresh.PendingAlertWrites(), 1u);
            EXPECT_FALSE(fresh.FlushAlarmWrites());  // once the writer's first series is over
            std::string expected = c.caller_gated && !log_db ? "" : c.caller_lines;
            // The series ran once, on whichever thread took the write first,
            // and the flush after it made one quiet try.
            for (int i = 0; i < 11 && (log_db || !c.writer_gated); ++i) expected += c.writer_line;
            EXPECT_EQ(capture.Out(), expected + c.kept_line);
            const auto all = pauses.Elsewhere({});
            EXPECT_EQ(all.size(), 11u);
            for (auto d : all) EXPECT_EQ(d, c.pause);
        }
    }
}

// An alarm begins and ends while another writer holds the file for longer
// than the retry series: both writes are kept, and once the lock goes the
// alarm is stored once, raised and ended at the moments they were decided,
// and each change is notified only then.
TEST_F(AlarmWriterTest, EpisodeUnderALongLockIsStoredRaisedAndEndedOnceTheLockGoes) {
    PauseRecorder pauses;  // the retry series runs without waiting
    OutputCapture capture;
    auto lock = std::make_unique<ExclusiveLock>(main_path);
    const std::string subject = "温度过高 阈值:30.00\n\"x\"";

    const std::string raise_from = NowText();
    EXPECT_EQ(helper->AddAlert(42, 2, "35", "0101001001", subject, 1003), 1);
    const std::string raise_to = NowText();
    EXPECT_FALSE(helper->FlushAlarmWrites());  // the series is over: kept
    std::this_thread::sleep_for(1100ms);       // so each time below falls in a second of its own

    const std::string end_from = NowText();
    EXPECT_EQ(helper->RestoreAlert(42, 2, "0101001001", 3), 1);
    const std::string end_to = NowText();
    std::this_thread::sleep_for(1100ms);
    EXPECT_TRUE(Paths().empty());  // nothing written, nothing told
    EXPECT_NE(ReadFile(journal), "");
    const std::string released = NowText();
    lock.reset();

    Drain();
    const std::string out = capture.Out();
    EXPECT_EQ(Main("SELECT count(*) FROM alert"), "1");
    EXPECT_EQ(Main("SELECT data_id,level,signal_name,signal_id,signal_index,subject,end_status FROM alert"),
              "42|2|35|0101001001|3|" + subject + "|3");
    const std::string added = Main("SELECT added_datetime FROM alert");
    const std::string ended = Main("SELECT restore_datetime FROM alert");
    EXPECT_GE(added, raise_from);
    EXPECT_LE(added, raise_to);
    EXPECT_GE(ended, end_from);
    EXPECT_LE(ended, end_to);
    EXPECT_LT(ended, released);
    EXPECT_TRUE(Emptied(journal));
    EXPECT_EQ(helper->PendingAlertWrites(), 0u);
    EXPECT_TRUE(listener.WaitForRequests(2));
    EXPECT_EQ(Paths(), (std::vector<std::string>{Get(1), Get(1)}));
    EXPECT_EQ(
        Occurrences(out, "alarm raise kept until the database takes it: 42 level:2 signal_id:0101001001"), 1);
    EXPECT_EQ(Occurrences(out, "alarm end kept until the database takes it: 42 level:2 signal_id:0101001001"),
              1);
    EXPECT_EQ(Occurrences(out, "alarm writes kept for later stored: 2"), 1);
}

// A file that takes the write within the series: the row carries the moment
// the raise (or end) was decided, not the moment a later try succeeded.
TEST_F(AlarmWriterTest, RowsCarryTheDecisionTimeWhenALaterTrySucceeds) {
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
        EXPECT_TRUE(helper->FlushAlarmWrites());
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

// Writes journalled by a run that ended before the file took them are stored
// by the next run, each once: also when that run had stored some or all of
// them and ended before it could trim them from the journal.
TEST_F(AlarmWriterTest, RestartStoresJournalledWritesOnce) {
    using K = AlarmWrite::Kind;
    const std::vector<AlarmWrite> first = {Write(K::kRaise, 11, 7, "2026-01-01 08:00:00"),
                                           Write(K::kEnd, 12, 7, "2026-01-01 08:05:00")};
    std::vector<AlarmWrite> all = first;
    for (const auto& w : {Write(K::kRaise, 13, 8, "2026-01-02 09:00:00"), Write(K::kEvent, 14, 8, "2026-01-02 09:00:01"),
                          Write(K::kRaise, 15, 7, "2026-01-03 10:00:00")})
        all.push_back(w);
    const std::string expected =
        "1|7|1|i|5|3|2026-01-01 08:00:00|2026-01-01 08:05:00\n"
        "2|8|1|i|5|0|2026-01-02 09:00:00|NULL\n"
        "3|8|1|1|1|0|2026-01-02 09:00:01|NULL\n"
        "4|7|1|i|5|0|2026-01-03 10:00:00|NULL";
    // The first two stored by a run killed before it trimmed them; more decided meanwhile.
    std::ofstream(journal, std::ios::binary) << Lines(first);
    Restart();
    EXPECT_TRUE(helper->FlushAlarmWrites());
    for (int life = 0; life < 3; ++life) {
        SCOPED_TRACE(life);
        std::ofstream(journal, std::ios::binary) << Lines(all);  // as a kill before the trim leaves it
        Restart();
        EXPECT_EQ(helper->PendingAlertWrites(), 5u);
        EXPECT_TRUE(helper->FlushAlarmWrites());
        EXPECT_EQ(helper->PendingAlertWrites(), 0u);
        EXPECT_TRUE(Emptied(journal));
        EXPECT_EQ(Rows(), expected);
    }
    // Told once per raise and end, the first time it was written; never the event.
    EXPECT_EQ(Paths(), (std::vector<std::string>{Get(1), Get(1), Get(2), Get(4)}));
}

// Raise, end and raise again within one wall-clock second, with the second
// raise kept: it is stored, since a write is matched by its number, not its time.
TEST_F(AlarmWriterTest, ReRaiseInTheSecondOfItsEndIsStored) {
    PauseRecorder pauses;
    StartOfASecond();
    EXPECT_EQ(helper->AddAlert(7, 1, "n", "i", "first", 1), 1);
    EXPECT_EQ(helper->RestoreAlert(7, 1, "i", 1), 1);
    EXPECT_TRUE(helper->FlushAlarmWrites());
    {
        ExclusiveLock lock(main_path);
        EXPECT_EQ(helper->AddAlert(7, 1, "n", "i", "again", 1), 1);
        EXPECT_FALSE(helper->FlushAlarmWrites());  // kept
    }
    EXPECT_TRUE(helper->FlushAlarmWrites());
    EXPECT_TRUE(helper->HasAlert(7, 1, "i", 1));
    EXPECT_EQ(Main("SELECT id,end_status,subject FROM alert ORDER BY id"), "1|3|first\n2|0|again");
    // All three fell in one second.
    EXPECT_EQ(Main("SELECT count(DISTINCT added_datetime) FROM alert"), "1");
    EXPECT_EQ(Main("SELECT count(*) FROM alert WHERE restore_datetime = added_datetime"), "1");
}

// A kill between the commit and the journal's trim, where the end and the
// re-raise fall in one second: the replay leaves the re-raised row open.
TEST_F(AlarmWriterTest, ReplayAfterAKillBeforeTheTrimKeepsTheReRaisedRowOpen) {
    PauseRecorder pauses;
    StartOfASecond();
    std::string kept;
    {
        ExclusiveLock lock(main_path);
        EXPECT_EQ(helper->AddAlert(7, 1, "n", "i", "first", 1), 1);
        EXPECT_EQ(helper->RestoreAlert(7, 1, "i", 1), 1);
        EXPECT_EQ(helper->AddAlert(7, 1, "n", "i", "again", 1), 1);
        kept = ReadFile(journal);  // what a kill after the commit, before the trim, leaves
    }
    EXPECT_TRUE(helper->FlushAlarmWrites());
    const std::string stored = Rows();
    EXPECT_EQ(Main("SELECT id,end_status,subject FROM alert ORDER BY id"), "1|3|first\n2|0|again");
    EXPECT_EQ(Main("SELECT count(DISTINCT added_datetime) FROM alert"), "1");
    helper.reset();
    std::ofstream(journal, std::ios::binary) << kept;
    Restart();
    EXPECT_EQ(helper->PendingAlertWrites(), 3u);
    EXPECT_TRUE(helper->HasAlert(7, 1, "i", 1));
    EXPECT_TRUE(helper->FlushAlarmWrites());
    EXPECT_EQ(Rows(), stored);
    EXPECT_TRUE(helper->HasAlert(7, 1, "i", 1));
}

// A write the database refuses for good (here a trigger) is set aside with
// one loud line; a write kept behind it under a lock is stored once the lock
// goes, and nothing waits for the refused one.
TEST_F(AlarmWriterTest, RefusedWriteIsSetAsideAndTheQueueGoesOn) {
    PauseRecorder pauses;
    Main("CREATE TRIGGER refuse BEFORE INSERT ON alert WHEN NEW.data_id = 66 BEGIN SELECT RAISE(ABORT, 'no "
         "rows of 66'); END;");
    OutputCapture capture;
    {
        ExclusiveLock lock(main_path);
        EXPECT_EQ(helper->AddAlert(66, 1, "n", "i", "s", 1), 1);
        EXPECT_EQ(helper->AddAlert(67, 1, "n", "i", "s", 1), 1);
        EXPECT_FALSE(helper->FlushAlarmWrites());  // both kept, 67 behind 66
    }
    Drain();
    const std::string out = capture.Out();
    EXPECT_EQ(Main("SELECT data_id, end_status FROM alert"), "67|0");
    EXPECT_EQ(helper->PendingAlertWrites(), 0u);
    EXPECT_TRUE(Emptied(journal));
    // Set aside whole, with the database's reason, in the line form of the journal.
    const std::string aside = ReadFile(refused);
    ASSERT_EQ(Occurrences(aside, "\n"), 1) << aside;
    AlarmWrite w;
    ASSERT_TRUE(AlertJournal::Decode(aside.substr(0, aside.size() - 1), w));
    EXPECT_EQ(w.Names(), "66 level:1 signal_id:i");
    EXPECT_NE(aside.find("\"refused\":\"no rows of 66\""), std::string::npos);
    EXPECT_EQ(Occurrences(out, "ALARM raise REFUSED BY THE DATABASE (no rows of 66), set aside in " +
                                   refused + ": 66 level:1 signal_id:i"),
              1)
        << out;
    // A restart does not try it again.
    Restart();
    EXPECT_EQ(helper->PendingAlertWrites(), 0u);
}

// Writes bytes into the file where it is (the same file, not a new one).
void OverwriteInPlace(const std::string& path, std::size_t at, const std::string& bytes) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(at));
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string Garbage(std::size_t size) {
    std::string text;
    while (text.size() < size) text += "no database here; ";
    text.resize(size);
    return text;
}

// An alarm's raise, stored; then, decided while the file is held by another
// writer, its end, a raise of another level and an event of the same device.
// Rows they leave once stored: "level|signal_id|end_status" each.
void DecideAnEpisode(DatabaseHelper& helper, unsigned data_id) {
    EXPECT_EQ(helper.RestoreAlert(data_id, 1, "i", 1), 1);
    EXPECT_EQ(helper.AddAlert(data_id, 2, "n", "j", "s", 1), 1);
    EXPECT_EQ(helper.AddEventAlert(data_id, "n", "s"), 1);
}
const char* const kEpisodeRows = "1|i|3\n2|j|0\n1|1|0";

// The main file fails as a whole: every write decided meanwhile is kept,
// however many tries meet the fault (none is set aside as a refusal of its
// own), and each is stored once when the file is sound again.
TEST_F(AlarmWriterTest, WritesMeetingAFileThatFailsAsAWholeAreKeptUntilItIsSound) {
    struct Case {
        const char* name;
        std::function<void(const std::string& sound)> damage;  // sound: the file's bytes before
    };
    std::unique_ptr<FailingDisk> disk;  // for the I/O errors, from before the first connection
    const std::vector<Case> cases = {
        {"overwritten in place by bytes that are no database",
         [&](const std::string& sound) { OverwriteInPlace(main_path, 0, Garbage(sound.size())); }},
        {"its pages after the first overwritten in place",
         [&](const std::string& sound) {
             OverwriteInPlace(main_path, 4096, Garbage(sound.size() - 4096));
             // A changed file: connections drop what they cached of it.
             OverwriteInPlace(main_path, 24, std::string(1, static_cast<char>(sound[24] + 1)));
         }},
        {"emptied in place", [&](const std::string&) { std::filesystem::resize_file(main_path, 0); }},
        {"writes failing with an I/O error", [&](const std::string&) { disk->FailWrites(SQLITE_IOERR_WRITE); }},
        {"writes failing on a full disk", [&](const std::string&) { disk->FailWrites(SQLITE_FULL); }},
    };
    helper.reset();
    disk = std::make_unique<FailingDisk>();
    helper = MakeHelper();
    PauseRecorder pauses;
    unsigned data_id = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++data_id;
        EXPECT_EQ(helper->AddAlert(data_id, 1, "n", "i", "s", 1), 1);
        Drain();
        const std::string sound = ReadFile(main_path);
        {
            ExclusiveLock lock(main_path);
            DecideAnEpisode(*helper, data_id);
            EXPECT_FALSE(helper->FlushAlarmWrites());  // the series met the lock: kept
            c.damage(sound);
        }
        for (int pass = 0; pass < 5; ++pass) EXPECT_FALSE(helper->FlushAlarmWrites());
        EXPECT_EQ(helper->PendingAlertWrites(), 3u);
        EXPECT_FALSE(std::filesystem::exists(refused));

        disk->FailWrites(SQLITE_OK);
        std::ofstream(main_path, std::ios::binary) << sound;  // written back in place
        Drain();
        EXPECT_EQ(Main("SELECT level,signal_id,end_status FROM alert WHERE data_id=" + std::to_string(data_id) +
                       " ORDER BY id"),
                  kEpisodeRows);
        EXPECT_TRUE(Emptied(journal));
    }
    helper.reset();  // its connections go through the disk
}

// The files are replaced under the daemon, as an operator restores them from
// a backup, or removed for a while: the writes decided meanwhile are stored
// in the file now at the path, once, reads see that file, and the history
// file is followed alike. The old file gets nothing more.
TEST_F(AlarmWriterTest, FilesReplacedOrRemovedAreFollowedToTheFileAtThePath) {
    struct Case {
        const char* name;
        // Takes the file at path away or replaces it; the copy to put back
        // afterwards, if any, is "<path>.backup".
        std::function<void(const std::string& path)> away;
        bool put_back;
    };
    const auto remove = [](const std::string& path) { std::filesystem::remove(path); };
    const std::vector<Case> cases = {
        {"removed, then a copy put back", remove, true},
        {"replaced at once by a copy renamed over it",
         [](const std::string& path) { std::filesystem::rename(path + ".backup", path); }, false},
        {"moved away, then a copy put back",
         [](const std::string& path) { std::filesystem::rename(path, path + ".old"); }, true},
    };
    PauseRecorder pauses;
    unsigned data_id = 200;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++data_id;
        const std::string old_main = main_path + ".old";
        std::filesystem::remove(old_main);
        EXPECT_EQ(helper->AddAlert(data_id, 1, "n", "i", "s", 1), 1);
        Drain();
        const std::string key = "copy" + std::to_string(data_id);
        EXPECT_EQ(helper->GetConfigKey(key), "");
        EXPECT_NE(helper->SaveHistoryObject(*std::make_unique<device_history>()), 0u);
        for (const auto& path : {main_path, history_path}) {
            std::filesystem::copy_file(path, path + ".backup", std::filesystem::copy_options::overwrite_existing);
        }
        SqliteTool(main_path + ".backup", "UPDATE config SET value='backup' WHERE key='" + key + "'");
        const std::string history_rows = History("SELECT count(*) FROM device_history");
        {
            ExclusiveLock lock(main_path);  // so the writes are decided before the file goes
            DecideAnEpisode(*helper, data_id);
            c.away(main_path);
            c.away(history_path);
        }
        if (c.put_back) {
            EXPECT_FALSE(helper->FlushAlarmWrites());
            EXPECT_EQ(helper->PendingAlertWrites(), 3u);
            for (const auto& path : {main_path, history_path}) std::filesystem::rename(path + ".backup", path);
        }
        Drain();
        EXPECT_EQ(Main("SELECT level,signal_id,end_status FROM alert WHERE data_id=" + std::to_string(data_id) +
                       " ORDER BY id"),
                  kEpisodeRows);
        EXPECT_EQ(helper->GetConfigKey(key), "backup");
        EXPECT_NE(helper->SaveHistoryObject(*std::make_unique<device_history>()), 0u);
        EXPECT_EQ(History("SELECT count(*) FROM device_history"), std::to_string(std::stoi(history_rows) + 1));
        if (std::filesystem::exists(old_main)) {
            EXPECT_EQ(SqliteTool(old_main, "SELECT count(*) FROM alert WHERE data_id=" + std::to_string(data_id)),
                      "1");
        }
        EXPECT_FALSE(std::filesystem::exists(refused));
    }
}

// The journal is removed or replaced under the daemon, before the writes of
// an episode are decided under a lock or once they are kept: the writer
// writes it afresh at its path with every waiting write, with one line, so
// the daemon stopped under the lock (as a kill leaves it) and started again
// stores each write once.
TEST_F(AlarmWriterTest, AJournalRemovedOrReplacedIsWrittenAfreshWithEveryWaitingWrite) {
    const auto remove = [](const std::string& path) { std::filesystem::remove(path); };
    const auto replace_by_empty = [](const std::string& path) {
        std::ofstream(path + ".other", std::ios::binary).flush();
        std::filesystem::rename(path + ".other", path);
    };
    const auto move_away = [](const std::string& path) { std::filesystem::rename(path, path + ".old"); };
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> away;
        bool once_kept;  // taken away once the writes are kept, else before they are decided
        int waiting;     // the writes the new file is written with
    };
    const std::vector<Case> cases = {
        {"removed before", remove, false, 0},
        {"replaced by an empty file before", replace_by_empty, false, 0},
        {"moved away before", move_away, false, 0},
        {"removed once kept", remove, true, 3},
        {"replaced by an empty file once kept", replace_by_empty, true, 3},
    };
    PauseRecorder pauses;
    unsigned data_id = 400;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++data_id;
        OutputCapture capture;
        EXPECT_EQ(helper->AddAlert(data_id, 1, "n", "i", "s", 1), 1);
        Drain();
        if (!c.once_kept) c.away(journal);
        {
            ExclusiveLock lock(main_path);
            DecideAnEpisode(*helper, data_id);
            EXPECT_FALSE(helper->FlushAlarmWrites());  // the series met the lock: kept
            if (c.once_kept) {
                c.away(journal);
                EXPECT_FALSE(helper->FlushAlarmWrites());  // the next pass keeps them again
            }
            bool skipped = false;
            EXPECT_EQ(AlertJournal(journal).Load(skipped).size(), 3u);
            helper.reset();  // stopped with the writes waiting
        }
        EXPECT_EQ(Occurrences(capture.Out(), "alarm journal " + journal +
                                                 " was removed or replaced: written afresh with " +
                                                 std::to_string(c.waiting) + " waiting writes"),
                  1);
        helper = MakeHelper();
        Drain();
        EXPECT_EQ(Main("SELECT level,signal_id,end_status FROM alert WHERE data_id=" + std::to_string(data_id) +
                       " ORDER BY id"),
                  kEpisodeRows);
        EXPECT_TRUE(Emptied(journal));
        std::filesystem::remove(journal + ".old");
    }
}

// Ends a death test's child, whose destructors never run: the site it made
// for itself goes first.
[[noreturn]] void EndChild(const TempDir& site, int code) {
    site.Remove();
    std::_Exit(code);
}

// Descriptors run out (a flood of connections) while alarms begin and end:
// the decisions take none, as the journal stays open from the start, and the
// writes are kept until the file can be written again. Ends the process.
[[noreturn]] void DecideWithoutDescriptors(DatabaseHelper& helper, const std::string& main_path,
                                           const TempDir& site) {
    PauseRecorder pauses;
    helper.StartAlarmWriter();  // as start-up does
    const auto fail = [&site](const std::string& why) {
        std::fprintf(stderr, "%s\n", why.c_str());
        EndChild(site, 1);
    };
    if (helper.AddAlert(301, 1, "n", "i", "s", 1) != 1 || !Eventually([&] { return helper.FlushAlarmWrites(); }))
        fail("the first raise was not stored");
    std::vector<int> answers;
    {
        ExclusiveLock lock(main_path);  // the writer keeps them: none is stored while starved
        const int like = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        DescriptorsTaken taken(like);
        if (::open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) fail("descriptors were left");
        answers = {helper.RestoreAlert(301, 1, "i", 1), helper.AddAlert(301, 2, "n", "j", "s", 1),
                   helper.AddEventAlert(301, "n", "s")};
        helper.FlushAlarmWrites();
        ::close(like);
    }
    if (answers != std::vector<int>{1, 1, 1}) fail("a decision was not kept without a descriptor");
    if (!Eventually([&] { return helper.FlushAlarmWrites(); })) fail("the kept writes were not stored");
    const std::string rows = SqliteTool(main_path, "SELECT level,signal_id,end_status FROM alert ORDER BY id");
    if (rows != kEpisodeRows) fail("rows: " + rows);
    std::fprintf(stderr, "kept without a descriptor and stored once\n");
    EndChild(site, 0);
}

TEST_F(AlarmWriterTest, DecidingAtTheDescriptorLimitTakesNoDescriptor) {
    if (!kStarvationRuns) GTEST_SKIP() << kNoStarvationUnderSanitizers;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(DecideWithoutDescriptors(*helper, main_path, dir), testing::ExitedWithCode(0),
                "kept without a descriptor and stored once");
}

// What the waiting writes say of an alarm is what HasAlert answers, before
// the file is asked: the newest of them wins.
TEST_F(AlarmWriterTest, HasAlertSeesTheNewestWaitingWrite) {
    Main("INSERT INTO alert VALUES (NULL,7,1,'n','i','',1,0,0,'2026-06-01 08:30:05',NULL)");
    ExclusiveLock lock(main_path);
    PauseRecorder pauses;
    EXPECT_EQ(helper->RestoreAlert(7, 1, "i", 1001), 1);
    EXPECT_FALSE(helper->HasAlert(7, 1, "i", 1));
    EXPECT_EQ(helper->AddAlert(7, 1, "n", "i", "s", 1), 1);
    EXPECT_TRUE(helper->HasAlert(7, 1, "i", 1));
    EXPECT_EQ(helper->AddAlert(8, 2, "n", "j", "s", 1), 1);
    EXPECT_TRUE(helper->HasAlert(8, 2, "j", 1001));
    EXPECT_FALSE(helper->HasAlert(8, 3, "j", 1));  // no write waits: the file is asked (locked: false)
    EXPECT_EQ(helper->AddEventAlert(9, "n", "s"), 1);
    EXPECT_TRUE(helper->HasAlert(9, 1, "1", 1));
    helper.reset();  // its writer pauses through the recorder until it stops
}

// The box's wall clock set by the test, so each decision's time is known.
class SetWallClock {
  public:
    SetWallClock() {
        SetWallClockHook(
            [this] { return std::chrono::system_clock::time_point(std::chrono::seconds(now_.load())); });
    }
    ~SetWallClock() { SetWallClockHook(nullptr); }
    // "2026-03-01 08:00:00", read as UTC (the fixture's local time).
    void Set(const std::string& text) {
        const auto t =
            db::DateTimeFromText(text) - boost::posix_time::ptime(boost::gregorian::date(1970, 1, 1));
        now_ = t.total_seconds();
    }
    // A decision made at that time: its answer.
    int At(const std::string& text, const std::function<int()>& decide) {
        Set(text);
        return decide();
    }

  private:
    std::atomic<long long> now_{0};
};

// When the journal cannot be written (here: a folder in its place), each
// decision is held in memory with one line and its caller answers 1; the
// next decision once the journal takes writes again journals them first, in
// order (one line each), and the database stores them with the times they
// were decided.
TEST_F(AlarmWriterTest, UnwritableJournalHoldsDecisionsInMemoryUntilTheJournalTakesThem) {
    PauseRecorder pauses;
    SetWallClock clock;
    std::filesystem::create_directory(journal);  // no file can be opened there
    std::string out;
    {
        ExclusiveLock lock(main_path);
        OutputCapture capture;
        EXPECT_EQ(clock.At("2026-03-01 08:00:00", [&] { return helper->AddAlert(7, 1, "n", "i", "s", 1); }),
                  1);
        EXPECT_EQ(clock.At("2026-03-01 08:00:05", [&] { return helper->RestoreAlert(7, 1, "i", 1); }), 1);
        EXPECT_EQ(clock.At("2026-03-01 08:00:06", [&] { return helper->AddEventAlert(7, "n", "s"); }), 1);
        EXPECT_EQ(helper->PendingAlertWrites(), 3u);
        std::filesystem::remove(journal);
        EXPECT_EQ(clock.At("2026-03-01 08:00:10", [&] { return helper->AddAlert(8, 1, "n", "i", "s", 1); }),
                  1);
        out = capture.Out();
    }
    const std::string reason = " held in memory only, the journal cannot be written (alarm journal " +
                               journal + ": open failed: Is a directory): ";
    for (const std::string& line :
         {"alarm raise" + reason + "7 level:1 signal_id:i\n",
          "alarm end" + reason + "7 level:1 signal_id:i\n",
          "alarm event" + reason + "7 level:1 signal_id:1\n",
          std::string("alarm raise held in memory written to the journal: 7 level:1 signal_id:i\n"),
          std::string("alarm end held in memory written to the journal: 7 level:1 signal_id:i\n"),
          std::string("alarm event held in memory written to the journal: 7 level:1 signal_id:1\n")})
        EXPECT_EQ(Occurrences(out, line), 1) << line << out;
    EXPECT_EQ(Occurrences(out, "held in memory only"), 3) << out;
    bool skipped = true;
    std::vector<std::string> journalled;
    for (const AlarmWrite& w : AlertJournal(journal).Load(skipped))
        journalled.push_back(std::string(w.KindText()) + " " + std::to_string(w.data_id));
    EXPECT_EQ(journalled, (std::vector<std::string>{"raise 7", "end 7", "event 7", "raise 8"}));
    Drain();
    EXPECT_EQ(Main("SELECT data_id,level,signal_id,end_status,added_datetime,restore_datetime FROM alert "
                   "ORDER BY id"),
              "7|1|i|3|2026-03-01 08:00:00|2026-03-01 08:00:05\n"
              "7|1|1|0|2026-03-01 08:00:06|NULL\n"
              "8|1|i|0|2026-03-01 08:00:10|NULL");
}

// While the journal cannot be written the database may take a decision
// first: it is stored with its own time, and one line says so.
TEST_F(AlarmWriterTest, DecisionHeldInMemoryIsStoredWhenTheDatabaseTakesItFirst) {
    PauseRecorder pauses;
    SetWallClock clock;
    std::filesystem::create_directory(journal);
    OutputCapture capture;
    EXPECT_EQ(clock.At("2026-03-01 09:00:00", [&] { return helper->AddAlert(7, 1, "n", "i", "s", 1); }), 1);
    clock.Set("2026-03-01 09:00:30");
    Drain();
    const std::string out = capture.Out();
    EXPECT_EQ(Occurrences(out, "alarm raise held in memory only"), 1) << out;
    EXPECT_EQ(Occurrences(out, "alarm raise held in memory stored: 7 level:1 signal_id:i\n"), 1) << out;
    std::filesystem::remove(journal);
    EXPECT_EQ(Main("SELECT data_id,end_status,added_datetime FROM alert"), "7|0|2026-03-01 09:00:00");
}

// The site on a real filesystem that fills (a small tmpfs). An alarm begins
// and ends while it is full: neither decision can be journalled nor stored,
// both are held in memory and answered 1. Once space comes back (no restart)
// the alarm is stored, raised and ended, with the times it was decided.
TEST_F(AlarmWriterTest, EpisodeOnAFullFilesystemIsStoredWithItsOwnTimesOnceSpaceComesBack) {
    if (!PrivateMounts()) GTEST_SKIP() << "needs a mount namespace of its own (root)";
    helper.reset();
    SmallFilesystem disk(dir.path(), 256 * 1024);
    helper = MakeHelper();
    PauseRecorder pauses;
    SetWallClock clock;
    ASSERT_TRUE(disk.Fill());
    OutputCapture capture;
    EXPECT_EQ(clock.At("2026-03-01 10:00:00", [&] { return helper->AddAlert(7, 1, "n", "i", "s", 1); }), 1);
    EXPECT_EQ(clock.At("2026-03-01 10:00:20", [&] { return helper->RestoreAlert(7, 1, "i", 1); }), 1);
    clock.Set("2026-03-01 10:00:40");
    EXPECT_FALSE(helper->FlushAlarmWrites());  // the full disk takes nothing
    EXPECT_EQ(helper->PendingAlertWrites(), 2u);
    disk.Free();
    clock.Set("2026-03-01 10:01:00");
    Drain();
    const std::string out = capture.Out();
    EXPECT_EQ(Occurrences(out, "held in memory only, the journal cannot be written"), 2) << out;
    EXPECT_NE(out.find("No space left on device"), std::string::npos) << out;
    EXPECT_EQ(Occurrences(out, "held in memory written to the journal: 7 ") +
                  Occurrences(out, "held in memory stored: 7 "),
              2)
        << out;
    EXPECT_EQ(Main("SELECT data_id,end_status,added_datetime,restore_datetime FROM alert"),
              "7|3|2026-03-01 10:00:00|2026-03-01 10:00:20");
    helper.reset();  // before the filesystem goes
}

// A later raise or end of an alarm whose write still waits goes behind it,
// even once the file takes writes again, so it is never written out of order.
TEST_F(AlarmWriterTest, LaterWritesOfAWaitingAlarmQueueBehindIt) {
    std::ofstream(journal, std::ios::binary)
        << Lines({Write(AlarmWrite::Kind::kRaise, 5, 9, "2026-01-01 08:00:00")});
    Restart();
    // Not stored yet: the end must not find "nothing open" and pass it.
    EXPECT_EQ(helper->RestoreAlert(9, 1, "i", 1005), 1);
    EXPECT_EQ(helper->AddAlert(9, 1, "n", "i", "again", 1005), 1);
    EXPECT_TRUE(helper->FlushAlarmWrites());
    EXPECT_EQ(Main("SELECT id,end_status,subject FROM alert ORDER BY id"), "1|3|s\n2|0|again");
}

TEST_F(AlarmWriterTest, TornOrUnreadableLinesAreSkippedWithALine) {
    const std::string good = AlertJournal::Encode(Write(AlarmWrite::Kind::kRaise, 3, 5, "2026-02-01 00:00:00"));
    const std::string good2 = AlertJournal::Encode(Write(AlarmWrite::Kind::kRaise, 4, 6, "2026-02-01 00:00:01"));
    const std::vector<std::string> bad = {
        "garbage \x01\xff",
        "{\"kind\":\"raise\"}",  // fields missing
        "{\"kind\":\"open\",\"data_id\":1,\"level\":1,\"signal_id\":\"i\",\"index\":1,\"decided\":\"2026-01-01 "
        "00:00:00\"}",  // unknown kind
        "{\"kind\":\"end\",\"data_id\":-1,\"level\":1,\"signal_id\":\"i\",\"index\":1,\"decided\":\"2026-01-01 "
        "00:00:00\"}",  // out of range
        "{\"kind\":\"end\",\"seq\":-4,\"data_id\":1,\"level\":1,\"signal_id\":\"i\",\"index\":1,\"decided\":"
        "\"2026-01-01 00:00:00\"}",  // a number that is none
        "{\"kind\":\"end\",\"data_id\":1,\"level\":1,\"signal_id\":\"i\",\"index\":1,\"decided\":\"yesterday\"}",
        good + " trailing",
        ""};
    std::string text = good + "\n";
    for (const auto& line : bad) text += line + "\n";
    text += good2 + "\n" + good2.substr(0, good2.size() / 2);  // torn by a kill mid-append
    std::ofstream(journal, std::ios::binary) << text;

    OutputCapture capture;
    Restart();
    EXPECT_EQ(helper->PendingAlertWrites(), 2u);
    const std::string out = capture.Out();
    for (std::size_t line = 2; line <= bad.size() + 1; ++line) {
        EXPECT_NE(out.find("line " + std::to_string(line) + " unreadable, skipped"), std::string::npos) << line;
    }
    EXPECT_NE(out.find("line " + std::to_string(bad.size() + 3) + " torn, skipped"), std::string::npos) << out;
    // The journal keeps only what was read, so the next entry starts a line of its own.
    EXPECT_EQ(ReadFile(journal), good + "\n" + good2 + "\n");
    EXPECT_TRUE(helper->FlushAlarmWrites());
    EXPECT_EQ(Main("SELECT data_id FROM alert ORDER BY id"), "5\n6");
}

// A journal an earlier version wrote has no decision numbers: its writes
// are numbered when loaded, in order, and stored.
TEST_F(AlarmWriterTest, JournalWithoutNumbersIsNumberedAndStored) {
    std::string text;
    for (const auto& w : {Write(AlarmWrite::Kind::kRaise, 0, 5, "2026-02-01 00:00:00"),
                          Write(AlarmWrite::Kind::kEnd, 0, 5, "2026-02-01 00:00:05")}) {
        std::string line = AlertJournal::Encode(w);
        const auto at = line.find("\"seq\":0,");
        ASSERT_NE(at, std::string::npos) << line;
        text += line.erase(at, 8) + "\n";
    }
    std::ofstream(journal, std::ios::binary) << text;
    Restart();
    EXPECT_EQ(helper->PendingAlertWrites(), 2u);
    EXPECT_EQ(Occurrences(ReadFile(journal), "\"seq\":"), 2);
    EXPECT_TRUE(helper->FlushAlarmWrites());
    EXPECT_EQ(Rows(), "1|5|1|i|5|3|2026-02-01 00:00:00|2026-02-01 00:00:05");
}

// A full disk cuts an append short: the fragment is cut back off, so the
// next entry is read after a restart.
TEST(AlertJournalFileTest, AnAppendCutShortLeavesNoFragment) {
    TempDir dir;
    AlertJournal file(dir.file("j"));
    std::string error;
    const auto entry = [](std::uint64_t seq) {
        return Write(AlarmWrite::Kind::kRaise, seq, 7, "2026-02-01 00:00:00", std::string(200, 'x'));
    };
    ASSERT_TRUE(file.Append(entry(1), error)) << error;
    const auto size = std::filesystem::file_size(dir.file("j"));
    // The file may grow by 40 bytes only: the next append is cut short.
    const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    small.rlim_cur = size + 40;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool cut = file.Append(entry(2), error);
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, old_handler);
    EXPECT_FALSE(cut);
    EXPECT_NE(error.find("write failed: File too large"), std::string::npos) << error;
    EXPECT_EQ(std::filesystem::file_size(dir.file("j")), size);
    ASSERT_TRUE(file.Append(entry(3), error)) << error;

    // A fragment no cut could remove: the next entry starts a line of its own.
    std::ofstream(dir.file("j"), std::ios::binary | std::ios::app) << "{\"kind\":\"ra";
    ASSERT_TRUE(file.Append(entry(4), error)) << error;

    bool skipped = false;
    OutputCapture capture;
    const auto entries = file.Load(skipped);
    EXPECT_NE(capture.Out().find("line 3 unreadable, skipped"), std::string::npos);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].seq, 1u);
    EXPECT_EQ(entries[1].seq, 3u);
    EXPECT_EQ(entries[2].seq, 4u);
}

// Past the bound a write is refused (the caller reports it not stored, so
// the engine tries it again), with one loud line until there is room again.
TEST(AlarmWriterBoundTest, TheBoundRefusesFurtherWritesWithOneLine) {
    TempDir dir;
    PauseRecorder pauses;
    std::atomic<bool> takes{false};
    std::vector<std::uint32_t> written;  // by passes only, one at a time
    AlarmWriter::Settings settings;
    settings.bound = 3;
    settings.period = std::chrono::hours(1);
    AlarmWriter writer(dir.file("TRQDevice.db"), [&](const std::vector<AlarmWrite>& ws, bool) {
        if (!takes) return AlarmWriter::Outcome{AlarmWriter::Outcome::Kind::kBusy, "busy"};
        for (const auto& w : ws) written.push_back(w.data_id);
        return AlarmWriter::Outcome{};
    }, settings);
    const auto write = [](std::uint32_t id) { return Write(AlarmWrite::Kind::kRaise, 0, id, "2026-02-01 00:00:00"); };
    OutputCapture capture;
    for (std::uint32_t id = 1; id <= 3; ++id) EXPECT_TRUE(writer.Submit(write(id)));
    EXPECT_FALSE(writer.Submit(write(4)));
    EXPECT_FALSE(writer.Submit(write(5)));
    EXPECT_FALSE(writer.Flush());
    const std::string full = capture.Out();
    EXPECT_EQ(Occurrences(full, "alarm writes pending reached 3"), 1) << full;
    EXPECT_EQ(writer.Size(), 3u);

    takes = true;
    EXPECT_TRUE(writer.Flush());
    EXPECT_EQ(written, (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_TRUE(Emptied(AlertJournal::PathFor(dir.file("TRQDevice.db"))));
    OutputCapture later;
    takes = false;
    for (std::uint32_t id = 6; id <= 9; ++id) writer.Submit(write(id));
    EXPECT_EQ(Occurrences(later.Out(), "alarm writes pending reached 3"), 1);
}

// Writes that wait together are stored together, in order, at most
// `together` in one try; when such a try is refused the pass goes on one
// write at a time, so only the refused write is set aside.
TEST(AlarmWriterTogetherTest, WritesThatWaitTogetherAreStoredTogetherInOrder) {
    TempDir dir;
    PauseRecorder pauses;
    // Only this thread's flushes store: the writer's own thread, whenever it
    // wakes, finds the file busy, so the groups stored are the flushes' own.
    const std::thread::id flusher = std::this_thread::get_id();
    std::uint32_t refused = 0;                       // written between flushes
    std::vector<std::vector<std::uint32_t>> stored;  // each stored try's writes, by flushes only
    AlarmWriter::Settings settings;
    settings.period = std::chrono::hours(1);
    settings.series_tries = 1;
    settings.together = 3;
    AlarmWriter writer(dir.file("TRQDevice.db"), [&](const std::vector<AlarmWrite>& ws, bool) {
        using Kind = AlarmWriter::Outcome::Kind;
        if (std::this_thread::get_id() != flusher) return AlarmWriter::Outcome{Kind::kBusy, "busy"};
        std::vector<std::uint32_t> ids;
        for (const auto& w : ws) ids.push_back(w.data_id);
        if (std::find(ids.begin(), ids.end(), refused) != ids.end()) return AlarmWriter::Outcome{Kind::kRefused, "no"};
        stored.push_back(ids);
        return AlarmWriter::Outcome{};
    }, settings);
    struct Case {
        std::vector<std::uint32_t> decided;
        std::uint32_t refused;
        std::vector<std::vector<std::uint32_t>> stored;
    };
    const std::vector<Case> cases = {
        {{1, 2, 3, 4, 5, 6, 7}, 0, {{1, 2, 3}, {4, 5, 6}, {7}}},
        {{11, 12, 13, 14, 15, 16, 17}, 14, {{11, 12, 13}, {15}, {16}, {17}}},
    };
    OutputCapture capture;
    for (const auto& c : cases) {
        refused = c.refused;
        stored.clear();
        for (std::uint32_t id : c.decided)
            EXPECT_TRUE(writer.Submit(Write(AlarmWrite::Kind::kRaise, 0, id, "2026-02-01 00:00:00")));
        EXPECT_TRUE(writer.Flush());
        EXPECT_EQ(stored, c.stored);
    }
    EXPECT_EQ(Occurrences(capture.Out(), "ALARM raise REFUSED BY THE DATABASE (no)"), 1);
}

// Writes decided on many threads at once are numbered, journalled and
// stored in one order: the order of their numbers, each once.
TEST(AlarmWriterOrderTest, WritesOfManyThreadsAreStoredOnceInNumberOrder) {
    TempDir dir;
    std::vector<std::uint64_t> stored;  // by passes only, one at a time
    AlarmWriter writer(dir.file("TRQDevice.db"), [&](const std::vector<AlarmWrite>& ws, bool) {
        for (const auto& w : ws) stored.push_back(w.seq);
        return AlarmWriter::Outcome{};
    });
    constexpr int kThreads = 4, kEach = 100;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                auto w = Write(i % 2 ? AlarmWrite::Kind::kEnd : AlarmWrite::Kind::kRaise, 0,
                               static_cast<std::uint32_t>(t), "2026-02-01 00:00:00");
                EXPECT_TRUE(writer.Submit(w));
                writer.Newest(static_cast<std::uint32_t>(t), 1, "i", 5);
            }
        });
    }
    for (auto& t : threads) t.join();
    ASSERT_TRUE(Eventually([&] { return writer.Flush(); }));
    ASSERT_EQ(stored.size(), static_cast<std::size_t>(kThreads * kEach));
    EXPECT_TRUE(std::is_sorted(stored.begin(), stored.end()));
    EXPECT_EQ(std::adjacent_find(stored.begin(), stored.end()), stored.end());
}

}  // namespace
}  // namespace trq::test
