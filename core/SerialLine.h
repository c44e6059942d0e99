// SerialLine: one serial line (a port key) of the device manager: its
// devices in poll order, its schedule (LineSchedule: the one exchange
// outstanding, where the poll chain stands, the pause after a finished
// exchange, the I/O-control claim and the lock), its queue of requests and
// the device calls it makes (LineCalls). Polls, commands from every caller
// and a device's writes are requests to the line; only the line starts an
// exchange, and only while none is outstanding and no pause runs, so the
// half-duplex bus never carries two requests at once.
//
// Commands and the chain take turns: after a command's exchange the chain
// resumes where it stood, so every device keeps its round however often
// another is commanded, and an exchange a command cut short or replaced ends
// that device's turn in the chain. A claim holds the chain back, except for
// the one turn the chain is owed after a command.
//
// The line is one thread's object: every job of it runs on its loop
// (LineLoop: its port's own loop, or a strand), one at a time, and its state
// is plain members. Other threads reach it by posting to it (the public
// operations below do), and read its state the same way (OnLine). The line
// reads the time and arms its pauses through its loop; what differs between
// a local port and a network one is its LinePort.
//
// Device calls run on call threads of the line (LineCalls), never on its
// loop, so what device code does wrong costs only its device: a call that
// throws or runs past its bound is the device's miss, and the line goes on.
//
// Ownership: made by the manager with std::make_shared and kept for its
// life; queued jobs hold the line weakly. After Stop every call's wait ends,
// queued requests answer -1 and no device is called again; EndCalls also
// waits (a bounded time) for the calls' code to return and for a job of the
// line in progress to end, and no job of the line runs from then on, so the
// manager may go while its loops run.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/LineCalls.h"
#include "core/LineLoop.h"
#include "core/LineOwner.h"
#include "core/LineSchedule.h"

class LinePort;
class TRQSPDevice;

class SerialLine : public std::enable_shared_from_this<SerialLine>, private LineCalls::Host {
  public:
    using DevicePtr = std::shared_ptr<TRQSPDevice>;
    using Kind = LineSchedule::Kind;
    using Exchange = LineSchedule::Exchange;
    using Owner = LineOwner;
    // A device call queued to the line; it runs once the line is free,
    // after the pause before a write.
    struct Request {
        DevicePtr device;
        bool command = false;              // an even code: its exchange stays unless refused
        std::function<int()> call;         // made under the device's lock
        std::function<bool(int)> refused;  // command: the result left nothing on the line
        std::function<void(int)> done;     // the result, on the line (-1 when never run)
    };
    // I/O-control claim results.
    static constexpr int kClaimHeld = LineSchedule::kClaimHeld, kClaimNew = LineSchedule::kClaimNew,
                         kClaimOther = LineSchedule::kClaimOther;
    // A caller's attempt to find the line free: kFree, no exchange
    // outstanding (a stale one is reset); kWait, a young one or a call in
    // progress; kCutShort, a young one at the last attempt, reset.
    using Idle = LineSchedule::Idle;
    static constexpr int kLastIdleAttempt = 19;
    // A caller's idle steps, and its pause after an exchange cut short for it.
    static constexpr std::chrono::milliseconds kIdleStep{200}, kAfterReset{2000};

    SerialLine(LineOwner& owner, std::shared_ptr<LineLoop> loop, std::shared_ptr<LinePort> port, int port_key,
               LineSettings settings = {});
    // Ends the calls (see EndCalls).
    ~SerialLine();
    SerialLine(const SerialLine&) = delete;
    SerialLine& operator=(const SerialLine&) = delete;

    // Start-up only, before any job of the line runs.
    void Add(const DevicePtr& device);

    // ---- from any thread ----
    // Every wait of a call ends; queued requests answer -1; the devices are
    // let go and no device is called again.
    void Stop();
    // Stop, then waits until the calls' code has returned (at most the
    // settings' end_wait; a call whose code goes on is left to it) and a job of the line in
    // progress has ended; no job of the line runs from then on. True when
    // every call's code returned. Never from a device call.
    bool EndCalls();
    // job(line) on the line's loop, as the line's own jobs run: never once
    // the line has ended its calls.
    void OnLine(std::function<void(SerialLine&)> job);
    // The refresh cycle's turn: start the chain or check the exchange's
    // time-out, as things stand at the moment of the call.
    void Tick();
    // A chunk received on the port (copied).
    void Received(const unsigned char* data, int len);
    void Enqueue(Request request);
    // The start's first request of a device built after the tables (a
    // composite device): its exchange is outstanding from now; on a
    // listened-to port nothing is written.
    void StartFirst(const DevicePtr& device, bool listened);
    // A report of the device: its outstanding exchange counts from now.
    void Reported(unsigned id);
    void SetLocked(bool on);

    // ---- on the line's loop (jobs of OnLine) ----
    int ClaimJob(unsigned id);
    Idle TryClearLine(int attempt);
    // The caller's whole wait for the line, answered on the loop: kFree as
    // soon as no exchange is outstanding (a stale one is reset at once) and
    // no call is in progress, one idle step later when an exchange was cut
    // short for a claim meanwhile; kCutShort when a young exchange still
    // stands kLastIdleAttempt idle steps from now, reset then and answered
    // kAfterReset later; kWait, one idle step after that moment, when the
    // line's own turn was still under way. With -1 once the line stopped.
    void WhenFree(std::function<void(int)> done);
    // A call that needs no turn (a result query): made as soon as no other
    // call of the line is in progress; done gets its result (-1 when the
    // line stopped first or the call failed). A write it makes takes the
    // line: at once in its device's own exchange or on a free line, else in
    // a turn of its own once the line is free.
    void Query(const DevicePtr& device, std::function<int()> call, std::function<void(int)> done);
    const LineSchedule& Schedule() const { return schedule_; }
    const LineCalls& Calls() const { return calls_; }
    int Key() const { return key_; }

