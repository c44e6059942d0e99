// LineCalls: the device calls of one serial line, kept on the line's loop.
// It knows the call in progress, the calls parked for a turn to write, the
// jobs of the line that wait behind a call, the line's call threads, each
// call's bound, and the devices whose given-up calls have not returned. A
// call's steps come back here: a pause is a timer of the loop, a write goes
// to the port once the line gives the call its turn. A call's end runs its
// continuation here. The runner knows nothing of turns, chains or claims:
// the line (its Host) decides when a parked call goes on and when a call may
// write.
//
// One call is in progress at a time; what waits behind it runs in order once
// it has ended. A call whose first write the line cannot take yet is parked:
// it keeps its thread, is no longer in progress, and goes on when the line
// lets it (Resume); the next call runs on another thread, which goes back
// once it is spare.
//
// What device code does wrong costs only its device. A throw ends the call
// as failed, with one line. A call whose code runs past its bound (the
// settings' call time-out, or the device's answer time-out and the pauses of
// its exchange when longer; time spent waiting on the line does not count)
// is given up: one line, the call ends as failed, its thread stays with its
// code, and the device is not called again until that code returns (one
// line then; its result is dropped). A call thread that cannot be made is
// said once; the call ends as failed and the next call tries again.
//
// Threads: the line's loop, but Interrupt and EndCalls (any thread), which
// reach the live calls under live_mu_.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/LineCall.h"

class CallThread;
class LineOwner;
class LinePort;

struct LineSettings {
    // Device code a call may run before it is given up (a device whose
    // answer time-out and exchange pauses take longer gets those).
    std::chrono::seconds call_timeout{30};
    // Stack of each call thread; 0: the process's stack limit, at least 8 MB.
    std::size_t call_stack = 0;
    // Makes a call thread (tests); empty: CallThread::Make.
    std::function<std::shared_ptr<CallThread>(std::size_t, std::string*)> make_thread;
    // How long the line's end waits for its calls' code to return.
    std::chrono::milliseconds end_wait{std::chrono::seconds(2)};
};

class LineCalls {
  public:
    using DevicePtr = LineCall::DevicePtr;
    using CallPtr = std::shared_ptr<LineCall>;
    using Mode = LineCall::Mode;
    using What = LineCall::What;
    static constexpr int kTurnGiven = 1, kNoTurn = 0;

    using End = LineCall::Outcome;
    using Then = std::function<void(const End&)>;
    // What follows a call's code (an answer's processing): `after` runs on
    // the call's thread as its code returns (LineCall::AfterCode), and the
    // line hears of the end by `within` after the call started, its loop
    // woken then for whatever ended meanwhile; at once when something of the
    // line waits for the end (NeedEnd, Host::EndAwaited) or `within` is zero.
    struct Tail {
        std::chrono::microseconds within{0};
        std::function<void(int)> after;
    };

    // What the runner needs of its line.
    class Host {
      public:
        virtual ~Host() = default;
        // job on the line's loop while the line lives; from any thread.
        virtual std::function<void(std::function<void()>)> Poster() = 0;
        // The same, but the loop takes it at its next wake-up within the
        // slack, not woken for it.
        virtual std::function<void(std::chrono::microseconds, std::function<void()>)> LazyPoster() = 0;
        // job at once while the line lives; on the loop (a completion the
        // port may call at once or later).
        virtual std::function<void(std::function<void()>)> Guarded() = 0;
        // job on the loop after d while the line lives; on the loop.
        virtual void AfterJob(std::chrono::microseconds d, std::function<void()> job) = 0;
        // The same for the watch over a call's bound (LineLoop::Watch).
        virtual void WatchJob(std::chrono::microseconds d, std::function<void()> job) = 0;
        // A kAsk call's first write: go(kTurnGiven) when it may write now,
        // go(kNoTurn) never; or the line parks it (Park) and lets it go on.
        virtual void TakeLine(const CallPtr& call, std::function<void(int)> go) = 0;
        // No call is in progress and nothing waits behind one.
        virtual void CallsIdle() = 0;
        // Something of the line's waits for the next call to end (a caller
        // waiting for the line free): its end is news the line needs at once.
        virtual bool EndAwaited() const = 0;
    };

    LineCalls(Host& host, LineOwner& owner, std::shared_ptr<LineLoop> loop, std::shared_ptr<LinePort> port,
              int port_key, std::shared_ptr<const std::atomic<bool>> stopped, LineSettings settings);
    // Ends the threads the line still keeps (after EndCalls).
    ~LineCalls();
    LineCalls(const LineCalls&) = delete;
    LineCalls& operator=(const LineCalls&) = delete;

