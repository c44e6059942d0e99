// LineLoop: where a serial line runs and how it tells time. A line is one
// thread's object: every job of the line runs here, one at a time and in the
// order posted, and the line reads the time and arms its pauses here, never
// through a process-wide clock. The daemon hands each local line its port's
// own loop (LineLoops) and each network line a strand of the sample loop;
// tests hand in a stepped clock's loop.
//
// Threads: Post from any thread; After and Executor's handlers on the loop.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>

class LineLoop {
  public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;

    virtual ~LineLoop() = default;
    virtual TimePoint Now() const = 0;
    // job after the jobs posted so far; dropped unrun once the loop has ended.
    virtual void Post(std::function<void()> job) = 0;
    // job once d has passed; a pause of 0 or less is a Post. On the loop.
    virtual void After(std::chrono::microseconds d, std::function<void()> job) = 0;
    // job once d has passed, as After: the watch over a device call's
    // bound, not a pause of the line. A test's loop whose clock moves only
    // by the line's pauses runs it on real time (the clock jumping by the
    // watch would give up the call it watches). On the loop.
    virtual void Watch(std::chrono::microseconds d, std::function<void()> job) { After(d, std::move(job)); }
    // job as Post, from any thread, but it may wait up to `slack` for the
    // loop's next wake-up rather than wake the loop for itself.
    virtual void PostWithin(std::chrono::microseconds slack, std::function<void()> job) {
        (void)slack;
        Post(std::move(job));
    }
    // The loop wakes by `at` at the latest (on the loop): a job posted
    // within a slack that ends by then wakes nothing. A loop whose posts
    // never wait needs nothing of it.
    virtual void WakeBy(TimePoint at) { (void)at; }
    // True on the loop's thread (a strand: inside one of its handlers).
    virtual bool RunsHere() const = 0;
    // Where the completions of the port's asynchronous writes run: the
    // loop itself.
    virtual boost::asio::any_io_executor Executor() = 0;
    // Device code the line set going off the loop (a call on its own
    // thread) starts (+1) or stops running (-1): a stepped clock moves on
    // only while none runs. Nothing in the daemon.
    virtual void Working(int delta) { (void)delta; }
};

// A line on a strand of a loop that several threads may run (the sample
// loop: network lines), with the loop's own timers; it reads the time from
// now, the real clock when empty (a test's clock may stand still while the
// timers take their real time).
std::shared_ptr<LineLoop> MakeStrandLoop(boost::asio::io_context& io,
                                         std::function<LineLoop::TimePoint()> now = {});