  private:
    using ChainStart = LineSchedule::ChainStart;
    using End = LineCalls::End;
    using What = LineCall::What;
    using Mode = LineCall::Mode;

    // LineCalls::Host.
    std::function<void(std::function<void()>)> Poster() override;
    std::function<void(std::function<void()>)> Guarded() override;
    std::function<void(std::chrono::microseconds, std::function<void()>)> LazyPoster() override;
    void AfterJob(std::chrono::microseconds d, std::function<void()> job) override;
    void WatchJob(std::chrono::microseconds d, std::function<void()> job) override;
    void TakeLine(const LineCalls::CallPtr& call, std::function<void(int)> go) override;
    void CallsIdle() override;
    bool EndAwaited() const override { return !free_waits_.empty(); }

    bool Stopped() const { return stopped_->load(); }
    // The stop's work on the loop: once, by the first of its job and EndCalls.
    void AfterStop();
    void StartParked();
    void ResumeParked(std::uint64_t serial);
    void ClearOutstanding();

    void OnTick(LineLoop::TimePoint now);
    void OnChunk(std::vector<unsigned char> bytes);
    // True when the chunk was kept for the end of the port's read pause.
    bool HoldChunk(const std::vector<unsigned char>& bytes);
    void ReleaseHeld();
    void CheckTimeout(const Exchange& e, LineLoop::TimePoint now);
    void TakeNextTurn();
    void StartChainAt(std::size_t i, ChainStart how);
    void RefreshAt(std::size_t i, ChainStart how, std::uint64_t serial);
    void AfterRefresh(std::size_t i, ChainStart how, std::uint64_t serial, const End& end);
    void StartRequest(Request request);
    void RunRequest(std::uint64_t serial);
    void AfterRequest(std::uint64_t serial, Request& request, const End& end);
    // An exchange ended without an answer: one more miss; from the fifth in
    // a row the device's communication has failed.
    void CountMiss(unsigned id, const DevicePtr& device, bool reset);
    // The exchange `serial` ends unanswered because its device's call failed
    // (it threw or was given up): the device's miss, as a time-out's.
    void FailedExchange(std::uint64_t serial, const DevicePtr& device);
    // An exchange asked at `asked` was ended unanswered by a caller: true
    // when the device has now been silent for its time-out.
    bool Silent(unsigned id, LineLoop::TimePoint asked);
    // On the call's thread, as an answer's processing returns.
    void RefreshAfterExchange(unsigned id, const std::vector<unsigned>& children);
    void FinishExchange(Kind kind, std::uint64_t serial, LineLoop::TimePoint ended);
    void EndPause();
    DevicePtr DeviceOf(unsigned id) const;
    void MakeReset(const DevicePtr& device, std::function<void()> then);

    template <typename Fn>
    void Post(Fn fn);  // fn(line) on the loop
    template <typename Fn>
    void After(std::chrono::microseconds d, Fn fn);  // fn(line) on the loop after d
    template <typename Fn>
    void Within(std::chrono::microseconds slack, Fn fn);  // fn(line) on the loop, waking it only past slack

    // The callers waiting for the line free (WhenFree).
    struct FreeWait {
        std::function<void(int)> done;
        LineLoop::TimePoint last;  // the last idle step's moment
        std::uint64_t check = 0;   // the check armed last
    };
    // A state change of the line, or a check's time: tells each waiting
    // caller that the line is free, else arms its next check.
    void CheckFreeWaits();
    // false: the caller still waits, with its next check armed.
    bool CheckFree(const std::shared_ptr<FreeWait>& w);
    // done(result) after `after`, and the caller waits no more.
    void TellFree(const std::shared_ptr<FreeWait>& w, int result, std::chrono::microseconds after);

    LineOwner& owner_;
    const std::shared_ptr<LineLoop> loop_;
    const std::shared_ptr<LinePort> port_;
    const int key_;
    const std::chrono::milliseconds end_wait_;
    // Set by Stop from any thread; the line's calls read it too.
    const std::shared_ptr<std::atomic<bool>> stopped_;
    // EndCalls' fence: jobs of the line in progress, and no job from now on.
    std::atomic<int> running_{0};
    std::atomic<bool> ended_{false};
    bool returned_ = true;  // EndCalls': every call's code returned
    bool stop_done_ = false;

    std::vector<DevicePtr> devices_;  // poll order; fixed once the line runs
    LineSchedule schedule_;
    // Chunks kept for the end of the port's read pause (LineSchedule::ReadHold).
    std::vector<unsigned char> held_;
    bool hold_armed_ = false;
    std::deque<Request> queue_;
    // Started, in the pause before its call; with its exchange's serial.
    std::optional<std::pair<std::uint64_t, Request>> in_flight_;
    std::vector<std::shared_ptr<FreeWait>> free_waits_;
    bool checking_free_ = false;
    // The device calls; last, so that it is taken down first.
    LineCalls calls_;
};
