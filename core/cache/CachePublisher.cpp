#include "core/cache/CachePublisher.h"

#include "base/PrintLine.h"

CachePublisher::CachePublisher(WriteBatch write) : CachePublisher(std::move(write), Timing{}) {}

CachePublisher::CachePublisher(WriteBatch write, Timing timing) : write_(std::move(write)), timing_(timing) {}

CachePublisher::~CachePublisher() {
    {
        std::lock_guard<std::mutex> lk(mu_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

// The thread starts with the first value: a cache that never publishes
// (a test, a tool) has none.
void CachePublisher::Start() {
    if (started_) return;
    started_ = true;
    running_ = true;
    thread_ = std::thread([this] { Run(); });
}

void CachePublisher::Publish(std::string key, std::string value, std::string stamp, std::string fail_line) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (stop_) return;
        Start();
        // Between batches the thread rests and takes what gathered when it
        // is done: only a thread waiting for work is woken.
        wake = idle_;
        Item& item = waiting_[key];
        item.key = std::move(key);
        item.value = std::move(value);
        item.stamp = std::move(stamp);
        item.fail_line = std::move(fail_line);
    }
    if (wake) wake_.notify_one();
}

bool CachePublisher::Waiting(const std::string& key, std::string& out) const {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = waiting_.find(key);
    if (it == waiting_.end()) {
        it = in_flight_.find(key);
        if (it == in_flight_.end()) return false;
    }
    out = it->second.value;
    return true;
}

void CachePublisher::Settle() {
    std::unique_lock<std::mutex> lk(mu_);
    const unsigned long failed = failed_batches_;
    settled_.wait(lk, [&] {
        return (waiting_.empty() && in_flight_.empty()) || failed_batches_ != failed || !running_;
    });
}

void CachePublisher::Run() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
        idle_ = true;
        wake_.wait(lk, [this] { return stop_ || !waiting_.empty(); });
        idle_ = false;
        if (waiting_.empty()) break;  // stopped with nothing left
        const bool last = stop_;
        std::vector<Item> batch;
        batch.reserve(waiting_.size());
        for (auto& [key, item] : waiting_) batch.push_back(item);
        in_flight_.swap(waiting_);
        lk.unlock();
        const std::vector<std::size_t> failed = write_(batch);
        lk.lock();
        // A value that failed waits again, unless a newer one came meanwhile;
        // its failure line has been printed once.
        for (std::size_t i : failed) {
            if (i >= batch.size() || waiting_.count(batch[i].key)) continue;
            if (!batch[i].fail_line.empty()) trq::PrintLine(batch[i].fail_line);
            batch[i].fail_line.clear();
            waiting_.emplace(batch[i].key, std::move(batch[i]));
        }
        in_flight_.clear();
        if (!failed.empty()) ++failed_batches_;
        settled_.notify_all();
        if (last) break;
        wake_.wait_for(lk, failed.empty() ? timing_.spacing : timing_.retry, [this] { return stop_; });
    }
    running_ = false;
    settled_.notify_all();
}