    // ---- on the loop ----
    // Makes the call on a thread of the line; then runs once it has ended.
    // Waits behind a call in progress; nothing once the line stopped. A
    // device whose given-up call has not returned is not called: then hears
    // failed at once.
    void Make(const DevicePtr& device, What what, Mode mode, bool pause_unused, std::function<int()> code,
              Then then, Tail tail);
    void Make(const DevicePtr& device, What what, Mode mode, bool pause_unused, std::function<int()> code,
              Then then);
    // True when a call is in progress: job then waits behind it.
    bool WaitBehind(std::function<void()> job);
    // The call in progress: its end is news the line needs at once.
    void HurryEnd();
    // Something of the line waits for the call in progress to end: an end
    // the line would hear of only later (Tail) is hurried.
    void NeedEnd();
    // Runs what waits behind the call in order, then tells the host.
    void RunWaiting();
    // job waits until the call in progress has ended.
    void AfterCall(std::function<void()> job);
    // The call is parked: go resumes it (Resume).
    void Park(const CallPtr& call, std::function<void(int)> go);
    // The first parked call is readied to go on; its device's id.
    unsigned ReadyParked();
    bool Readied() const { return readied_ != nullptr; }
    // The readied call goes on, its first write's pause taken by the line
    // when pause_unused; Repark puts it back at the front.
    void Resume(bool pause_unused);
    void Repark();
    bool DeviceParked(unsigned id) const;
    bool InProgress() const { return active_ != nullptr; }
    bool AnyParked() const { return !parked_.empty(); }
    // A call in progress or readied to go on.
    bool Holding() const { return active_ || readied_; }
    // A call of the device was given up and its code has not returned.
    bool Stuck(unsigned id) const { return stuck_.count(id) != 0; }
    // Call threads given up on this line.
    int GivenUp() const { return given_up_; }

    // The line has stopped: the frames of the calls whose code may still run
    // end, so the port's other writers go on however long that code runs.
    void EndFrames();

    // ---- from any thread ----
    // The line has stopped: every wait of the live calls ends.
    void Interrupt();
    // Interrupt, then waits until the live calls' code has returned or the
    // deadline has passed; true when it has. Never from a call.
    bool EndCalls(std::chrono::steady_clock::time_point deadline);

  private:
    CallPtr NewCall(const DevicePtr& device, What what, Mode mode, std::function<int()> code);
    void Start(const CallPtr& call);
    std::shared_ptr<CallThread> TakeThread();
    void GiveBack(const std::shared_ptr<CallThread>& thread);
    void OnStep(const CallPtr& call, LineCall::Step step);
    void Write(const CallPtr& call, LineCall::Step step);
    void AwaitWritten(const CallPtr& call, std::uint64_t wait);
    void OnWritten(const CallPtr& call, std::uint64_t wait, int r);
    void WriteNow(const CallPtr& call, LineCall::Step step);
    // The pause before the call's write: the tty's rest after an open and
    // the port's own, unless the line took that for the call's first write.
    std::chrono::microseconds WritePauseOf(const CallPtr& call);
    void Resume(const CallPtr& call, std::uint64_t wait, int result);
    void OnEnded(const CallPtr& call);
    void Finish(const CallPtr& call, const End& end);
    // The bound of the call in progress: checked when it may have run out,
    // given up once it has.
    void Watch(std::chrono::microseconds in);
    void CheckBound();
    void GiveUp(const CallPtr& call);
    std::chrono::microseconds BoundOf(unsigned id) const;
    std::chrono::microseconds Ran(const CallPtr& call) const;
    bool Stopped() const { return stopped_->load(); }

    Host& host_;
    LineOwner& owner_;
    const std::shared_ptr<LineLoop> loop_;
    const std::shared_ptr<LinePort> port_;
    const int key_;
    const std::shared_ptr<const std::atomic<bool>> stopped_;
    const LineSettings settings_;
    // The host's, from the first call on.
    std::function<void(std::function<void()>)> post_, guarded_;
    std::function<void(std::chrono::microseconds, std::function<void()>)> lazy_post_;

    CallPtr active_;
    std::deque<CallPtr> parked_;
    CallPtr readied_;
    std::deque<std::function<void()>> behind_;
    bool running_behind_ = false;
    std::deque<std::function<void()>> after_call_;
    std::vector<std::shared_ptr<CallThread>> idle_;  // at most one is kept
    bool thread_failed_ = false;                     // said once until a thread is made again
    std::map<unsigned, CallPtr> stuck_;              // given up, code still running
    bool watching_ = false;                          // the bound's check is armed
    int given_up_ = 0;

    // The calls whose code may still run, for Interrupt and EndCalls.
    std::mutex live_mu_;
    // Each call whose thread may still hold it: the call, and the latch that
    // opens once its thread has let go of it (the call itself may already be
    // gone, its last reference dropped on that thread).
    struct Live {
        std::weak_ptr<LineCall> call;
        std::shared_ptr<LineCall::Latch> let_go;
    };
    std::vector<Live> live_;  // live_mu_
};
