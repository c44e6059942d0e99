// LineCall: one device call a serial line makes, as its call thread and the
// line each see it. The device's code runs on a call thread of the line
// (CallThread), never on the line's loop. Where the code must wait (a pause
// it asks for; a write, which waits for the line's turn, the pause before it
// and the bytes going out) the call hands the step to the line and sleeps
// its thread until the line answers: that sleep is the one seam between the
// two threads. Everything else the line decides, on its loop.
//
// The line may also grant a call its first write when it starts it (the
// call holds the line and the pause before that write is taken): the call's
// thread then writes it itself, and the line hears of it only if the port
// makes the write wait. A reading so costs the line no hand-over for its
// request.
//
// The line may give a call up (its code ran past its bound) or stop; every
// wait then ends at once, and the code's later steps end at once too. A
// given-up call keeps its thread, its device and what its code holds until
// the code returns; it then tells the line (which drops its result) and
// touches nothing of the daemon's but the device's lock.
//
// Threads: the call's thread runs Run and the waits; the line answers, gives
// up and reads the line-side state on its loop; Interrupt comes from any
// thread. mu_ guards what both threads touch.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/DeviceLock.h"
#include "core/LineLoop.h"
#include "core/Wakeup.h"

class CallThread;
class LinePort;
class TRQSPDevice;
namespace vdevice {
class ControllerSeat;
}

class LineCall : public std::enable_shared_from_this<LineCall> {
  public:
    using DevicePtr = std::shared_ptr<TRQSPDevice>;
    // The slot the call makes, named in the lines the line prints.
    enum class What { kRefreshStatus, kProcess, kReset, kDeviceIoControl };
    // kHeld: the line is the call's; kAsk: its first write asks the line
    // for a turn first.
    enum class Mode { kHeld, kAsk };
    // How a wait of the call ended.
    enum class Went { kOn, kStopped, kGivenUp };
    // A step the call hands to its line.
    struct Step {
        std::chrono::microseconds pause{};  // a pause; else a write:
        bool write = false;
        std::vector<unsigned char> bytes;
        int parity = 0;
        unsigned id = 0;         // the data_id the device code wrote for
        bool granted = false;    // the granted write, which the port made wait
        std::uint64_t wait = 0;  // names the wait it answers
    };
    // How a call ended, as the line's continuation of it hears it.
    struct Outcome {
        int result = 0;
        bool wrote = false;
        bool failed = false;                           // its code threw, it was given up, or it never ran
        LineLoop::TimePoint at{};                      // when its code returned, on the line's clock
        std::chrono::system_clock::time_point wall{};  // the same on the wall clock
    };
    // What the call's code runs under, held by the call so that a call given
    // up may outlive the line's owner: the device's lock and the seat the
    // device library's helpers use on the call's thread.
    struct Guard {
        std::shared_ptr<DeviceLock> lock;
        std::shared_ptr<vdevice::ControllerSeat> seat;
    };
    // The line's side: where steps and the call's end go (posted to the
    // line; both drop what comes once the line has gone), its loop, and its
    // stop, which ends every wait.
    struct Hooks {
        std::function<void(const std::shared_ptr<LineCall>&, Step)> step;
        // slack: how long the line may take to hear of it (0: now; it may
        // take it at its loop's next wake-up within slack).
        std::function<void(const std::shared_ptr<LineCall>&, std::chrono::microseconds slack)> ended;
        // The port's answer to a granted write that had to wait, on the loop.
        std::function<void(const std::shared_ptr<LineCall>&, std::uint64_t, int)> written;
        std::shared_ptr<LineLoop> loop;
        std::shared_ptr<LinePort> port;
        std::shared_ptr<const std::atomic<bool>> stopped;
    };

