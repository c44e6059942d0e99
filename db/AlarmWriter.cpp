#include "db/AlarmWriter.h"

#include <algorithm>
#include <vector>

#include "base/Clock.h"
#include "base/PrintLine.h"

namespace {

// Below this many lines done a trim waits, unless the queue empties: the
// numbers tell done lines apart, and a rewrite costs the whole queue.
constexpr std::size_t kTrimLines = 64;

std::string FullLine(std::size_t bound) {
    return "alarm writes pending reached " + std::to_string(bound) +
           ": further raises and ends are not kept (not stored, the alarm engine tries them again) "
           "until the database takes the pending ones";
}

// Decision numbers start from the wall clock in microseconds, so a run's
// numbers differ from every earlier run's even when its journal is gone.
std::uint64_t FirstNumber() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}

void TellKept(const AlarmWrite& write) {
    trq::PrintWarning(std::string("alarm ") + write.KindText() +
                      " kept until the database takes it: " + write.Names());
}

// A decision that only memory holds: a restart before it is written loses it.
void TellHeld(const AlarmWrite& write, const std::string& error) {
    trq::PrintError(std::string("alarm ") + write.KindText() +
                    " held in memory only, the journal cannot be written (" + error + "): " + write.Names());
}

}  // namespace

AlarmWriter::AlarmWriter(const std::string& main_path, Apply apply, Settings settings)
    : apply_(std::move(apply)),
      settings_(settings),
      journal_(AlertJournal::PathFor(main_path)),
      refused_path_(AlertJournal::RefusedPathFor(main_path)) {}

AlarmWriter::~AlarmWriter() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void AlarmWriter::Start() {
    std::lock_guard<std::mutex> lock(mutex_);
    LoadLocked();
}

void AlarmWriter::LoadLocked() {
    if (loaded_) return;
    loaded_ = true;
    bool rewrite = false;
    std::vector<AlarmWrite> entries = journal_.Load(rewrite);
    if (entries.size() > settings_.bound) {
        trq::PrintError(FullLine(settings_.bound) + "; the " +
                        std::to_string(entries.size() - settings_.bound) +
                        " newest writes of the journal are dropped");
        entries.resize(settings_.bound);
        rewrite = true;
    }
    next_seq_ = FirstNumber();
    for (const AlarmWrite& e : entries) next_seq_ = std::max(next_seq_, e.seq + 1);
    for (AlarmWrite& e : entries) {
        if (e.seq == 0) {  // a journal of an earlier version: never applied under a number
            e.seq = next_seq_++;
            rewrite = true;
        }
        e.replayed = true;
        replayed_.emplace(e.seq, replayed_.size());
        queue_.push_back(Entry{e});
    }
    // Without the skipped lines, so a torn tail never glues onto the next entry.
    if (rewrite) journal_.Rewrite(entries);
    if (!entries.empty()) appended_seq_ = entries.back().seq;
    // Opened now and kept, so no decision needs a descriptor of its own; one
    // that cannot be opened now is tried again by the next decision, which
    // says why it could not keep its write.
    std::string ignored;
    journal_.Open(ignored);
    if (queue_.empty()) return;
    trq::PrintLine("alarm journal " + journal_.path() + ": " + std::to_string(queue_.size()) +
                   " writes kept by an earlier run");
    StartThreadLocked();
}

void AlarmWriter::StartThreadLocked() {
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
}

// A journal removed or replaced under the daemon is written afresh at its
// path with every write that waits, before a write goes into it or is told
// kept: a restart reads the path, not the descriptor.
void AlarmWriter::FollowJournalLocked() {
    if (journal_.NamesItsFile()) return;
    std::vector<AlarmWrite> waiting;
    for (const Entry& e : queue_)
        if (e.journalled) waiting.push_back(e.write);
    if (!journal_.Afresh(waiting)) return;
    synced_seq_ = 0;  // the new file's lines are not synced yet
    trq::PrintWarning("alarm journal " + journal_.path() + " was removed or replaced: written afresh with " +
                      std::to_string(waiting.size()) + " waiting writes");
}

// The writes held in memory go into the journal as soon as it takes them,
// in decision order behind every journalled one (they are the queue's
// tail); each is then as safe as any other. False, with the reason in
// error, while one is still held.
bool AlarmWriter::JournalHeldLocked(std::string& error) {
    if (held_ == 0) return true;
    for (Entry& e : queue_) {
        if (e.journalled) continue;
        if (!journal_.Append(e.write, error)) return false;
        e.journalled = true;
        --held_;
        appended_seq_ = e.write.seq;
        trq::PrintLine(std::string("alarm ") + e.write.KindText() +
                       " held in memory written to the journal: " + e.write.Names());
    }
    return true;
}

