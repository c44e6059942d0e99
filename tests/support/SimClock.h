// A simulated monotonic clock for the time seam: while installed, blocking
// pauses and timed pauses advance it at once instead of waiting, and tests
// advance it by hand. Serial lines are handed it as their loop (LineLoopOn),
// their pauses advancing it in the same way.
#pragma once

#include <atomic>
#include <chrono>

#include "base/Clock.h"
#include "tests/support/HookedLineLoop.h"

namespace trq::test {

class SimClock {
public:
    SimClock() {
        SetTimeHooks({[this] { return Now(); }, [this](std::chrono::microseconds d) { Advance(d); }});
        SetTimerHook([this](std::chrono::microseconds d) { Advance(d); });
    }
    ~SimClock() {
        SetTimerHook(nullptr);
        SetTimeHooks({});
    }
    SimClock(const SimClock&) = delete;
    SimClock& operator=(const SimClock&) = delete;

    MonoClock::time_point Now() const { return MonoClock::time_point(std::chrono::microseconds(us_.load())); }
    void Advance(std::chrono::microseconds d) { us_ += d.count(); }
    // A serial line's loop: a strand of io on this clock.
    std::shared_ptr<LineLoop> LineLoopOn(boost::asio::io_context& io) {
        return std::make_shared<HookedLineLoop>(io, [this] { return Now(); },
                                                [this](std::chrono::microseconds d) { Advance(d); });
    }
    // Total simulated time slept or advanced.
    std::chrono::microseconds Elapsed() const { return std::chrono::microseconds(us_.load() - start_); }

private:
    static constexpr long long start_ = 1'000'000'000;
    std::atomic<long long> us_{start_};
};

}  // namespace trq::test