    LineCall(DevicePtr device, What what, Mode mode, Guard guard, std::function<int()> code, Hooks hooks);
    ~LineCall() { alive_.fetch_sub(1); }
    // Calls in existence, in the whole process: a job still queued on a loop
    // may hold one (and its device) after its line has gone, so the
    // libraries whose code the devices run stay mapped while any is left.
    static int Alive() { return alive_.load(); }
    LineCall(const LineCall&) = delete;
    LineCall& operator=(const LineCall&) = delete;

    // ---- on the call's thread ----
    // The call this thread's device code is making; null elsewhere (a
    // plug-in's own thread, a call's code that has returned).
    static LineCall* Here();
    // Runs the device's code under its guard, then tells the line.
    void Run();
    Went Pause(std::chrono::microseconds d);
    // The call's write for data_id (its own device's, or one its code
    // writes for): its turn, the pause before it, the bytes out; *result is
    // the port's answer when it went on.
    Went Write(unsigned data_id, std::vector<unsigned char> bytes, int parity, int* result);
    bool GivenUp() const;

    // ---- from the line ----
    // Before the call starts: its first write is its own to make.
    void GrantWrite() { granted_ = true; }
    // Before the call starts: an end with a result other than 0 (the device
    // awaits its answer) is no news the line must hear at once.
    void EndLazily() { lazy_end_ = true; }
    // Before the call starts: an end that did not fail is news the line
    // must hear by `by` only (its loop wakes then anyway).
    void EndBy(LineLoop::TimePoint by) { end_by_ = by; }
    // Before the call starts: runs on the call's thread once its code has
    // returned (not failed), outside the device's lock, while the call is
    // still the line's: what follows a call at once, however late the line
    // hears of its end.
    void AfterCode(std::function<void(int)> after) { after_code_ = std::move(after); }
    // On the loop: the line needs the call's end now after all (an answer
    // came while the call ran, and waits behind it). A lazy end already on
    // its way wakes the loop.
    void EndUrgently();
    // The call wrote through its grant (after its end, or in a later step).
    bool UsedGrant() const { return used_grant_.load(); }
    // The wait `wait` is over with result; a stale one is ignored.
    void Answer(std::uint64_t wait, int result);
    // The call is no longer the line's: its waits end (kGivenUp) and its
    // later steps end at once. False when its code is not running now (it
    // waits in a step, or what follows its code runs): the line tries again
    // later.
    bool GiveUp();
    // Any thread, once the line's stop is set: a wait in progress ends
    // (kStopped).
    void Interrupt();
    // Any thread: the call's code has returned (or it never ran: the line
    // stopped first).
    bool Ended() const;
    // The call's code is never run (its thread could not be made, or the
    // line stopped first): it counts as ended, failed.
    void NeverRun();
    // The job that runs the call on its thread; the thread's reference is
    // dropped before the call's latch opens, so what the call holds (the
    // line's loop among it) never goes on that thread after a waiter went on.
    static std::function<void()> Job(std::shared_ptr<LineCall> call);
    // A call never handed to a thread is let go of at once.
    void LetGo() { let_go_->Open(); }

    // Opened once the call's thread holds nothing of the call. It outlives
    // the call: the call's last reference may go on its thread, and what it
    // holds with it, before the latch opens.
    struct Latch {
        std::mutex mu;
        std::condition_variable cv;
        bool open = false;
        void Open() {
            {
                std::lock_guard<std::mutex> lk(mu);
                open = true;
            }
            cv.notify_all();
        }
        bool IsOpen() {
            std::lock_guard<std::mutex> lk(mu);
            return open;
        }
        bool Wait(std::chrono::steady_clock::time_point deadline) {
            std::unique_lock<std::mutex> lk(mu);
            return cv.wait_until(lk, deadline, [&] { return open; });
        }
    };
    const std::shared_ptr<Latch>& LetGoLatch() const { return let_go_; }

