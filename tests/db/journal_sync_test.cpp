// When the journal of alarm writes reaches the disk: a decision appends its
// line with a plain write and syncs nothing on its thread; the writer makes
// what waits durable with one sync before it stores any of it, however many
// writes wait; and a journal with nothing left is emptied where it is, so no
// file is made again and no folder synced.
//
// This program sees every fsync and fdatasync the process makes: both are
// defined here, over the C library's.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "db/AlarmWriter.h"
#include "db/AlertJournal.h"
#include "tests/db/DbFixture.h"

namespace {

// A sync of a file (or folder), or a write stored, in the order they happened.
struct Event {
    enum class Kind { kSync, kStore } kind;
    std::thread::id thread;
    ino_t ino = 0;
    bool folder = false;
    off_t size = 0;          // a sync: the file's size then
    std::uint64_t seq = 0;  // a store: the write's number
};

std::mutex gMutex;
std::vector<Event> gEvents;  // guarded by gMutex

void Add(Event e) {
    std::lock_guard<std::mutex> lock(gMutex);
    gEvents.push_back(e);
}

void RecordSync(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;
    Add({Event::Kind::kSync, std::this_thread::get_id(), st.st_ino, S_ISDIR(st.st_mode), st.st_size, 0});
}

template <class Fn>
Fn Next(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fdatasync(int fd) {
    static const auto real = Next<int (*)(int)>("fdatasync");
    RecordSync(fd);
    return real(fd);
}

extern "C" int fsync(int fd) {
    static const auto real = Next<int (*)(int)>("fsync");
    RecordSync(fd);
    return real(fd);
}

namespace trq::test {
namespace {

std::vector<Event> TakeEvents() {
    std::lock_guard<std::mutex> lock(gMutex);
    std::vector<Event> events;
    events.swap(gEvents);
    return events;
}

AlarmWrite Raise(std::uint32_t data_id) {
    AlarmWrite w;
    w.data_id = data_id;
    w.level = 1;
    w.signal_name = "n";
    w.signal_id = "i";
    w.subject = "s";
    w.index = 1;
    w.decided = boost::posix_time::time_from_string("2026-06-01 08:30:05");
    return w;
}

// Where each journalled write's line ends in the file, by its number.
std::map<std::uint64_t, off_t> LineEnds(const std::string& journal) {
    std::ifstream in(journal, std::ios::binary);
    std::map<std::uint64_t, off_t> ends;
    off_t at = 0;
    for (std::string line; std::getline(in, line);) {
        at += static_cast<off_t>(line.size() + 1);
        AlarmWrite w;
        if (AlertJournal::Decode(line, w)) ends[w.seq] = at;
    }
    return ends;
}

ino_t InodeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class JournalSyncTest : public ::testing::Test {
  protected:
    JournalSyncTest()
        : journal_(AlertJournal::PathFor(dir_.file("TRQDevice.db"))),
          writer_(dir_.file("TRQDevice.db"), [this](const std::vector<AlarmWrite>& ws, bool) { return Apply(ws); },
                  Settings()) {}

    // The writer's own thread never stores: its passes end with the write
    // kept, and it waits its long period after each. Writes are stored only
    // by this thread's flushes, so each round's syncs can be told apart.
    static AlarmWriter::Settings Settings() {
        AlarmWriter::Settings s;
        s.period = std::chrono::hours(1);
        s.series_tries = 1;
        return s;
    }
    AlarmWriter::Outcome Apply(const std::vector<AlarmWrite>& writes) {
        if (std::this_thread::get_id() != flusher_)
            return AlarmWriter::Outcome{AlarmWriter::Outcome::Kind::kBusy, "busy"};
        for (const auto& w : writes) Add({Event::Kind::kStore, std::this_thread::get_id(), 0, false, 0, w.seq});
        return AlarmWriter::Outcome{};
    }

    // A line's thread decides `count` writes; then this thread stores them.
    // Checks what each thread synced, and when.
    void Round(int count) {
        TakeEvents();
        std::thread line([&] {
            for (int i = 0; i < count; ++i) EXPECT_TRUE(writer_.Submit(Raise(static_cast<std::uint32_t>(i))));
        });
        const std::thread::id line_id = line.get_id();
        line.join();
        if (journal_ino_ == 0) journal_ino_ = InodeOf(journal_);  // kept from here on
        const auto ends = LineEnds(journal_);  // the lines are in the file without a sync
        ASSERT_EQ(ends.size(), static_cast<std::size_t>(count));
        ASSERT_TRUE(writer_.Flush());

        // The writer's thread makes at most one pass a round (its period is
        // long), which ends before the flush's pass begins.
        off_t synced = 0, synced_by_writer = 0;
        int writer_syncs = 0, flush_syncs = 0, stored = 0;
        for (const Event& e : TakeEvents()) {
            if (e.kind == Event::Kind::kStore) {
                ++stored;
                EXPECT_GE(synced, ends.at(e.seq)) << "write " << e.seq << " stored before it was synced";
                continue;
            }
            EXPECT_FALSE(e.folder) << "a folder synced";
            if (e.ino != journal_ino_) continue;
            EXPECT_NE(e.thread, line_id) << "a decision synced the journal";
            synced = std::max(synced, e.size);
            if (e.thread == flusher_) {
                ++flush_syncs;
            } else {
                ++writer_syncs;
                synced_by_writer = std::max(synced_by_writer, e.size);
            }
        }
        EXPECT_EQ(stored, count);
        EXPECT_LE(writer_syncs, 1);
        // One sync for all that still waited unsynced. A writer's sync covers
        // the lines appended before it began, but the writer counts only those
        // it had seen when it chose to sync: the flush may then sync once more.
        EXPECT_LE(flush_syncs, 1);
        if (ends.rbegin()->second > synced_by_writer) {
            EXPECT_EQ(flush_syncs, 1);
        }
        // Emptied where it is.
        EXPECT_EQ(InodeOf(journal_), journal_ino_);
        EXPECT_EQ(std::filesystem::file_size(journal_), 0u);
    }

    TempDir dir_;
    PauseRecorder pauses_;
    const std::string journal_;
    const std::thread::id flusher_ = std::this_thread::get_id();
    AlarmWriter writer_;
    ino_t journal_ino_ = 0;
};

TEST_F(JournalSyncTest, DecisionsSyncNothingAndTheWriterSyncsOnceForAllThatWaits) {
    writer_.Start();  // as start-up does
    for (const int count : {5, 3, 1}) {
        SCOPED_TRACE(count);
        Round(count);
    }
}

}  // namespace
}  // namespace trq::test
