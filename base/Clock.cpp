#include "base/Clock.h"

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
}  // namespace

MonoClock::time_point MonotonicNow() {
    const auto& h = Hooks();
    return h.now ? h.now() : MonoClock::now();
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

void SetTimerHook(std::function<void(std::chrono::microseconds)> hook) { TimerHook() = std::move(hook); }

void SetTimeHooks(TimeHooks hooks) { Hooks() = std::move(hooks); }

}  // namespace trq
