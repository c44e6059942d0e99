// Timed pauses that hold no thread: the continuation runs on the given
// executor once the pause has passed. Tests replace the timer through the
// time seam's timer hook or scheduler (base/Clock.h).
#pragma once

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <utility>

#include "base/Clock.h"

namespace trq {

// fn runs on ex after d. A loop that stops first destroys fn unrun.
template <typename Executor, typename Fn>
void AfterPause(const Executor& ex, std::chrono::microseconds d, Fn fn) {
    if (TimerScheduled()) {
        auto shared = std::make_shared<Fn>(std::move(fn));
        ScheduleTimer(d, [ex, shared] { boost::asio::post(ex, [shared] { (*shared)(); }); });
        return;
    }
    if (HookedTimer(d) || d.count() <= 0) {
        boost::asio::post(ex, std::move(fn));
        return;
    }
    auto timer = std::make_shared<boost::asio::steady_timer>(ex, d);
    timer->async_wait([timer, fn = std::move(fn)](const boost::system::error_code&) mutable { fn(); });
}

}  // namespace trq
