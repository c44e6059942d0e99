// A simulated monotonic clock under which timed pauses fall due in time
// order: the test drives one event loop on its own thread, runs what is
// ready, then moves the clock to the next pause due and runs its
// continuation, and so on up to the time asked for; device calls running on
// a line's own thread finish their step before the clock moves. Blocking
// pauses advance the clock too and are recorded, so a test can show that
// nothing slept. Its wall clock moves with it and can be set back or forward
// as a whole.
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/Clock.h"

namespace trq::test {

class SteppedClock {
  public:
    using us = std::chrono::microseconds;

    SteppedClock() {
        SetTimeHooks({[this] { return Now(); }, [this](us d) { Slept(d); }});
        SetTimerScheduler([this](us d, std::function<void()> due) { Schedule(d, std::move(due)); });
        SetWallClockHook([this] { return Wall(); });
    }
    ~SteppedClock() {
        SetWallClockHook(nullptr);
        SetTimerScheduler(nullptr);
        SetTimeHooks({});
    }
    SteppedClock(const SteppedClock&) = delete;
    SteppedClock& operator=(const SteppedClock&) = delete;

    MonoClock::time_point Now() const { return MonoClock::time_point(us(now_us_)); }
    // Time since the clock was made.
    us Elapsed() const { return us(now_us_ - kStart); }
    // The wall clock: a fixed date when the clock was made, plus the time
    // since, plus every step.
    WallClock::time_point Wall() const { return WallClock::time_point(us(kWallStart + now_us_ - kStart + wall_step_us_)); }
    // Sets the wall clock back (negative) or forward, as NTP or an operator does.
    void StepWall(us step) { wall_step_us_ += step.count(); }

    // Runs io and the pauses that fall due, in time order, until `d` has
    // passed; the clock then stands at its end.
    void RunFor(boost::asio::io_context& io, us d) { RunUntil(io, now_us_.load() + d.count()); }
    void RunUntil(boost::asio::io_context& io, long long until_us) {
        for (;;) {
            Drain(io);
            std::function<void()> due;
            {
                std::lock_guard<std::mutex> lk(mu_);
                if (timers_.empty() || timers_.begin()->first.first > until_us) break;
                now_us_ = std::max(now_us_.load(), timers_.begin()->first.first);
                due = std::move(timers_.begin()->second);
                timers_.erase(timers_.begin());
            }
            due();
        }
        now_us_ = std::max(now_us_.load(), until_us);
        Drain(io);
    }
    // Blocking pauses taken under this clock, in order.
    std::vector<us> Sleeps() const {
        std::lock_guard<std::mutex> lk(mu_);
        return sleeps_;
    }
    std::size_t PendingTimers() const {
        std::lock_guard<std::mutex> lk(mu_);
        return timers_.size();
    }

  private:
    static constexpr long long kStart = 1'000'000'000;
    static constexpr long long kWallStart = 1'780'000'000'000'000;  // 2026-05-28, in microseconds

    // Runs what is ready, including what a device call on a line's own
    // thread hands back, until the loop and those threads are quiet. A call
    // that stays busy (blocked on something outside the clock) is waited for
    // a bounded real time only.
    static void Drain(boost::asio::io_context& io) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            const bool idle = OffLoopIdle();
            io.restart();
            if (io.poll() > 0) continue;
            if (idle || std::chrono::steady_clock::now() > limit) return;
            std::this_thread::yield();
        }
    }
    void Schedule(us d, std::function<void()> due) {
        std::lock_guard<std::mutex> lk(mu_);
        timers_.emplace(std::make_pair(now_us_.load() + std::max<long long>(d.count(), 0), seq_++),
                        std::move(due));
    }
    void Slept(us d) {
        std::lock_guard<std::mutex> lk(mu_);
        sleeps_.push_back(d);
        now_us_ += d.count();
    }

    mutable std::mutex mu_;
    std::atomic<long long> now_us_{kStart};
    std::atomic<long long> wall_step_us_{0};
    std::uint64_t seq_ = 0;
    std::map<std::pair<long long, std::uint64_t>, std::function<void()>> timers_;  // mu_
    std::vector<us> sleeps_;                                                       // mu_
};

}  // namespace trq::test
