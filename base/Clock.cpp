#include "base/Clock.h"

#include <atomic>
#include <ctime>
#include <thread>

namespace trq {
namespace {
TimeHooks& Hooks() {
    static TimeHooks hooks;
    return hooks;
}
std::function<void(std::chrono::microseconds)>& TimerHook() {
    static std::function<void(std::chrono::microseconds)> hook;
    return hook;
}
std::function<WallClock::time_point()>& WallHook() {
    static std::function<WallClock::time_point()> hook;
    return hook;
}
TimerScheduler& Scheduler() {
    static TimerScheduler scheduler;
    return scheduler;
}
}  // namespace

MonoClock::time_point MonotonicNow() {
    const auto& h = Hooks();
    return h.now ? h.now() : MonoClock::now();
}

WallClock::time_point WallNow() {
    const auto& h = WallHook();
    // Whole seconds, read as time() reads them: every wall time the daemon
    // stores or shows is whole seconds, and time() may still show the last
    // second for a moment after the finer clock has turned.
    return h ? h() : WallClock::from_time_t(std::time(nullptr));
}

void SleepFor(std::chrono::microseconds d) {
    const auto& h = Hooks();
    if (h.sleep) {
        h.sleep(d);
    } else if (d.count() > 0) {
        std::this_thread::sleep_for(d);
    }
}

bool HookedTimer(std::chrono::microseconds d) {
    const auto& h = TimerHook();
    if (!h) return false;
    h(d);
    return true;
}

bool TimerScheduled() {
    return static_cast<bool>(Scheduler());
}

void ScheduleTimer(std::chrono::microseconds d, std::function<void()> continuation) {
    Scheduler()(d, std::move(continuation));
}

void SetTimerScheduler(TimerScheduler scheduler) {
    Scheduler() = std::move(scheduler);
}

void SetTimerHook(std::function<void(std::chrono::microseconds)> hook) {
    TimerHook() = std::move(hook);
}

void SetWallClockHook(std::function<WallClock::time_point()> hook) {
    WallHook() = std::move(hook);
}

void SetTimeHooks(TimeHooks hooks) {
    Hooks() = std::move(hooks);
}

}  // namespace trq
