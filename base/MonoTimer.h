// A one-shot timer on the monotonic clock, for the daemon's periodic jobs: a
// wall clock set back or forward (NTP at boot, the operator's clock action)
// neither holds it up nor fires it early. Under the time seam's simulated
// clock (base/Clock.h) its pauses fall due in that clock's order, so a test
// drives it without waiting.
//
// Threads: not thread-safe; its owner serialises Arm, Cancel and Due (a
// strand or a mutex). The continuation runs on the executor given to Arm.
#pragma once

#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include "base/Clock.h"

namespace trq {

class MonoTimer {
  public:
    explicit MonoTimer(boost::asio::io_context& io) : timer_(io) {}
    MonoTimer(const MonoTimer&) = delete;
    MonoTimer& operator=(const MonoTimer&) = delete;
    ~MonoTimer() { Cancel(); }

    // fn runs on ex once d has passed, unless the timer is armed again or
    // cancelled first; a pending continuation is dropped unrun.
    template <typename Executor, typename Fn>
    void Arm(const Executor& ex, std::chrono::microseconds d, Fn fn) {
        const std::uint64_t armed = ++*generation_;
        due_ = MonotonicNow() + d;
        auto generation = generation_;
        if (TimerScheduled()) {
            auto shared = std::make_shared<Fn>(std::move(fn));
            ScheduleTimer(d, [ex, generation, armed, shared] {
                boost::asio::post(ex, [generation, armed, shared] {
                    if (*generation == armed) (*shared)();
                });
            });
            return;
        }
        timer_.expires_after(d);
        timer_.async_wait(boost::asio::bind_executor(
            ex, [generation, armed, fn = std::move(fn)](const boost::system::error_code& ec) mutable {
                if (!ec && *generation == armed) fn();
            }));
    }
    void Cancel() {
        ++*generation_;
        timer_.cancel();
    }
    // When the last armed continuation falls due, on the monotonic clock.
    MonoClock::time_point Due() const { return due_; }

  private:
    boost::asio::steady_timer timer_;
    // Bumped by every arm and cancel: a continuation runs only while it is
    // the last one armed (a simulated clock cannot take one back).
    std::shared_ptr<std::atomic<std::uint64_t>> generation_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    MonoClock::time_point due_{};
};

}  // namespace trq
