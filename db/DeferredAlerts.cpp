#include "db/DeferredAlerts.h"

#include <algorithm>

#include "base/PrintLine.h"

namespace {

std::string FullLine(std::size_t bound) {
    return "alarm writes pending reached " + std::to_string(bound) +
           ": further raises and ends are not kept (not stored, the alarm engine tries them again) "
           "until the database takes the pending ones";
}

}  // namespace

DeferredAlerts::DeferredAlerts(std::string journal_path, Writer writer, std::size_t bound,
                               std::chrono::milliseconds period)
    : writer_(std::move(writer)), bound_(bound), period_(period), journal_(std::move(journal_path)) {}

DeferredAlerts::~DeferredAlerts() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void DeferredAlerts::LoadLocked() {
    if (loaded_) return;
    loaded_ = true;
    bool skipped = false;
    std::vector<PendingAlert> entries = journal_.Load(skipped);
    if (entries.size() > bound_) {
        trq::PrintLine(FullLine(bound_) + "; the " + std::to_string(entries.size() - bound_) +
                       " newest writes of the journal are dropped");
        entries.resize(bound_);
        skipped = true;
    }
    // Without the skipped lines, so a torn tail never glues onto the next entry.
    if (skipped) journal_.Rewrite(entries);
    queue_.assign(entries.begin(), entries.end());
    if (!queue_.empty()) StartThreadLocked();
}

void DeferredAlerts::StartThreadLocked() {
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
}

bool DeferredAlerts::Defer(const PendingAlert& entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    LoadLocked();
    if (queue_.size() >= bound_) {
        if (!full_told_) trq::PrintLine(FullLine(bound_));
        full_told_ = true;
        return false;
    }
    // Kept in memory even when the journal cannot be written: it is still
    // stored once the file takes writes, unless the daemon ends first.
    journal_.Append(entry);
    queue_.push_back(entry);
    StartThreadLocked();
    wake_.notify_all();
    return true;
}

bool DeferredAlerts::Pending(const PendingAlert& entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    LoadLocked();
    return std::any_of(queue_.begin(), queue_.end(),
                       [&](const PendingAlert& kept) { return kept.SameAlarm(entry); });
}

std::size_t DeferredAlerts::Size() {
    std::lock_guard<std::mutex> lock(mutex_);
    LoadLocked();
    return queue_.size();
}

bool DeferredAlerts::Flush() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        LoadLocked();
    }
    return Pass();
}

// Batches from the front, each written all or nothing and then trimmed from
// the queue and the journal. A write that landed before a crash could trim it
// is found in the file by the writer and not stored again.
bool DeferredAlerts::Pass() {
    std::lock_guard<std::mutex> pass(pass_mutex_);
    for (;;) {
        std::vector<PendingAlert> batch;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (queue_.empty()) return true;
            const std::size_t n = std::min(kBatch, queue_.size());
            batch.assign(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
        }
        if (!writer_(batch)) return false;
        std::lock_guard<std::mutex> lock(mutex_);
        // Only passes take from the front, so it still holds the batch.
        queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(batch.size()));
        journal_.Rewrite(std::vector<PendingAlert>(queue_.begin(), queue_.end()));
        if (queue_.size() < bound_) full_told_ = false;
    }
}

void DeferredAlerts::Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        if (queue_.empty()) {
            wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
            continue;
        }
        if (wake_.wait_for(lock, period_, [this] { return stop_; })) break;
        lock.unlock();
        Pass();
        lock.lock();
    }
}
