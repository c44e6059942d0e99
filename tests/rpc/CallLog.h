// The calls a test double has seen, in order; safe from several threads.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace trq::test {

class CallLog {
  public:
    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

  protected:
    void Record(const std::string& call) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(call);
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

}  // namespace trq::test
