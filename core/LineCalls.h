// LineCalls: where a serial line's device calls run. Each call runs on a
// thread of the line's own (CallThread) and keeps it from its start to its
// end: a pause it asks for, the pause before a write and a hand-over it
// waits for sleep that thread only, woken by a timer or a completion on the
// line's strand; its result goes back to the line on the strand.
//
// One call is in progress at a time; jobs of the line that come meanwhile
// wait behind it and run in order once it has ended. A call whose first
// write the line cannot take yet is parked: it keeps its thread, is no
// longer in progress, and goes on when the line lets it (Resume); the next
// call then runs on another thread. The runner knows nothing of turns,
// chains or claims: the line decides, through its Host, when a parked call
// goes on and when a call may write.
//
// Threads and locks: everything but the Call's waits runs on the line's
// strand. mu_ guards the calls in progress, parked or live and the threads,
// for readers off the strand; it may be taken with the line's own lock held,
// never the other way round, and no Host call is made while it is held.
//
// A line given a thread of its port's loop (LineLoops) makes its calls there
// whenever that thread is free: its waits then run the loop's handlers, the
// line's own jobs among them, until they end, and the result reaches the
// line without a hand-over. The line's other threads serve the calls made
// while that one waits parked.
//
// Stop (Interrupt) ends every wait of a call and later ones at once; EndCalls
// (and the destructor) also waits for the calls to end and joins the threads.
// The runner alone keeps a call (and its device) alive: the jobs it posts
// hold calls weakly, so a job left in a stopped loop holds no device.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/CallThread.h"

class TRQSPDevice;

class LineCalls {
  public:
    using DevicePtr = std::shared_ptr<TRQSPDevice>;
    using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
    class Call;
    // kHeld: the line is the call's; kAsk: its first write asks the line
    // first (Host::TakeLine).
    enum class Mode { kHeld, kAsk };
    using Then = std::function<void(int result, bool wrote)>;

    // What the runner needs of its line.
    class Host {
      public:
        virtual ~Host() = default;
        // On the call's thread, before each call there.
        virtual void EnterThread() = 0;
        // On the call's thread: the device's code under the device's lock.
        virtual int RunDevice(TRQSPDevice& device, const std::function<int()>& call) = 0;
        virtual bool Stopped() const = 0;
        // job on the strand while the line lives; dropped unrun otherwise.
        virtual void PostJob(std::function<void()> job) = 0;
        virtual void AfterJob(std::chrono::microseconds d, std::function<void()> job) = 0;
        // The pause before every write (zero: none).
        virtual std::chrono::microseconds WritePause() const = 0;
        // On the strand: a kAsk call's first write. go hears Call::kTurnGiven
        // when it may write now, Call::kNoTurn when never; or the line parks
        // the call (Park) and lets it go on later.
        virtual void TakeLine(const std::shared_ptr<Call>& call, std::function<void(int)> go) = 0;
        // On the strand: no call is in progress and nothing waits behind one.
        virtual void CallsIdle() = 0;
    };

    // home: the thread running the loop under strand, which the runner
    // shares with its port and never ends; null when the strand's loop runs
    // elsewhere.
    LineCalls(Host& host, const Strand& strand, CallThread* home = nullptr);
    ~LineCalls();
    LineCalls(const LineCalls&) = delete;
    LineCalls& operator=(const LineCalls&) = delete;

    // ---- on the strand ----
    // Makes the call on a thread of the line; then runs on the strand once
    // it has ended. Waits behind a call in progress; nothing once stopped.
    void Make(const DevicePtr& device, Mode mode, bool pause_unused, std::function<int()> fn, Then then);
    // True when a call is in progress: job then waits behind it.
    bool WaitBehind(std::function<void()> job);
    // Runs what waits behind the call in order, then tells the host.
    void RunWaiting();
    // The call is parked: go resumes it (Resume or Release).
    void Park(const std::shared_ptr<Call>& call, std::function<void(int)> go);
    // The first parked call is readied to go on; its device's id.
    unsigned ReadyParked();
    // The readied call: false when there is none. Resume makes it the call
    // in progress, its first write's pause taken by the line when
    // pause_unused; Repark puts it back at the front.
    bool Readied() const;
    void Resume(bool pause_unused);
    void Repark();
    // A call of the device is parked or readied.
    bool DeviceParked(unsigned id) const;
    // job waits until the call in progress has ended (a query of a device
    // whose call is parked).
    void AfterCall(std::function<void()> job);
    // The line has stopped: each parked call goes on without writing, one
    // after the other.
    void ReleaseParked();

