// HeardReports: a line hears the reports its own device calls make. The
// line opens one around each device call, on the call's thread; a report
// made on that thread goes to the line that made the call, and a report
// made on any other thread finds none (the report path then asks which
// line the device is on).
//
// Threads: one each; a nested call's scope hides the outer one until it ends.
#pragma once

#include <functional>
#include <utility>

namespace trq {

class HeardReports {
  public:
    explicit HeardReports(std::function<void(unsigned)> hear) : hear_(std::move(hear)), outer_(current_) {
        current_ = this;
    }
    ~HeardReports() { current_ = outer_; }
    HeardReports(const HeardReports&) = delete;
    HeardReports& operator=(const HeardReports&) = delete;

    // Hides the scope open on this thread for its life: what runs meanwhile
    // is no part of that call (a line's loop run during the call's wait).
    class Hidden {
      public:
        Hidden() : outer_(std::exchange(current_, nullptr)) {}
        ~Hidden() { current_ = outer_; }
        Hidden(const Hidden&) = delete;
        Hidden& operator=(const Hidden&) = delete;

      private:
        HeardReports* const outer_;
    };

    // True when a line's call on this thread heard the report.
    static bool Hear(unsigned id) {
        if (!current_) return false;
        current_->hear_(id);
        return true;
    }

  private:
    static thread_local HeardReports* current_;
    const std::function<void(unsigned)> hear_;
    HeardReports* const outer_;
};

}  // namespace trq
