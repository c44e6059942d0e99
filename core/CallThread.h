// CallThread: the thread a serial line makes its device calls on. Device code
// is synchronous code written for a thread that sleeps through its pauses, so
// each line gives it one: a call keeps that thread from its start to its end,
// a pause sleeps it and nothing else, and a lock the code holds across the
// pause keeps other lines' calls out without stopping any event loop.
//
// Stack: at least what the process's other threads get (8 MB, more when the
// stack limit is higher), with a guard of kGuardSize below it, so a deep call
// or a large frame stops at the guard and never runs into other memory.
//
// Jobs run one after the other, in the order posted. Join ends the thread
// once its jobs are done; it must not be called from the thread itself.
//
// A thread may also run an event loop (a local port's, see LineLoops): its
// handlers run between the jobs, and during a job's wait (RunLoopUntil), so
// the port's reads, the line's turns and pauses and the line's device calls
// all happen on this one thread and a reading crosses none. The loop's
// handlers never run inside a job's own code, only inside its waits.
#pragma once

#include <pthread.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

class CallThread {
  public:
    static constexpr std::size_t kMinStackSize = 8 * 1024 * 1024;
    static constexpr std::size_t kGuardSize = 1024 * 1024;

    // Throws std::system_error when the thread cannot be made. With loop,
    // the thread runs it too; the loop outlives the thread.
    explicit CallThread(boost::asio::io_context* loop = nullptr);
    ~CallThread();
    CallThread(const CallThread&) = delete;
    CallThread& operator=(const CallThread&) = delete;

    // False, and the job is dropped unrun, once the thread is ending.
    bool Post(std::function<void()> job);
    // Ends the thread after the jobs posted so far; at once when called on
    // the thread itself (it then ends after the job that called it).
    void Join();
    bool OnThisThread() const;
    // The loop the thread runs, if any.
    boost::asio::io_context* Loop() const { return loop_; }
    // From a job on this thread: runs the loop's handlers until done() holds.
    // done is checked after each handler; a change made on another thread
    // is followed by Nudge.
    void RunLoopUntil(const std::function<bool()>& done);
    // Lets a RunLoopUntil on the thread check its condition again.
    void Nudge();
    // With a loop: fn runs on the thread as a loop handler once d has
    // passed, in the order of the deadlines (and of the calls, for equal
    // ones). The thread's own deadlines cost its loop no timer: it waits for
    // its events until the first of them. fn never runs inside another
    // handler of the loop, so it may stand for a handler of a strand over
    // the loop that only this thread runs. Never run once the thread has
    // ended.
    void After(std::chrono::microseconds d, std::function<void()> fn);
    // With a loop, from another thread: fn as a deadline that has just
    // passed, so it runs before the deadlines set for later. The thread is
    // woken for it only when its loop would otherwise wait longer than
    // slack; else fn waits for the loop's next wake-up, due within slack
    // anyway, and costs the thread no wake-up of its own.
    void PostWithin(std::chrono::microseconds slack, std::function<void()> fn);
    // True on a thread running a loop's handler (not a job's own code).
    static bool InLoopHandler();
    // The stack size the threads are made with.
    static std::size_t StackSize();

  private:
    static void* Main(void* self);
    void Run();
    // One handler of the loop, as a loop handler.
    void RunOne();

    boost::asio::io_context* const loop_;
    pthread_t thread_{};
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;  // mu_
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> due_;  // mu_
    bool ending_ = false;                     // mu_
    // Until when the loop waits at most, once it waits for its events.
    std::chrono::steady_clock::time_point waits_until_ = std::chrono::steady_clock::time_point::max();  // mu_
    bool joined_ = false;                     // the owner's thread only
};
