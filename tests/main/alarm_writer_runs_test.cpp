// The whole daemon with its one alarm writer: readings that cross their
// threshold every 8 s on two lines while another writer holds the main file
// for 40 s and for 90 s; an alarm the database refuses beside a locked file;
// the journal on a small filesystem that fills, across a kill; an alarm that
// begins and ends on a full disk.
//
// Each run takes minutes; they are named DISABLED_ and run by
// bench/daemon/fault-runs.sh (--gtest_also_run_disabled_tests), which prints
// their "fault-run" lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "db/AlertJournal.h"
#include "db/DateTime.h"
#include "tests/support/FaultSite.h"
#include "tests/support/SmallFilesystem.h"

namespace {

using namespace std::chrono_literals;
using namespace trq::test;
using Clock = std::chrono::steady_clock;


// Reads the daemon's output as it grows, line by line, and keeps per device
// its readings, its raise decisions and the longest time between two
// readings (the output is read every 10 ms).
class OutputWatch {
  public:
    OutputWatch(ChildProcess& daemon, std::vector<unsigned> ids) : daemon_(daemon), ids_(std::move(ids)) {
        Poll();
        Reset();
    }
    // Starts a window: the counts and gaps from now on.
    void Reset() {
        const auto now = Clock::now();
        for (unsigned id : ids_) stats_[id] = Stats{0, 0, 0.0, now};
    }
    // Reads for span, then closes the window: a gap still open counts too.
    void For(Clock::duration span) {
        const auto end = Clock::now() + span;
        while (Clock::now() < end) {
            std::this_thread::sleep_for(10ms);
            Poll();
        }
        const auto now = Clock::now();
        for (auto& [id, s] : stats_) s.longest = std::max(s.longest, Seconds(now - s.last));
    }
    int Readings(unsigned id) const { return stats_.at(id).readings; }
    int Raises(unsigned id) const { return stats_.at(id).raises; }
    double LongestGap(unsigned id) const { return stats_.at(id).longest; }

  private:
    struct Stats {
        int readings = 0;
        int raises = 0;
        double longest = 0.0;
        Clock::time_point last;
    };
    void Poll() {
        const std::string out = daemon_.Output();
        const auto now = Clock::now();
        for (std::size_t end; (end = out.find('\n', at_)) != std::string::npos; at_ = end + 1) {
            const std::string line = out.substr(at_, end - at_);
            const bool report = line.rfind(kReportLine, 0) == 0, raise = line.rfind(kRaiseLine, 0) == 0;
            if (!report && !raise) continue;
            const std::size_t from = report ? sizeof kReportLine - 1 : sizeof kRaiseLine - 1;
            const unsigned id = static_cast<unsigned>(std::strtoul(line.c_str() + from, nullptr, 10));
            auto it = stats_.find(id);
            if (it == stats_.end()) continue;
            if (raise) {
                it->second.raises += line.find(" level:2 ") != std::string::npos;
                continue;
            }
            it->second.longest = std::max(it->second.longest, Seconds(now - it->second.last));
            it->second.last = now;
            ++it->second.readings;
        }
    }

    ChildProcess& daemon_;
    const std::vector<unsigned> ids_;
    std::map<unsigned, Stats> stats_;
    std::size_t at_ = 0;
};

class AlarmWriterRun : public ::testing::Test {
  protected:
    AlarmWriterRun() : site_(SERIAL_SIM_BINARY, SIMMODBUS_PLUGIN) {}

