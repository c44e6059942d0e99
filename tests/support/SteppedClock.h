// A simulated monotonic clock under which timed pauses fall due in time
// order: the test drives one event loop on its own thread, runs what is
// ready, then moves the clock to the next pause due and runs its
// continuation, and so on up to the time asked for. Serial lines are handed
// it as their loop (LineLoopOn): their time is the clock's, their pauses its
// timers, and a device call running its code on a line's call thread
// finishes its step before the clock moves. Blocking pauses advance the
// clock too and are recorded, so a test can show that nothing slept. Its
// wall clock moves with it and can be set back or forward as a whole.
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "base/Clock.h"
#include "core/LineLoop.h"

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
    // When the first pause armed falls due, as Elapsed will read then; none
    // when no pause is armed.
    std::optional<us> NextDue() const {
        std::lock_guard<std::mutex> lk(mu_);
        if (timers_.empty()) return std::nullopt;
        return us(timers_.begin()->first.first - kStart);
    }
    // A serial line's loop: a strand of io on this clock.
    std::shared_ptr<LineLoop> LineLoopOn(boost::asio::io_context& io) {
        return std::make_shared<Loop>(*this, io, false);
    }
    // The same, keeping a job posted within a slack for its next wake-up as
    // a port's own loop does; a job whose slack ends before the loop's next
    // pause goes at once.
    std::shared_ptr<LineLoop> LazyLineLoopOn(boost::asio::io_context& io) {
        return std::make_shared<Loop>(*this, io, true);
    }
    // Device code under way on the lines' call threads (the loops' Working);
    // a test device that blocks on purpose takes itself out while it does.
    void Working(int delta) { working_ += delta; }
    bool Idle() const { return working_.load() == 0; }

  private:
    // A line's loop: a strand of io whose pauses are the clock's timers. A
    // lazy one keeps a job posted within a slack for its next wake-up (its
    // next pause or WakeBy moment, or a job posted at once); the kept jobs
    // run first then, in the order posted.
    class Loop final : public LineLoop {
      public:
        Loop(SteppedClock& clock, boost::asio::io_context& io, bool lazy)
            : clock_(clock),
              strand_(boost::asio::make_strand(io)),
              lazy_(lazy),
              kept_(std::make_shared<Kept>()) {}
        TimePoint Now() const override { return clock_.Now(); }
        void Post(std::function<void()> job) override {
            boost::asio::post(strand_, [kept = kept_, job = std::move(job)] {
                kept->Run();
                job();
            });
        }
        void PostWithin(std::chrono::microseconds slack, std::function<void()> job) override {
            {
                std::lock_guard<std::mutex> lk(kept_->mu);
                if (lazy_ && !kept_->due.empty() && *kept_->due.begin() - clock_.Now() <= slack) {
                    kept_->jobs.push_back(std::move(job));
                    return;
                }
            }
            Post(std::move(job));
        }
        void After(std::chrono::microseconds d, std::function<void()> job) override {
            auto shared = std::make_shared<std::function<void()>>(std::move(job));
            const TimePoint at = clock_.Now() + std::max(d, us(0));
            {
                std::lock_guard<std::mutex> lk(kept_->mu);
                kept_->due.insert(at);
            }
            clock_.Schedule(d, [strand = strand_, kept = kept_, shared, at] {
                boost::asio::post(strand, [kept, shared, at] {
                    {
                        std::lock_guard<std::mutex> lk(kept->mu);
                        kept->due.erase(kept->due.find(at));
                    }
                    kept->Run();
                    if (*shared) (*shared)();
                });
            });
        }
        void WakeBy(TimePoint at) override {
            if (lazy_) After(std::chrono::duration_cast<us>(at - Now()), nullptr);
        }
        bool RunsHere() const override { return strand_.running_in_this_thread(); }
        boost::asio::any_io_executor Executor() override { return strand_; }
        void Working(int delta) override { clock_.Working(delta); }

      private:
        struct Kept {
            std::mutex mu;
            std::vector<std::function<void()>> jobs;
            std::multiset<TimePoint> due;  // the loop's own pauses still to fall due
            void Run() {
                std::vector<std::function<void()>> now;
                {
                    std::lock_guard<std::mutex> lk(mu);
                    now.swap(jobs);
                }
                for (auto& job : now) job();
            }
        };
        SteppedClock& clock_;
        boost::asio::strand<boost::asio::io_context::executor_type> strand_;
        const bool lazy_;
        const std::shared_ptr<Kept> kept_;
    };

    static constexpr long long kStart = 1'000'000'000;
    static constexpr long long kWallStart = 1'780'000'000'000'000;  // 2026-05-28, in microseconds

    // Runs what is ready, including what a device call on a line's call
    // thread hands back, until the loop and those threads are quiet. A call
    // that stays busy (blocked on something outside the clock) is waited for
    // a bounded real time only.
    void Drain(boost::asio::io_context& io) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            const bool idle = Idle();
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
    std::atomic<int> working_{0};
    std::uint64_t seq_ = 0;
    std::map<std::pair<long long, std::uint64_t>, std::function<void()>> timers_;  // mu_
    std::vector<us> sleeps_;                                                       // mu_
};

}  // namespace trq::test