    // ---- from any thread ----
    bool InProgress() const;
    bool AnyParked() const;
    // A call in progress or readied to go on.
    bool Holding() const;
    // The call running on this thread, if it is one of these.
    Call* Here() const;
    // Ends every wait of the calls made so far; no call is made after it.
    void Interrupt();
    // Interrupt, then waits until the calls have ended and joins the
    // threads (on the home thread it cannot wait for its own). Never from a
    // call.
    void EndCalls();

  private:
    void Run(const std::shared_ptr<Call>& call);
    void Finish(const std::shared_ptr<Call>& call);
    // A thread no parked call holds; a new one when all are held.
    CallThread* FreeThread();

    static thread_local Call* current_call_;

    Host& host_;
    const Strand& strand_;
    CallThread* const home_;

    mutable std::mutex mu_;
    bool stopped_ = false;               // mu_
    std::shared_ptr<Call> active_;       // mu_; written on the strand
    std::deque<std::shared_ptr<Call>> parked_;  // mu_; written on the strand
    std::shared_ptr<Call> readied_;      // mu_; written on the strand
    std::vector<std::weak_ptr<Call>> live_calls_;       // mu_
    std::vector<std::unique_ptr<CallThread>> threads_;  // mu_
    // Strand only.
    std::deque<std::function<void()>> waiting_;
    bool running_waiting_ = false;
    std::deque<std::function<void()>> after_call_;
};

// A device call in progress on a line, as the port slots see it. Its waits
// sleep the call's thread; a timer or a completion on the line's strand, or
// the line's stop, wakes it. Every wait is bounded: a completion dropped
// unrun (its loop ended) wakes the call with kNoHandOver, as Stop does with
// kStopped.
class LineCalls::Call : public std::enable_shared_from_this<LineCalls::Call> {
  public:
    static constexpr int kTurnGiven = 1, kNoTurn = 0, kNoHandOver = -1, kStopped = -2;

    Call(LineCalls& runner, DevicePtr device, Mode mode, bool pause_unused, std::function<int()> fn, Then then);
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    // Waits d on the line. False once the line has stopped (the call then
    // waits no more).
    bool Pause(std::chrono::microseconds d);
    // Before a write to the port: the line's turn (a call that asks takes
    // the line, or waits parked while another device holds it), then
    // `settle` (what is left of the tty's rest after an open) and the pause
    // before a write, unless the line took that pause for this one. False
    // once the line has stopped: nothing is written.
    bool BeforeWrite(std::chrono::microseconds settle = std::chrono::microseconds(0));
    // Hands start a completion and waits until the operation calls it, at
    // once or later on another thread; its result, or kNoHandOver when the
    // completion was dropped unrun, kStopped when the line stopped.
    int Await(const std::function<void(std::function<void(int)>)>& start);
    // Runs fn once, when the call ends (its device code returned or threw)
    // or the line stops, whichever comes first: at once if the line has
    // stopped. From the call's own thread.
    void AtEnd(std::function<void()> fn);
    const Strand& LineStrand() const { return runner_.strand_; }
    unsigned DeviceId() const;

  private:
    friend class LineCalls;
    class Waker;

    // On the line's thread: the device's code, then the result to the strand.
    void RunHere();
    // Arms a wait and sleeps the thread until the waker given to arm fires.
    int Wait(const std::function<void(Waker)>& arm);
    // Wait on the thread of the line's loop: its handlers run until it ends.
    // A handler that throws ends the process, as on every loop of the
    // daemon, and never unwinds the device's code.
    int WaitInLoop() noexcept;
    void Wake(std::uint64_t wait, int result);
    // The line stopped: every wait ends now and later ones at once.
    void Interrupt();
    void RunAtEnd();

    LineCalls& runner_;
    const DevicePtr device_;
    Mode mode_;          // the call's thread only
    bool pause_unused_;  // the line waited the pause before the first write
    bool wrote_ = false;
    const std::function<int()> fn_;
    const Then then_;
    int result_ = 0;
    std::exception_ptr failure_;  // the device's code threw
    // Strand only: started on thread_; a parked call's go-ahead.
    bool started_ = false;
    // Set on the strand once; read by wakers on any thread.
    std::atomic<CallThread*> thread_{nullptr};
    std::function<void(int)> resume_;

    std::mutex wait_mu_;
    std::condition_variable wait_cv_;
    std::uint64_t wait_ = 0;   // wait_mu_: the wait in progress, by number
    bool woken_ = false;       // wait_mu_
    bool sleeping_ = false;    // wait_mu_: counted out of the off-loop work
    bool interrupted_ = false; // wait_mu_
    int wake_result_ = 0;      // wait_mu_
    std::vector<std::function<void()>> at_end_;  // wait_mu_
};