    // Lines of devices, each a slave address of its line; every device has
    // the threshold 50 on register 0.
    void SetUpLines(const std::vector<std::vector<std::string>>& scripts, unsigned first_id) {
        for (std::size_t port = 0; port < scripts.size(); ++port) site_.AddLine(static_cast<int>(port), scripts[port]);
        site_.WriteBoard();
        for (std::size_t port = 0; port < scripts.size(); ++port)
            for (std::size_t addr = 1; addr <= scripts[port].size(); ++addr)
                site_.Device(Id(first_id, port, addr), static_cast<int>(port) + 1,
                             "{\"addr\":" + std::to_string(addr) + "}", kRegisterAbove50);
    }
    static unsigned Id(unsigned first_id, std::size_t port, std::size_t addr) {
        return first_id + static_cast<unsigned>(10 * port + addr);
    }
    // Several sample threads, as on a unit.
    std::unique_ptr<ChildProcess> StartDaemon() {
        std::vector<std::string> args =
            TestDaemonArgs({"--refresh_interval", "1", "--web_port", "1", "--log_database"}, "127.0.0.99");
        const auto threads = std::find(args.begin(), args.end(), "--sample_thread_num");
        threads[1] = "3";
        return std::make_unique<ChildProcess>(TRQDEVICE_BINARY, args, site_.path());
    }
    std::vector<AlertRow> RowsOf(unsigned id) const {
        std::vector<AlertRow> rows;
        for (auto& r : site_.Alerts())
            if (r.data_id == id) rows.push_back(r);
        return rows;
    }
    bool JournalEmpty() const { return site_.PendingJournalEmpty(); }

    // What a run of crossing readings under a lock measured: the steady
    // devices' longest gap between readings without and with the lock, and
    // the raises decided under it.
    struct Crossing {
        double control_gap = 0.0, locked_gap = 0.0;
        int decided = 0;
    };
    // What befalls the main file for the hold: begin and end it, and how the
    // result line names it ("s <span>, 2 lines", "under <under>", what a
    // retried refresh "met").
    struct Fault {
        std::function<void(const std::string& db)> begin, end;
        std::string span, under, met, end_name;
    };
    static Fault Lock() {
        auto lock = std::make_shared<std::unique_ptr<FileLock>>();
        return Fault{[lock](const std::string& db) { *lock = std::make_unique<FileLock>(db); },
                     [lock](const std::string&) { lock->reset(); },
                     "lock",
                     "the lock",
                     "the lock",
                     "release"};
    }
    void CrossingUnderALock(std::chrono::seconds hold, const std::string& run, Crossing& figures) {
        CrossingUnderAFault(hold, run, Lock(), figures);
    }
    void CrossingUnderAFault(std::chrono::seconds hold, const std::string& run, const Fault& fault,
                             Crossing& figures);
    // Normal readings on both lines: true once every alarm of ids has ended
    // and the writer has stored all it was given.
    bool EndEveryAlarm(ChildProcess& daemon, const std::vector<unsigned>& ids) {
        site_.Control(0, "reg 1 0 const 20\nreg 2 0 const 20\n");
        site_.Control(1, "reg 1 0 const 20\nreg 2 0 const 20\n");
        return WaitUntil(
            daemon,
            [&] {
                for (unsigned id : ids)
                    for (const auto& r : RowsOf(id))
                        if (r.end_status != 3) return false;
                return JournalEmpty();
            },
            120s);
    }

