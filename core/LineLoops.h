// LineLoops: an event loop of each local serial port's own, run by one
// thread of its own (PortLoop). The port's reads and writes are made on that
// loop, and the port's line runs there: its turns, its pauses and its view of
// the port. A line's device calls never run there (they have call threads of
// their own), so a device whose code stops holds up neither its port's
// reads nor its bridge or live view, and a line that waits on its port holds
// up no other line.
//
// A port's loop is made on first use, by whichever of the port and its line
// asks first; a port with no line still has its loop run. Destroying
// LineLoops ends the threads; a port or line that outlives them holds a loop
// that takes no more jobs, never a dangling one. Network serial ports have
// none (their lines run on strands of the sample loop).
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "core/LineLoop.h"

class PortLoop final : public LineLoop, public std::enable_shared_from_this<PortLoop> {
  public:
    // A running loop and its thread.
    static std::shared_ptr<PortLoop> Start();
    PortLoop() = default;  // Start only
    PortLoop(const PortLoop&) = delete;
    PortLoop& operator=(const PortLoop&) = delete;

    TimePoint Now() const override { return Clock::now(); }
    // Jobs run in the order posted, whichever thread posts them (the lazy
    // ones of PostWithin among them), before the deadlines set for later. A
    // job posted on the loop's own thread costs no wake-up: the loop runs it
    // before it waits again.
    void Post(std::function<void()> job) override;
    // The thread's own deadlines cost its loop no timer: it waits for its
    // events until the first of them. Ties run in the order set.
    void After(std::chrono::microseconds d, std::function<void()> job) override;
    // As Post, but the loop is woken for it only when it would otherwise
    // wait longer than slack.
    void PostWithin(std::chrono::microseconds slack, std::function<void()> job) override;
    // The loop wakes by `at` at the latest, with nothing to run then: jobs
    // posted within a slack meanwhile need no wake-up of their own.
    void WakeBy(TimePoint at) override;
    bool RunsHere() const override;
    boost::asio::any_io_executor Executor() override { return io_.get_executor(); }
    boost::asio::io_context& Context() { return io_; }
    // The thread ends after the handler it runs; what is queued is dropped.
    void End();
    // True on any port loop's thread, in one of its handlers.
    static bool InPortLoop();

  private:
    void Run();
    // One handler or one job that fell due, else the wait for either.
    void RunOnce();
    // Runs what fell due (the jobs posted first); false when nothing did.
    bool RunDue();
    // A job's failure (memory the system would not give) ends that job only.
    static void RunJob(std::function<void()>& job);
    // Queues job; true when the loop must be woken for it.
    bool Queue(std::chrono::microseconds slack, std::function<void()> job);

    boost::asio::io_context io_{1};
    std::atomic<bool> ending_{false};
    // The loop's thread only.
    std::multimap<TimePoint, std::function<void()>> due_;
    TimePoint wake_by_ = TimePoint::max();  // WakeBy's earliest still to come
    int busy_rounds_ = 0;                   // rounds of posted jobs since the handlers last had a turn
    std::mutex soon_mu_;
    std::vector<std::function<void()>> soon_;   // soon_mu_: the jobs posted, in order
    bool closed_ = false;                       // soon_mu_: the loop has ended; nothing more is kept
    TimePoint waits_until_ = TimePoint::max();  // soon_mu_: the loop's next wake-up at the latest
    // The thread's own reference while it runs.
    std::shared_ptr<PortLoop> self_;
};

class LineLoops {
  public:
    LineLoops() = default;
    // Ends the threads.
    ~LineLoops();
    LineLoops(const LineLoops&) = delete;
    LineLoops& operator=(const LineLoops&) = delete;

    // The loop of a local port key (also its port index); null for a
    // network port key.
    std::shared_ptr<PortLoop> LoopOf(int port_key);
    // Its context, as the port layer takes it.
    std::shared_ptr<boost::asio::io_context> ContextOf(int index);

  private:
    std::mutex mu_;
    std::map<int, std::shared_ptr<PortLoop>> loops_;  // mu_; by port key
};
