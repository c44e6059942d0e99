// The one ordered writer of alarm writes (raises, ends and events). A caller
// on the poll path only numbers its write and journals it (a plain append to
// the journal beside the main file, which stays open); one thread of its own
// then makes what waits durable with one sync and stores the writes in the
// order they were decided, and the caller never waits for the database or
// the disk. A journal with nothing left waiting is emptied in place.
//
// Writes that wait together are stored together in one transaction (a storm
// of alarms costs a few commits, not one per alarm); when the file does not
// take them so, they go one at a time, each with its unit of work and retry
// series, as below.
//
// A write whose whole series fails on a file that does not take writes (busy
// or locked, or failing as a whole: not a database, corrupt, an I/O error,
// removed or replaced) is kept, with one line, and tried again every period
// while the writes behind it wait in order. A write the database refuses for
// itself (a constraint or a trigger) is set aside after a few tries into a
// file beside the journal, with one loud line, and the queue goes on.
//
// A write the journal cannot take (a full disk) is held in memory with one
// line, and so is every later one, until the journal takes them (in order,
// at the next decision or every period) or the database stores them, each
// with the time it was decided; one line says which came first. Only what is
// held in memory is lost if the process ends meanwhile. At most `bound`
// writes wait, held ones included; past it a write is not taken (its caller
// answers "not stored", so the engine tries it again) and one line says so.
//
// Threads: every public call on any thread. mutex_ guards the queue, the
// journal and the numbering; pass_mutex_ keeps passes (the thread's and a
// Flush) one at a time. The database and the disk's syncs are reached only
// from a pass, without mutex_ held, so Submit and Newest never wait for them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db/AlarmWrite.h"
#include "db/AlertJournal.h"

class AlarmWriter {
  public:
    // What one try of a write came to.
    struct Outcome {
        // kAlready: an earlier run stored it and was stopped before its trim.
        enum class Kind { kStored, kAlready, kBusy, kRefused };
        Kind kind = Kind::kStored;
        std::string reason;  // the database's text, for a refusal
    };
    // One try of the writes, in decision order, in one transaction of their
    // own: all are stored or none (quiet: without the try's error line).
    // Never throws.
    using Apply = std::function<Outcome(const std::vector<AlarmWrite>& writes, bool quiet)>;

    // What the waiting writes say of an alarm.
    enum class Waiting { kNone, kOpen, kEnded };

    struct Settings {
        // More than a day of a busy site's changes (one every 9 s), a few MB.
        std::size_t bound = 10000;
        std::chrono::milliseconds period{2000};  // between passes while the head is kept
        int series_tries = 11;                   // the first series of a write
        int refusals_to_set_aside = 3;           // refused tries in a row
        std::size_t together = 100;              // writes stored in one transaction at most
    };

    // Reads nothing yet: the journal is loaded by the first call that needs it.
    AlarmWriter(const std::string& main_path, Apply apply, Settings settings);
    AlarmWriter(const std::string& main_path, Apply apply) : AlarmWriter(main_path, std::move(apply), Settings()) {}
    // Stops the thread before its next try; what waits stays in the journal.
    ~AlarmWriter();
    AlarmWriter(const AlarmWriter&) = delete;
    AlarmWriter& operator=(const AlarmWriter&) = delete;

    // Loads the journal of an earlier run and starts storing it; one line
    // when it holds writes.
    void Start();
    // Numbers the write, journals it (or holds it in memory, see above) and
    // queues it behind every earlier one; false (with one line) when the
    // bound is reached.
    bool Submit(AlarmWrite write);
    // The newest waiting write of that alarm, if any, says whether it is open.
    Waiting Newest(std::uint32_t data_id, int level, const std::string& signal_id, unsigned short index);
    // A replayed write that the file's mark of the last applied decision
    // shows as applied by an earlier run (before a kill could trim it).
    bool AppliedBefore(const AlarmWrite& write, std::uint64_t mark) const;
    // Stores what waits now, on the caller's thread; true when nothing is left.
    bool Flush();
    std::size_t Size();

  private:
    struct Entry {
        AlarmWrite write;
        bool kept = false;       // its series failed (or it was told kept): quiet single tries now
        int refusals = 0;        // refused tries in a row
        bool journalled = true;  // false: held in memory only (the journal could not take it)
    };
    enum class Step { kStored, kAlready, kKept, kSetAside, kStopped };
    enum class Together { kFew, kStored, kFailed };

    void LoadLocked();         // mutex_ held
    void StartThreadLocked();  // mutex_ held
    void FollowJournalLocked();  // mutex_ held
    bool JournalHeldLocked(std::string& error);  // mutex_ held
    void Run();
    bool Pass();
    Together StoreTogether(std::size_t& kept_stored);
    Step Attempt(Entry& head, std::string& reason);
    void Kept(const Entry& head);
    void MakeDurable(std::uint64_t seq);
    void Finish(const Entry& head, Step step, const std::string& reason);
    void Trim(const std::vector<AlarmWrite>& rest);
    void SetAside(const AlarmWrite& write, const std::string& reason);
    bool Stopping();
    std::chrono::milliseconds PauseOf(const AlarmWrite& write) const;

    const Apply apply_;
    const Settings settings_;
    std::mutex pass_mutex_;  // one pass at a time
    std::mutex mutex_;
    std::condition_variable wake_;
    // Guarded by mutex_, but for a pass's sync and the writing of a trimmed
    // copy, which only passes do and which run beside the callers' appends.
    AlertJournal journal_;
    const std::string refused_path_;    // written by passes only (pass_mutex_)
    std::deque<Entry> queue_;           // guarded by mutex_; the head leaves once done
    std::uint64_t next_seq_ = 0;        // guarded by mutex_
    std::size_t journal_done_ = 0;      // guarded by mutex_: lines done but not trimmed
    std::uint64_t appended_seq_ = 0;    // guarded by mutex_: the last write in the journal
    std::uint64_t synced_seq_ = 0;      // guarded by mutex_: writes up to it are durable
    // The replayed writes' numbers and places in the journal; written once
    // by the load, under mutex_, before any of them is queued; then only read.
    std::map<std::uint64_t, std::size_t> replayed_;
    bool loaded_ = false;               // guarded by mutex_
    bool keeping_ = false;              // guarded by mutex_: the head is kept, so is every later write
    bool full_told_ = false;            // guarded by mutex_
    std::size_t held_ = 0;              // guarded by mutex_: writes held in memory only (the queue's tail)
    bool stop_ = false;                 // guarded by mutex_
    std::thread thread_;                // started with the first waiting write
};