bool AlarmWriter::Submit(AlarmWrite write) {
    std::lock_guard<std::mutex> lock(mutex_);
    LoadLocked();
    if (queue_.size() >= settings_.bound) {
        if (!full_told_) trq::PrintError(FullLine(settings_.bound));
        full_told_ = true;
        return false;
    }
    write.seq = next_seq_++;
    write.replayed = false;
    FollowJournalLocked();
    std::string error;
    // A write the journal cannot take (a full disk) is held in memory, and
    // so is every later one until the journal takes them in order.
    const bool journalled = JournalHeldLocked(error) && journal_.Append(write, error);
    if (journalled) {
        appended_seq_ = write.seq;
    } else {
        TellHeld(write, error);
        ++held_;
    }
    queue_.push_back(Entry{std::move(write)});
    queue_.back().journalled = journalled;
    if (keeping_) {
        TellKept(queue_.back().write);
        queue_.back().kept = true;
    }
    StartThreadLocked();
    wake_.notify_all();
    return true;
}

AlarmWriter::Waiting AlarmWriter::Newest(std::uint32_t data_id, int level, const std::string& signal_id,
                                         unsigned short index) {
    std::lock_guard<std::mutex> lock(mutex_);
    LoadLocked();
    for (auto it = queue_.rbegin(); it != queue_.rend(); ++it) {
        if (it->write.SameAlarm(data_id, level, signal_id, index))
            return it->write.Opens() ? Waiting::kOpen : Waiting::kEnded;
    }
    return Waiting::kNone;
}

// The journal holds the writes in decision order and the applied ones are
// always a prefix of it, so the mark names the last of them.
bool AlarmWriter::AppliedBefore(const AlarmWrite& write, std::uint64_t mark) const {
    if (!write.replayed) return false;
    const auto at_mark = replayed_.find(mark);
    const auto at_write = replayed_.find(write.seq);
    return at_mark != replayed_.end() && at_write != replayed_.end() && at_write->second <= at_mark->second;
}

bool AlarmWriter::Flush() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        LoadLocked();
    }
    return Pass();
}

std::size_t AlarmWriter::Size() {
    std::lock_guard<std::mutex> lock(mutex_);
    LoadLocked();
    return queue_.size();
}

bool AlarmWriter::Stopping() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stop_;
}

std::chrono::milliseconds AlarmWriter::PauseOf(const AlarmWrite& write) const {
    return std::chrono::milliseconds(write.kind == AlarmWrite::Kind::kEnd ? 500 : 1000);
}

void AlarmWriter::Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        if (queue_.empty()) {
            wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
            continue;
        }
        std::string ignored;
        JournalHeldLocked(ignored);
        lock.unlock();
        const bool drained = Pass();
        lock.lock();
        if (!drained) wake_.wait_for(lock, settings_.period, [this] { return stop_; });
    }
}

// Stores from the head until the queue is empty or the head is kept: the
// writes that wait together in one transaction while the file takes them
// so, else one at a time, each with its series.
bool AlarmWriter::Pass() {
    std::lock_guard<std::mutex> pass(pass_mutex_);
    std::size_t kept_stored = 0;
    bool drained = true;
    bool together = true;
    for (;;) {
        if (together) {
            const Together t = StoreTogether(kept_stored);
            if (t == Together::kStored) continue;
            together = t == Together::kFew;
        }
        Entry head;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (queue_.empty()) break;
            head = queue_.front();
        }
        MakeDurable(head.write.seq);
        std::string reason;
        const Step step = Attempt(head, reason);
        if (step == Step::kKept || step == Step::kStopped) {
            if (step == Step::kKept) Kept(head);
            drained = false;
            break;
        }
        if (step == Step::kStored && (head.kept || head.write.replayed)) ++kept_stored;
        Finish(head, step, reason);
    }
    if (kept_stored > 0) trq::PrintLine("alarm writes kept for later stored: " + std::to_string(kept_stored));
    return drained;
}

// The head and the writes behind it in one quiet try, at most `together` of
// them, all kept alike and none read back from an earlier run's journal or
// refused before (those go one at a time). kFew when fewer than two wait so.
AlarmWriter::Together AlarmWriter::StoreTogether(std::size_t& kept_stored) {
    std::vector<AlarmWrite> writes;
    bool kept = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Entry& e : queue_) {
            if (writes.size() >= settings_.together || e.write.replayed || e.refusals > 0) break;
            if (writes.empty()) kept = e.kept;
            if (e.kept != kept) break;
            writes.push_back(e.write);
        }
    }
    if (writes.size() < 2) return Together::kFew;
    MakeDurable(writes.back().seq);
    if (Stopping() || apply_(writes, true).kind != Outcome::Kind::kStored) return Together::kFailed;
    for (const AlarmWrite& w : writes) {
        Entry done{w};
        done.kept = kept;
        Finish(done, Step::kStored, {});
    }
    if (kept) kept_stored += writes.size();
    return Together::kStored;
}

