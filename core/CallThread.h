// CallThread: a thread a serial line makes its device calls on. Device code
// is synchronous code written for a thread that sleeps through its pauses,
// so the line gives it one: a call keeps its thread from its start to its
// end, a pause sleeps that thread and nothing else, and a lock the code holds
// across the pause keeps other lines' calls out without stopping any loop.
//
// Stack: what the line's settings ask for; by default at least what the
// process's other threads get (8 MB, more when the stack limit is higher),
// with a guard below it, so a deep call stops at the guard and never runs
// into other memory.
//
// The thread keeps itself: it holds its own object while it runs, so the
// last reference may go anywhere, on the thread itself included, and a
// thread a line gave up (its call's code never returned) stays valid for as
// long as that code runs. End lets it finish once its job is done; nothing
// joins it.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/Wakeup.h"

class CallThread : public std::enable_shared_from_this<CallThread> {
  public:
    static constexpr std::size_t kMinStackSize = 8 * 1024 * 1024;
    static constexpr std::size_t kSmallestStack = 64 * 1024;

    // A running thread with a stack of stack_size (0: the default), or null
    // when the system cannot make one; *error then says why.
    static std::shared_ptr<CallThread> Make(std::size_t stack_size, std::string* error);
    // The default stack: the stack limit, at least kMinStackSize.
    static std::size_t DefaultStackSize();

    // job runs on the thread after the jobs handed to it before.
    void Run(std::function<void()> job);
    // The thread ends once the jobs handed to it before are done.
    void End();

    CallThread() = default;  // Make only
    CallThread(const CallThread&) = delete;
    CallThread& operator=(const CallThread&) = delete;

  private:
    static void* Main(void* self);
    void Loop();
    static void RunJob(const std::function<void()>& job);
    void Hand(std::function<void()> job);

    std::mutex mu_;
    std::deque<std::function<void()>> jobs_;  // mu_; an empty one ends the thread
    bool sleeping_ = false;                   // mu_: the thread waits for a job
    Wakeup wakeup_;
    // The thread's own reference, handed to it at its start.
    std::shared_ptr<CallThread> self_;
};
