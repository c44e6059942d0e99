// The missed polls in a row of each serial device. The builders enter a
// device with 0; a line counts a miss; a report sets the count back to 0.
//
// Threads: any; one mutex, held only for the map.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>

class PollCounts {
  public:
    void Enter(unsigned id) {
        std::lock_guard<std::mutex> lk(mu_);
        counts_.emplace(id, 0);
    }
    // One more miss; the count in a row.
    int Missed(unsigned id) {
        std::lock_guard<std::mutex> lk(mu_);
        return ++counts_[id];
    }
    void Answered(unsigned id) { Set(id, 0); }
    void Set(unsigned id, int missed) {
        std::lock_guard<std::mutex> lk(mu_);
        counts_[id] = missed;
    }
    // 0 when the device has no count.
    int Of(unsigned id) const {
        std::lock_guard<std::mutex> lk(mu_);
        auto it = counts_.find(id);
        return it == counts_.end() ? 0 : it->second;
    }
    bool Counts(unsigned id) const {
        std::lock_guard<std::mutex> lk(mu_);
        return counts_.count(id) == 1;
    }
    std::size_t Size() const {
        std::lock_guard<std::mutex> lk(mu_);
        return counts_.size();
    }

  private:
    mutable std::mutex mu_;
    std::map<unsigned, int> counts_;
};