    FaultSite site_;
};

// Two lines, each with two devices whose readings cross the threshold every
// 8 s (one rising, one falling) and a third that stays normal. The steady
// devices' readings are watched for `hold` without a fault, then for `hold`
// while the main file has it (another writer holds it, it is garbage, it is
// gone). Afterwards every raise decided is stored once, every alarm is ended,
// and none was set aside.
void AlarmWriterRun::CrossingUnderAFault(std::chrono::seconds hold, const std::string& run, const Fault& fault,
                                         Crossing& figures) {
    const unsigned first = 600;
    const std::vector<std::string> line = {"reg 1 0 ramp 0 100 8000", "reg 2 0 ramp 100 0 8000", "reg 3 0 const 20"};
    SetUpLines({line, line}, first);
    const std::vector<unsigned> crossing = {Id(first, 0, 1), Id(first, 0, 2), Id(first, 1, 1), Id(first, 1, 2)};
    const std::vector<unsigned> steady = {Id(first, 0, 3), Id(first, 1, 3)};
    std::vector<unsigned> all = crossing;
    all.insert(all.end(), steady.begin(), steady.end());
    auto daemon = StartDaemon();
    for (unsigned id : all)
        ASSERT_TRUE(WaitForCount(*daemon, ReportOf(id), 2, 120s)) << daemon->Output();

    OutputWatch watch(*daemon, all);
    watch.For(hold);
    double control = 0.0;
    int control_readings = 0;
    for (unsigned id : steady) control = std::max(control, watch.LongestGap(id)), control_readings += watch.Readings(id);

    watch.Reset();
    fault.begin(site_.file("TRQDevice.db"));
    watch.For(hold);
    fault.end(site_.file("TRQDevice.db"));
    const auto released = Clock::now();
    double locked = 0.0;
    int locked_readings = 0, decided = 0;
    for (unsigned id : steady) locked = std::max(locked, watch.LongestGap(id)), locked_readings += watch.Readings(id);
    for (unsigned id : crossing) decided += watch.Raises(id);

    ASSERT_TRUE(WaitUntil(*daemon, [&] { return JournalEmpty(); }, 300s)) << daemon->Output();
    const double drained = Seconds(Clock::now() - released);
    ASSERT_TRUE(EndEveryAlarm(*daemon, crossing)) << daemon->Output();
    const std::string out = daemon->Output();
    int rows = 0;
    for (unsigned id : crossing) {
        const auto stored = RowsOf(id);
        EXPECT_EQ(static_cast<int>(stored.size()), Occurrences(out, RaiseOf(id) + " ")) << id;  // each once
        rows += static_cast<int>(stored.size());
    }
    EXPECT_EQ(Occurrences(out, "REFUSED BY THE DATABASE"), 0);
    EXPECT_FALSE(std::filesystem::exists(site_.file("TRQDevice_refused_alerts.journal")));
    // The network serial-port refresh (every 60 s, on the work loop) reads
    // its rows with the retry series, one line on standard error per try.
    const int refresh_tries = Occurrences(daemon->Kill().err, "GetAllObjects: odb::exception:");
    const double ratio = control > 0 ? locked / control : 0.0;
    figures = Crossing{control, locked, decided};
    // Each crossing device's readings go up through the threshold once in 8 s.
    const auto episodes = static_cast<long>(crossing.size()) * hold.count() / 8;
    Result(run, std::to_string(hold.count()) + " s " + fault.span + ", 2 lines: " + std::to_string(decided) +
                    " raises decided under " + fault.under + " (of about " + std::to_string(episodes) +
                    " episodes the readings made), every one of the run's " + std::to_string(rows) +
                    " alarms stored once, raised and ended (writer drained " + std::to_string(drained) +
                    " s after the " + fault.end_name + "); steady devices' longest gap " + std::to_string(locked) +
                    " s under " + fault.under + " vs " + std::to_string(control) + " s without (" +
                    std::to_string(ratio) + "x, readings " + std::to_string(locked_readings) + " vs " +
                    std::to_string(control_readings) + "); network-port refresh tries that met " + fault.met + ": " +
                    std::to_string(refresh_tries));
}

// Raises are decided under the lock, and nothing the lock holds keeps a line
// from its readings: the steady devices' longest gap stays within 1.2 times
// the one without the lock.
TEST_F(AlarmWriterRun, DISABLED_ReadingsCrossEveryEightSecondsUnderAFortySecondLock) {
    Crossing figures;
    CrossingUnderALock(40s, "alarm-writer-40", figures);
    EXPECT_GE(figures.decided, 4);
    EXPECT_GT(figures.control_gap, 0.0);
    EXPECT_LE(figures.locked_gap, figures.control_gap * 1.2);
}

TEST_F(AlarmWriterRun, DISABLED_ReadingsCrossEveryEightSecondsUnderANinetySecondLock) {
    Crossing figures;
    CrossingUnderALock(90s, "alarm-writer-90", figures);
    EXPECT_GE(figures.decided, 4);
    EXPECT_GT(figures.control_gap, 0.0);
    EXPECT_LE(figures.locked_gap, figures.control_gap * 1.2);
}

// The main file overwritten in place by bytes that are no database for 30 s,
// then written back, as a failing card or a stray copy would: the alarms that
// begin and end meanwhile are kept, none set aside, and each is stored once,
// raised and ended, when the file is sound again.
TEST_F(AlarmWriterRun, DISABLED_ReadingsCrossWhileTheMainFileIsGarbageForThirtySeconds) {
    auto sound = std::make_shared<std::string>();
    const Fault garbage{[sound](const std::string& db) {
                            HoldingFileLock(db, [&](int fd) {
                                *sound = ReadWhole(fd);
                                WriteWhole(fd, std::string(sound->size(), '\x5a'));
                            });
                        },
                        [sound](const std::string& db) { HoldingFileLock(db, [&](int fd) { WriteWhole(fd, *sound); }); },
                        "of garbage in the main file",
                        "the garbage",
                        "the garbage",
                        "write-back"};
    Crossing figures;
    CrossingUnderAFault(30s, "alarm-garbage", garbage, figures);
    EXPECT_GE(figures.decided, 4);
}

// The main file removed for 30 s, then a copy taken as it went put back
// under its name, as an operator restores a backup: the alarms that begin
// and end meanwhile are stored in the new file, once, without a restart.
TEST_F(AlarmWriterRun, DISABLED_ReadingsCrossWhileTheMainFileIsRemovedThenACopyPutBack) {
    auto copy = std::make_shared<std::string>();
    const Fault removed{[copy](const std::string& db) {
                            HoldingFileLock(db, [&](int fd) {
                                *copy = ReadWhole(fd);
                                std::filesystem::remove(db);
                            });
                        },
                        [copy](const std::string& db) {
                            std::ofstream(db + ".restored", std::ios::binary) << *copy;
                            std::filesystem::rename(db + ".restored", db);
                        },
                        "without the main file (removed, then a copy put back)",
                        "the removal",
                        "the missing file",
                        "copy was put back"};
    Crossing figures;
    CrossingUnderAFault(30s, "alarm-replaced", removed, figures);
    EXPECT_GE(figures.decided, 4);
}

// A trigger refuses every row of one device's alarms. Both devices go into
// alarm while another writer holds the main file for 20 s: the refused raise
// is set aside with its loud line, and the other one is stored at once behind it.
TEST_F(AlarmWriterRun, DISABLED_RefusedAlarmBesideALockedFile) {
    const unsigned refused = 621, other = 622;
    SetUpLines({{"reg 1 0 const 20", "reg 2 0 const 20"}}, 620);
    site_.Sql("CREATE TRIGGER refuse BEFORE INSERT ON alert WHEN NEW.data_id = 621 BEGIN "
              "SELECT RAISE(ABORT, 'rows of 621 refused'); END;");
    auto daemon = StartDaemon();
    ASSERT_TRUE(WaitForCount(*daemon, ReportOf(other), 2, 120s)) << daemon->Output();

    FileLock lock(site_.file("TRQDevice.db"));
    const auto locked = Clock::now();
    site_.Control(0, "reg 1 0 const 80\n");
    ASSERT_TRUE(WaitForCount(*daemon, RaiseOf(refused), 1, 60s)) << daemon->Output();
    site_.Control(0, "reg 1 0 const 80\nreg 2 0 const 80\n");
    ASSERT_TRUE(WaitForCount(*daemon, RaiseOf(other), 1, 60s)) << daemon->Output();
    std::this_thread::sleep_until(locked + 20s);
    lock.Release();
    const auto released = Clock::now();

    const std::string loud = "ALARM raise REFUSED BY THE DATABASE (rows of 621 refused), set aside in ";
    ASSERT_TRUE(WaitUntil(*daemon, [&] { return RowsOf(other).size() == 1; }, 120s)) << daemon->Output();
    const double stored = Seconds(Clock::now() - released);
    ASSERT_TRUE(WaitForCount(*daemon, loud, 1, 60s)) << daemon->Output();
    ASSERT_TRUE(WaitUntil(*daemon, [&] { return JournalEmpty(); }, 60s)) << daemon->Output();
    EXPECT_TRUE(RowsOf(refused).empty());
    EXPECT_EQ(Occurrences(daemon->Output(), loud), 1);
    bool skipped = false;
    const auto aside = AlertJournal(site_.file("TRQDevice_refused_alerts.journal")).Load(skipped);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(aside[0].Names(), "621 level:2 signal_id:0101001000");
    Result("alarm-refused", "the refused raise set aside with its line; the other alarm, kept behind it under a " +
                                std::to_string(Seconds(released - locked)) + " s lock, stored " +
                                std::to_string(stored) + " s after the release");
}

// The site on a small filesystem; two devices' readings cross their
// threshold every 8 s. Alarms begin and end while another writer holds the
// main file, so their writes are journalled and kept; the disk fills and the
// next decisions cannot be journalled (they are held in memory only, so the
// kill loses them); the daemon is killed. With space freed and the lock gone,
// the next run stores every raise journalled before the disk filled, once.
TEST_F(AlarmWriterRun, DISABLED_JournalOnAFullDiskThenKilled) {
    ASSERT_TRUE(PrivateMounts());
    SetUpLines({{"reg 1 0 ramp 0 100 8000", "reg 2 0 ramp 100 0 8000"}}, 630);
    const std::string journal = site_.file("TRQDevice_pending_alerts.journal");
    const auto journalled = [&] {
        bool skipped = false;
        return AlertJournal(journal).Load(skipped);
    };
    SmallFilesystem disk(site_.path(), 512 * 1024);
    auto daemon = StartDaemon();
    ASSERT_TRUE(WaitForCount(*daemon, ReportOf(632), 2, 120s)) << daemon->Output();

    FileLock lock(site_.file("TRQDevice.db"));
    ASSERT_TRUE(WaitUntil(*daemon, [&] { return journalled().size() >= 6; }, 120s)) << daemon->Output();
    ASSERT_TRUE(disk.Fill());
    const std::string full = "held in memory only, the journal cannot be written";
    ASSERT_TRUE(WaitForCount(*daemon, full, 1, 300s)) << daemon->Output();
    std::this_thread::sleep_for(4s);  // more decisions meet the full disk
    const std::string out = daemon->Kill().out;

    // What the killed run journalled: every entry whole and readable.
    bool skipped = true;
    const auto kept = AlertJournal(journal).Load(skipped);
    EXPECT_FALSE(skipped);
    std::vector<AlarmWrite> raises;
    for (const auto& w : kept)
        if (w.kind == AlarmWrite::Kind::kRaise) raises.push_back(w);
    disk.Free();
    lock.Release();

    daemon = StartDaemon();
    const auto restarted = Clock::now();
    ASSERT_TRUE(WaitUntil(*daemon, [&] { return JournalEmpty(); }, 120s)) << daemon->Output();
    const double stored = Seconds(Clock::now() - restarted);
    std::this_thread::sleep_for(3s);
    const auto rows = site_.Alerts();
    std::map<std::pair<unsigned, std::string>, int> begun;  // rows per device and begin time
    for (const auto& r : rows) ++begun[{r.data_id, r.added}];
    for (const auto& [key, n] : begun) EXPECT_EQ(n, 1) << key.first << " " << key.second;  // never twice
    for (const auto& w : raises)
        EXPECT_EQ((begun[{w.data_id, db::DateTimeToText(w.decided)}]), 1) << w.Names();  // each one stored
    EXPECT_GE(raises.size(), 2u);
    Result("alarm-full-disk",
           std::to_string(kept.size()) + " writes journalled before the disk filled (" +
               std::to_string(raises.size()) + " raises), " + std::to_string(Occurrences(out, full)) +
               " decisions held in memory only on the full disk, killed; after the restart "
               "every journalled raise stored once, the journal drained " +
               std::to_string(stored) + " s after the start; " + std::to_string(rows.size()) +
               " rows, none twice");
}

// The site on a small filesystem that fills; an alarm begins and, a few
// seconds later, ends while it is full, with no other fault: both decisions
// are held in memory (one line each). Twenty seconds after the end the space
// comes back: without a restart the alarm is stored, raised and ended, with
// the times it was decided, not the time it was written.
TEST_F(AlarmWriterRun, DISABLED_EpisodeOnAFullDiskIsStoredOnceSpaceComesBack) {
    ASSERT_TRUE(PrivateMounts());
    SetUpLines({{"reg 1 0 const 20"}}, 640);
    SmallFilesystem disk(site_.path(), 512 * 1024);
    auto daemon = StartDaemon();
    ASSERT_TRUE(WaitForCount(*daemon, ReportOf(641), 2, 120s)) << daemon->Output();
    ASSERT_TRUE(disk.Fill());

    // Each decision as the wall clock had it when its line came (read every 10 ms).
    const auto decided = [&](const std::string& line) {
        EXPECT_TRUE(WaitForCount(*daemon, line, 1, 120s)) << daemon->Output();
        return std::chrono::system_clock::now();
    };
    site_.Control(0, "reg 1 0 const 80\n");
    const auto raised = decided("alarm raise held in memory only, the journal cannot be written");
    std::this_thread::sleep_for(5s);
    site_.Control(0, "reg 1 0 const 20\n");
    const auto ended = decided("alarm end held in memory only, the journal cannot be written");
    std::this_thread::sleep_for(20s);
    EXPECT_TRUE(site_.Alerts().empty());
    disk.Free();
    const auto freed = Clock::now();
    ASSERT_TRUE(WaitUntil(
        *daemon, [&] { return RowsOf(641).size() == 1 && RowsOf(641)[0].end_status == 3; }, 120s))
        << daemon->Output();
    const double stored = Seconds(Clock::now() - freed);
    const auto row = RowsOf(641)[0];
    // Offsets of the stored times (whole seconds) from the decisions seen.
    const auto offset = [](const std::string& stored_text, std::chrono::system_clock::time_point at) {
        const auto t = db::DateTimeFromText(stored_text);
        const std::time_t seen = std::chrono::system_clock::to_time_t(at);
        std::tm local{};
        ::localtime_r(&seen, &local);
        return static_cast<double>((t - boost::posix_time::ptime_from_tm(local)).total_seconds());
    };
    const double raise_offset = offset(row.added, raised), end_offset = offset(row.restored, ended);
    EXPECT_LE(std::abs(raise_offset), 1.0) << row.added;
    EXPECT_LE(std::abs(end_offset), 1.0) << row.restored;
    // One line for each decision once it is written.
    const auto written = [&] {
        const std::string printed = daemon->Output();
        return Occurrences(printed, "held in memory written to the journal: 641 ") +
               Occurrences(printed, "held in memory stored: 641 ");
    };
    EXPECT_TRUE(WaitUntil(*daemon, [&] { return written() >= 2; }, 60s));
    EXPECT_EQ(written(), 2);
    Result("alarm-full-disk-episode",
           "an alarm raised and ended 5 s later on a full disk (held in memory), space back 20 s after the "
           "end: stored, raised and ended, " + std::to_string(stored) +
               " s after the space came back, without a restart; its stored times " +
               std::to_string(raise_offset) + " s and " + std::to_string(end_offset) + " s from the decisions; " +
               std::to_string(site_.Alerts().size()) + " row(s)");
}

}  // namespace
