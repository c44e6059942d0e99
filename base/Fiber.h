// A stackful coroutine: code that must wait where it stands without holding
// a thread. The code runs on a stack of its own from Resume() until it calls
// Suspend(), which returns to the Resume() caller, or until it ends. A later
// Resume(), from any thread, goes on after that Suspend() on the resuming
// thread. A device call on a serial line runs in one: device code is
// synchronous, so a pause it asks for suspends the call and a timer on the
// line's strand resumes it.
//
// Threads: Resume() calls of one fiber never overlap (the owner serialises
// them, a strand for the lines); each one makes what the fiber did before
// visible to it. Code that runs in a fiber must not hold a thread's lock
// (a std::mutex) across a Suspend(): it may resume on another thread.
//
// Sanitizers: the stack switches are announced to AddressSanitizer and
// ThreadSanitizer through their fiber interfaces, so both follow the fiber
// across threads.
//
// Ownership: a fiber is reused, one body after another. Destroying one whose
// body is suspended unwinds that body first: Suspend() throws Fiber::Unwind
// (no std::exception), which the body's code must let pass.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>

namespace trq {

class Fiber {
  public:
    using Body = std::function<void()>;
    // Thrown by Suspend() in a fiber that is being destroyed.
    struct Unwind {};

    // Virtual size of the stack; only the pages the code touches take memory.
    static constexpr std::size_t kStackSize = 1024 * 1024;

    Fiber();
    ~Fiber();
    Fiber(const Fiber&) = delete;
    Fiber& operator=(const Fiber&) = delete;

    // Gives the fiber its next body; the fiber must be idle (never started,
    // or its last body ended). The body runs at the next Resume().
    void Start(Body body);
    // Runs the body until it suspends or ends; true when it ended. An
    // exception that ended the body is thrown here, on the resuming thread.
    bool Resume();
    // Inside a fiber: back to the thread that resumed it. Outside any fiber
    // it does nothing.
    static void Suspend();
    // The fiber whose code runs on this thread; null outside any.
    static Fiber* Current();
    // Started and not ended: its body is running or suspended.
    bool Busy() const { return busy_; }

  private:
    struct Context;
    void Loop();
    // From the fiber back to the thread; returns when resumed again.
    void SwitchOut();

    std::unique_ptr<Context> ctx_;
    Body body_;
    bool busy_ = false;
    bool unwinding_ = false;
    bool ending_ = false;  // Loop returns for good
    std::exception_ptr failure_;
};

}  // namespace trq
