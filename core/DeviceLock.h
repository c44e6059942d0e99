// DeviceLock: a device's own lock, held by one call of the device at a time.
// Unlike a std::mutex it may be released on another thread than took it.
// Shared: a device call its line gave up holds it until the device's code
// returns, however long the tables that made it last.
#pragma once

#include <condition_variable>
#include <mutex>

class DeviceLock {
  public:
    void lock() {
        std::unique_lock<std::mutex> lk(mu_);
        free_.wait(lk, [this] { return !held_; });
        held_ = true;
    }
    void unlock() {
        {
            std::lock_guard<std::mutex> lk(mu_);
            held_ = false;
        }
        free_.notify_one();
    }

  private:
    std::mutex mu_;
    std::condition_variable free_;
    bool held_ = false;  // mu_
};
