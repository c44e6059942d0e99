// Alarm writes (raises and ends) that the main file did not take within
// their retry series, kept in order until it does: in memory and in the
// journal beside the file (so they survive a restart), and written, oldest
// first, by a thread of their own that tries again every period. The engine
// that decided them never waits for them.
//
// At most `bound` writes are kept; past it a write is refused (its caller
// answers "not stored", so the engine tries it again at its next check) and
// one loud line says so, once until the queue has room again.
//
// Threads: every call on any thread; mutex_ guards the queue and the
// journal, pass_mutex_ keeps passes one at a time. The writer runs without
// mutex_ held, so Defer and Pending never wait for the database.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "db/AlertJournal.h"

class DeferredAlerts {
  public:
    // Stores a batch of writes, oldest first, all or nothing; true once stored.
    using Writer = std::function<bool(const std::vector<PendingAlert>&)>;

    static constexpr std::size_t kDefaultBound = 10000;
    static constexpr std::chrono::milliseconds kDefaultPeriod{2000};

    // Reads nothing yet: the journal is loaded by the first call that needs it.
    DeferredAlerts(std::string journal_path, Writer writer, std::size_t bound = kDefaultBound,
                   std::chrono::milliseconds period = kDefaultPeriod);
    // Stops the thread after the pass in progress; what is still pending
    // stays in the journal.
    ~DeferredAlerts();
    DeferredAlerts(const DeferredAlerts&) = delete;
    DeferredAlerts& operator=(const DeferredAlerts&) = delete;

    // Keeps the write behind every earlier one and syncs it to the journal;
    // false when the bound is reached (nothing kept).
    bool Defer(const PendingAlert& entry);
    // A write of the same alarm is still kept: a later write of it must be
    // kept behind it, not written past it.
    bool Pending(const PendingAlert& entry);
    // Writes what is kept now, on the caller's thread (the journal of an
    // earlier run included); true when nothing is left.
    bool Flush();
    std::size_t Size();

  private:
    void LoadLocked();  // mutex_ held
    void StartThreadLocked();  // mutex_ held
    void Run();
    bool Pass();

    static constexpr std::size_t kBatch = 100;

    const Writer writer_;
    const std::size_t bound_;
    const std::chrono::milliseconds period_;
    std::mutex pass_mutex_;  // one pass at a time
    std::mutex mutex_;
    std::condition_variable wake_;
    AlertJournal journal_;              // guarded by mutex_
    std::deque<PendingAlert> queue_;    // guarded by mutex_
    bool loaded_ = false;               // guarded by mutex_
    bool full_told_ = false;            // guarded by mutex_
    bool stop_ = false;                 // guarded by mutex_
    std::thread thread_;                // started with the first kept write
};
