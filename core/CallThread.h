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
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

class CallThread {
  public:
    static constexpr std::size_t kMinStackSize = 8 * 1024 * 1024;
    static constexpr std::size_t kGuardSize = 1024 * 1024;

    // Throws std::system_error when the thread cannot be made.
    CallThread();
    ~CallThread();
    CallThread(const CallThread&) = delete;
    CallThread& operator=(const CallThread&) = delete;

    void Post(std::function<void()> job);
    // Ends the thread after the jobs posted so far; at once when called on
    // the thread itself (it then ends after the job that called it).
    void Join();
    bool OnThisThread() const;
    // The stack size the threads are made with.
    static std::size_t StackSize();

  private:
    static void* Main(void* self);
    void Loop();

    pthread_t thread_{};
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;  // mu_
    bool ending_ = false;                     // mu_
    bool joined_ = false;                     // the owner's thread only
};