    const DevicePtr& Device() const { return device_; }
    unsigned DeviceId() const;
    What Kind() const { return what_; }
    static const char* NameOf(What what);
    // The line a device call whose code threw prints; describe names the
    // device's model and plug-in.
    static std::string ThrewLine(unsigned id, const std::string& describe, const char* slot,
                                 const std::string& what);
    // After Ended: the code's result, or why it failed (it threw), and when
    // it returned.
    int Result() const { return result_; }
    LineLoop::TimePoint EndedAt() const { return ended_at_; }
    std::chrono::system_clock::time_point EndedWall() const { return ended_wall_; }
    bool Failed() const { return failed_; }
    const std::string& Failure() const { return failure_; }

    // ---- the line's own state of the call (its loop only) ----
    struct OnLine {
        Mode mode = Mode::kHeld;
        bool pause_unused = false;  // the line waited the pause before the first write
        bool wrote = false;
        bool started = false;  // handed to its thread
        bool given_up = false;
        std::shared_ptr<CallThread> thread;
        bool finished = false;                     // the line is done with it
        std::function<void(int)> resume;           // a parked call's go-ahead
        std::function<void(const Outcome&)> then;  // on the line once the call is over
        LineLoop::TimePoint started_at{};
        std::chrono::microseconds end_within{};  // LineCalls::Tail's
        LineLoop::TimePoint running_since{};  // its code's current stretch
        std::chrono::microseconds ran{};      // its code's earlier stretches
        bool in_step = false;                 // its code waits for a step
        // A granted write the port made wait: which wait its step names, or
        // the port's answer when it came first.
        std::uint64_t awaiting_write = 0;
        std::optional<std::pair<std::uint64_t, int>> written;
    };
    OnLine line;

  private:
    Went Ask(Step step, int* result);
    // A wait's start: its number, or how the call cannot wait any more.
    Went BeginWait(std::uint64_t& wait);
    Went EndWait(int* result);
    Went EndWaitLocked(int* result);
    Went WriteGranted(unsigned data_id, std::vector<unsigned char> bytes, int parity, int* result);
    void WakeLocked(std::unique_lock<std::mutex>& lk);
    bool Stopped() const { return hooks_.stopped->load(); }
    void MarkEnded();
    // The code has returned: what follows it at once runs, unless the call
    // is no longer the line's.
    void RunAfterCode();
    // The code has returned: the port's frame of the call ends, and the
    // line hears of it.
    void Ended(const std::shared_ptr<LineCall>& self);
    // How long the line may take to hear of the end.
    std::chrono::microseconds EndSlack() const;

    static thread_local LineCall* here_;
    static std::atomic<int> alive_;

    const DevicePtr device_;
    const What what_;
    const Guard guard_;
    const std::function<int()> code_;
    const Hooks hooks_;
    // Written by the call's thread before it tells the line it has ended.
    int result_ = 0;
    bool failed_ = false;
    std::string failure_;
    bool granted_ = false;   // set before the call's thread starts; its thread's then
    bool lazy_end_ = false;  // the same
    std::optional<LineLoop::TimePoint> end_by_;  // the same
    std::function<void(int)> after_code_;        // the same
    bool wrote_ = false;     // its thread's: a write of the call went out
    std::atomic<bool> used_grant_{false};
    LineLoop::TimePoint ended_at_{};
    std::chrono::system_clock::time_point ended_wall_{};

    const std::shared_ptr<Latch> let_go_ = std::make_shared<Latch>();

    mutable std::mutex mu_;
    Wakeup wakeup_;           // the call's thread sleeps on it in a step
    std::uint64_t wait_ = 0;  // mu_: the wait in progress, by number
    bool answered_ = false;   // mu_
    int answer_ = 0;          // mu_
    bool sleeping_ = false;   // mu_: counted out of the loop's working calls
    bool stepping_ = false;   // mu_: a step is handed to the line
    bool following_ = false;  // mu_: what follows the code runs
    bool given_up_ = false;   // mu_
    bool ended_ = false;      // mu_
    bool hurried_ = false;    // mu_: EndUrgently
};