// The write's first series (the unit of work's tries with their pauses), or
// one quiet try once it is kept. A refused try never uses up the series: the
// write is tried again after its pause until it is stored or set aside.
AlarmWriter::Step AlarmWriter::Attempt(Entry& head, std::string& reason) {
    for (int busy_left = head.kept ? 1 : settings_.series_tries; busy_left > 0;) {
        if (Stopping()) return Step::kStopped;
        const Outcome outcome = apply_({head.write}, head.kept);
        if (outcome.kind == Outcome::Kind::kStored) return Step::kStored;
        if (outcome.kind == Outcome::Kind::kAlready) return Step::kAlready;
        const bool refused = outcome.kind == Outcome::Kind::kRefused;
        if (refused) {
            reason = outcome.reason;
            if (++head.refusals >= settings_.refusals_to_set_aside) return Step::kSetAside;
        } else {
            head.refusals = 0;
            --busy_left;
        }
        // A series pauses after every unsuccessful try, the last included.
        if (!head.kept || refused) trq::SleepFor(PauseOf(head.write));
    }
    return Step::kKept;
}

// The head's series failed: it and every write behind it are kept.
void AlarmWriter::Kept(const Entry& head) {
    std::lock_guard<std::mutex> lock(mutex_);
    keeping_ = true;
    FollowJournalLocked();
    for (Entry& e : queue_) {
        if (e.write.seq == head.write.seq) e.refusals = head.refusals;
        if (e.kept) continue;
        TellKept(e.write);
        e.kept = true;
    }
}

// One sync makes every write journalled so far durable before the first of
// them is stored; the callers appended theirs with plain writes, and go on
// appending while it runs.
void AlarmWriter::MakeDurable(std::uint64_t seq) {
    std::uint64_t upto = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A write held in memory has nothing in the journal to sync.
        if (seq <= synced_seq_ || appended_seq_ <= synced_seq_) return;
        upto = appended_seq_;
    }
    journal_.Sync();  // a failure has its line; the write is stored all the same
    std::lock_guard<std::mutex> lock(mutex_);
    synced_seq_ = std::max(synced_seq_, upto);
}

void AlarmWriter::Finish(const Entry& head, Step step, const std::string& reason) {
    if (step == Step::kSetAside) SetAside(head.write, reason);
    std::vector<AlarmWrite> rest;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only passes take the head, so it is still this write; whether it
        // is in the journal is read here, as a caller may have put it there.
        const bool journalled = queue_.front().journalled;
        queue_.pop_front();
        if (journalled) {
            ++journal_done_;
        } else {
            --held_;
            if (step != Step::kSetAside)
                trq::PrintLine(std::string("alarm ") + head.write.KindText() +
                               " held in memory stored: " + head.write.Names());
        }
        if (queue_.size() < settings_.bound) full_told_ = false;
        // The file takes writes again: later writes are kept only if it stops.
        if (step != Step::kSetAside) keeping_ = false;
        const std::size_t in_journal = queue_.size() - held_;
        if (in_journal == 0) {
            // Nothing the journal holds waits any more.
            FollowJournalLocked();
            if (journal_.Empty()) journal_done_ = 0;
            return;
        }
        // A write set aside leaves the journal at once, so no restart retries it.
        const bool due = step == Step::kSetAside || journal_done_ >= std::max(kTrimLines, in_journal);
        if (!due) return;
        for (const Entry& e : queue_)
            if (e.journalled) rest.push_back(e.write);
    }
    Trim(rest);
}

// Replaces the journal by the writes that still wait. The new file is
// written and synced without mutex_, so callers append meanwhile; their
// lines join it when it takes the journal's place.
void AlarmWriter::Trim(const std::vector<AlarmWrite>& rest) {
    AlertJournal::Prepared prepared = journal_.Prepare(rest);
    if (prepared.fd < 0) return;
    const std::uint64_t last = rest.back().seq;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<AlarmWrite> since;
        for (const Entry& e : queue_)
            if (e.journalled && e.write.seq > last) since.push_back(e.write);
        if (!journal_.Replace(prepared, since)) return;
        journal_done_ = 0;
        synced_seq_ = std::min(synced_seq_, last);  // the lines since are not synced in the new file
    }
    journal_.SyncFolder();
}

void AlarmWriter::SetAside(const AlarmWrite& write, const std::string& reason) {
    const std::string line = AlertJournal::Encode(write, reason);
    std::string error;
    const std::string where = AlertJournal::AppendSynced(refused_path_, line, error)
                                  ? "set aside in " + refused_path_
                                  : "dropped, it could not be set aside (" + error + "): " + line;
    trq::PrintError(std::string("ALARM ") + write.KindText() + " REFUSED BY THE DATABASE (" + reason + "), " +
                    where + ": " + write.Names());
}
