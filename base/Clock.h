// The time seam. Elapsed times (time-outs, delays, keepalives) are measured on
// the monotonic clock through MonotonicNow(); blocking pauses go through
// SleepFor(). Tests install hooks to run pauses faster or on a simulated clock
// without changing the code under test. The wall clock is only for times that
// are stored or shown, read through WallNow(), so a test can step it back
// and forward as NTP or an operator sets the box's clock.
#pragma once

#include <chrono>
#include <functional>

namespace trq {

using MonoClock = std::chrono::steady_clock;
using WallClock = std::chrono::system_clock;

MonoClock::time_point MonotonicNow();
WallClock::time_point WallNow();  // whole seconds
void SleepFor(std::chrono::microseconds d);

inline void SleepMs(long ms) {
    SleepFor(std::chrono::milliseconds(ms));
}

struct TimeHooks {
    std::function<MonoClock::time_point()> now;            // empty: the real clock
    std::function<void(std::chrono::microseconds)> sleep;  // empty: a real sleep
};

// Installs hooks for the whole process; an empty field restores the real one.
// Meant for tests, called before the threads under test start.
void SetTimeHooks(TimeHooks hooks);
// Installs a wall clock for the whole process (tests); empty: the real one.
void SetWallClockHook(std::function<WallClock::time_point()> hook);

// Timed pauses (base/Pause.h): the hook is called in place of arming a timer
// and the continuation runs at once; empty (the default): a real timer.
void SetTimerHook(std::function<void(std::chrono::microseconds)> hook);
// True when a timer hook is installed; it has then been called with d.
bool HookedTimer(std::chrono::microseconds d);

// Timed pauses kept by a simulated clock: the scheduler takes each pause and
// its continuation (which posts to the pause's executor) and runs the
// continuation when its simulated time has come, so pauses fall due in time
// order. It takes precedence over the timer hook; empty: not installed.
using TimerScheduler = std::function<void(std::chrono::microseconds, std::function<void()>)>;
void SetTimerScheduler(TimerScheduler scheduler);
bool TimerScheduled();  // a scheduler is installed
void ScheduleTimer(std::chrono::microseconds d, std::function<void()> continuation);


}  // namespace trq
