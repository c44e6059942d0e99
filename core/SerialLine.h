// SerialLine: one serial line (a port key) of the device manager: its
// devices in poll order, its schedule (LineSchedule: the one exchange
// outstanding, where the poll chain stands, the pause after a finished
// exchange, the I/O-control claim and the lock), its queue of requests and
// the device calls it makes. Polls, commands from every caller and a device's
// writes are requests to the line; only the line's strand starts an
// exchange, and only while none is outstanding and no pause runs, so the
// half-duplex bus never carries two requests at once.
//
// Commands and the chain take turns: after a command's exchange the chain
// resumes where it stood, so every device keeps its round however often
// another is commanded, and an exchange a command cut short or replaced ends
// that device's turn in the chain. A claim holds the chain back, except for
// the one turn the chain is owed after a command.
//
// A device call on the line runs on a thread of the line's own (LineCalls,
// the line's call runner, over CallThread) and keeps it from its start to
// its end: a pause it asks for, the pause
// before a write, a frame still going out and a turn of the line for a write
// it makes out of turn sleep that thread only, woken by a timer or a
// completion on the line's strand. The device's code thus runs in the order
// it was written, every slot answers what really happened, a lock it holds
// across a pause keeps other lines' calls out without stopping any loop, and
// no loop thread waits. One call is in progress on a line at a time; what
// comes meanwhile (a chunk, a result query, the chain's next request) waits
// behind it, in order. A call waiting for a turn is not in progress: it is
// parked, keeps its thread, and takes the line before anything else once the
// line is free; the line's next call then runs on another thread of the line.
// The runner makes the calls; the line decides when they may write and when
// a parked one goes on.
//
// Threads and locks: every job of the line runs on its strand, over its
// local port's own loop (LineLoops), whose thread is also the one the line
// makes its calls on while it is free, or over the sample loop (a network
// port, tests); device code runs only in calls. mu_ guards the
// schedule and the state the readers off the strand see (I/O-control
// callers, the report path, tests); no device or manager call is made while
// it is held. The runner's own lock may be taken with mu_ held, never the
// other way round. Device calls go through the manager's CallDevice, whose lock
// is taken and let go on the call's thread. Pauses are timers on the strand
// (base/Pause.h), or deadlines of the port's thread on its own loop, that
// wake the call's thread.
//
// Ownership: made by the manager with std::make_shared and kept for its
// life; queued jobs hold the line weakly and no device: after Stop every job
// returns at once, every wait of a call in progress ends with a failure, and
// no device is called again. EndCalls (and the destructor) wait for the calls
// in progress and for a job of the line in progress to end, join the line's
// threads, and no job of the line runs from then on, so the manager may go
// while its loops run; nothing a call holds keeps the line or the manager
// alive.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/Clock.h"
#include "core/LineCalls.h"
#include "core/LineSchedule.h"
#include "core/PortKeys.h"

class TRQSPDevice;

class SerialLine : public std::enable_shared_from_this<SerialLine>, private LineCalls::Host {
  public:
    using DevicePtr = std::shared_ptr<TRQSPDevice>;
    using Strand = LineCalls::Strand;
    using Kind = LineSchedule::Kind;
    using Exchange = LineSchedule::Exchange;
    // A device call queued to the line; it runs on the strand once the line
    // is free, after the pause before a write.
    struct Request {
        DevicePtr device;
        bool command = false;              // an even code: its exchange stays unless refused
        std::function<int()> call;         // made under the device's lock
        std::function<bool(int)> refused;  // command: the result left nothing on the line
        std::function<void(int)> done;     // the result, on the strand (-1 when never run)
    };
    // A device call in progress on the line (LineCalls::Call).
    using Call = LineCalls::Call;
    // What the line needs of the device manager; it outlives the line's use
    // of it (the manager stops its lines first).
    class Owner {
      public:
        virtual ~Owner() = default;
        // Runs call with the device's own lock held.
        virtual int CallDevice(TRQSPDevice& device, const std::function<int()>& call) = 0;
        // The device's linkage values after its round (with its children's)
        // or after it had nothing to ask; cycle: which failure text prints.
        virtual void RefreshLinkage(TRQSPDevice& device, bool with_children, bool cycle) = 0;
        // A network serial port sends what the device queued.
        virtual void Flush(unsigned id) = 0;
        // The device's answer time-out in seconds.
        virtual int Timeout(unsigned id) = 0;
        // One more missed exchange of the device; the count in a row.
        virtual int Missed(unsigned id) = 0;
        // Communication with the device failed (the line has reset it).
        virtual void CommFailed(unsigned id) = 0;
        // On a thread of the line, before each device call there.
        virtual void EnterCallThread() {}
    };
    // I/O-control claim results.
    static constexpr int kClaimHeld = LineSchedule::kClaimHeld, kClaimNew = LineSchedule::kClaimNew,
                         kClaimOther = LineSchedule::kClaimOther;

    // home: the thread of the port's own loop (LineLoops); the line's jobs
    // then run on that loop and its calls there when it is free. Null: the
    // jobs run on sample.
    SerialLine(Owner& owner, boost::asio::io_context& sample, int port_key,
               std::shared_ptr<CallThread> home = nullptr);
    // Ends the calls in progress (see EndCalls).
    ~SerialLine();
    SerialLine(const SerialLine&) = delete;
    SerialLine& operator=(const SerialLine&) = delete;

    // Start-up only, before the line runs.
    void Add(const DevicePtr& device);
    // Ends every job; queued requests answer -1; the devices are let go; the
    // waits of the calls in progress end with a failure.
    void Stop();
    // After Stop: waits until the calls in progress and a job of the line in
    // progress have ended and joins the line's threads; callers still waiting
    // for the line free hear it refused, and no job of the line runs again.
    // Never from a device call.
    void EndCalls();

    // The device call the line is making, from inside it; null anywhere else.
    Call* CallHere();
    Strand& LineStrand() { return strand_; }
    // job(line) on the strand as the line's own jobs run: never once the
    // line has ended its calls (the job is then dropped unrun).
    void OnStrand(std::function<void(SerialLine&)> job);

    // ---- requests, from any thread ----
    // The refresh cycle's turn: start the chain or check the exchange's
    // time-out, as things stand at the moment of the call.
    void Tick();
    // A chunk received on the port (copied). On a thread of the sample loop
    // with the strand free it is taken at once, without a hand-off.
    void Received(const unsigned char* data, int len);
    void Enqueue(Request request);
    // The start's first request of a device built after the tables (a
    // composite device), made on the caller's thread: its exchange is
    // outstanding from now; on a listened-to port nothing is written.
    void StartFirst(const DevicePtr& device, bool listened);
    // A report of the device: its outstanding exchange counts from now.
    void Reported(unsigned id);

    // ---- jobs of an I/O-control caller, on the strand ----
    int ClaimJob(unsigned id);
    // A caller's attempt to find the line free: kFree, no exchange
    // outstanding (a stale one is reset); kWait, a young one or a call in
    // progress; kCutShort, a young one at the last attempt, reset.
    using Idle = LineSchedule::Idle;
    Idle TryClearLine(int attempt);
    static constexpr int kLastIdleAttempt = 19;
    // A caller's idle steps, and its pause after an exchange cut short for it.
    static constexpr std::chrono::milliseconds kIdleStep{200}, kAfterReset{2000};
    // The caller's whole wait for the line, answered on the strand: kFree
    // as soon as no exchange is outstanding (a stale one is reset at once)
    // and no call is in progress, one idle step later when an exchange was
    // cut short for a claim meanwhile; kCutShort when a young exchange still
    // stands kLastIdleAttempt idle steps from now, reset then and answered
    // kAfterReset later; kWait, one idle step after that moment, when the
    // line's own turn was still under way. With -1 once the line stopped.
    void WhenFree(std::function<void(int)> done);
    // Callers in WhenFree not yet answered; from any thread.
    int CallersWaitingForFree() const { return free_callers_.load(); }
    // A call that needs no turn (a result query): made as soon as no other
    // call of the line is in progress; done gets its result on the strand
    // (-1 when the line stopped first). A write it makes takes the line: at
    // once in its device's own exchange or on a free line, else in a turn
    // of its own once the line is free.
    void Query(const DevicePtr& device, std::function<int()> call, std::function<void(int)> done);

    // ---- the poll state, for the I/O control, the report path and tests ----
    std::optional<Exchange> Outstanding() const;
    bool Awaits(unsigned id) const;
    unsigned Claimant() const;
    bool Interrupted() const;
    void SetLocked(bool on);
    bool Locked() const;
    // No exchange outstanding, no pause after one, no call in progress or
    // waiting for a turn: a query's write would take the line at once.
    bool NothingUnderWay() const;

  private:
    using ChainStart = LineSchedule::ChainStart;
    // What differs between a local serial port and a network one, chosen
    // once when the line is made.
    struct PortKind {
        std::chrono::microseconds write_pause;  // before every write
        bool line_pauses_first_write;           // the line's turn takes that pause for the call's first write
        bool reader_rests;                      // the reader pauses after each chunk (LineSchedule::kReadPause)
    };
    static const PortKind& KindOf(int port_key);

    using Mode = LineCalls::Mode;
    using Then = LineCalls::Then;
    // LineCalls::Host.
    void EnterThread() override;
    int RunDevice(TRQSPDevice& device, const std::function<int()>& call) override;
    bool Stopped() const override;
    void PostJob(std::function<void()> job) override;
    void AfterJob(std::chrono::microseconds d, std::function<void()> job) override;
    std::chrono::microseconds WritePause() const override;
    void CallsIdle() override;
    // A query's write: `go` hears kTurnGiven when the call may write now,
    // kNoTurn once the line has stopped; the call is parked until a turn of
    // its own otherwise.
    void TakeLine(const std::shared_ptr<Call>& call, std::function<void(int)> go) override;
    void StartParkedLocked();  // mu_ held
    void ResumeParked(std::uint64_t serial);
    // StartFirst's exchange: the device's poll, outstanding from since; or
    // none, and the line takes its next turn.
    void SetOutstanding(unsigned id, trq::MonoClock::time_point since);
    void ClearOutstanding();

    void OnTick(trq::MonoClock::time_point now);
    void OnChunk(std::vector<unsigned char> bytes);
    // True when the chunk was kept for the end of the port's read pause.
    bool HoldChunk(const std::vector<unsigned char>& bytes);
    void ReleaseHeld();
    void CheckTimeout(const Exchange& e, trq::MonoClock::time_point now);
    void TakeNextTurn();
    void StartChainAt(std::size_t i, ChainStart how);
    void RefreshAt(std::size_t i, ChainStart how, std::uint64_t serial);
    void AfterRefresh(std::size_t i, ChainStart how, std::uint64_t serial, int r);
    void StartRequest(Request request);
    void RunRequest(std::uint64_t serial);
    void AfterRequest(std::uint64_t serial, Request& request, int r, bool wrote);
    // An exchange ended without an answer: one more miss; from the fifth in
    // a row the device's communication has failed.
    void CountMiss(unsigned id, const DevicePtr& device, bool reset);
    // An exchange asked at `asked` was ended unanswered by a caller: true
    // when the device has now been silent for its time-out.
    bool Silent(unsigned id, trq::MonoClock::time_point asked);
    template <typename Fn>
    auto Weakly(Fn fn);  // fn(line) while the line lives, else nothing
    template <typename Fn>
    void Post(Fn fn);  // fn(line) on the strand
    template <typename Fn>
    void Dispatch(Fn fn);  // fn(line) on the strand, at once where it may run here
    template <typename Fn>
    void After(std::chrono::microseconds d, Fn fn);  // fn(line) on the strand after d
    void FinishExchange(const DevicePtr& device, Kind kind, std::uint64_t serial);
    void EndPause();
    DevicePtr DeviceOfLocked(unsigned id) const;
    // The callers waiting for the line free (WhenFree).
    struct FreeWait {
        std::function<void(int)> done;
        trq::MonoClock::time_point last;  // the last idle step's moment
        std::uint64_t check = 0;          // the check armed last
    };
    // A state change of the line, or a check's time: tells each waiting
    // caller that the line is free, else arms its next check.
    void CheckFreeWaits();
    // false: the caller still waits, with its next check armed.
    bool CheckFree(const std::shared_ptr<FreeWait>& w);
    // done(result) after `after`, and the caller waits no more.
    void TellFree(const std::shared_ptr<FreeWait>& w, int result, std::chrono::microseconds after);

    Owner& owner_;
    const int key_;
    const PortKind& port_;
    const std::shared_ptr<CallThread> home_;  // the thread of the port's own loop, if any
    Strand strand_;

    // Held by every job of the line while it runs (taken again where a job
    // dispatches one more) and by EndCalls, which sets ended_: a job that
    // comes later returns at once.
    std::recursive_mutex jobs_mu_;
    bool ended_ = false;  // jobs_mu_

    mutable std::mutex mu_;
    bool stopped_ = false;
    std::vector<DevicePtr> devices_;  // poll order; fixed once the line runs
    // The turns: mu_.
    LineSchedule schedule_;
    // Chunks kept for the end of the port's read pause (LineSchedule::ReadHold).
    std::vector<unsigned char> held_;
    bool hold_armed_ = false;
    std::deque<Request> queue_;
    // Started, in the pause before its call; with its exchange's serial.
    std::optional<std::pair<std::uint64_t, Request>> in_flight_;
    // Strand only: callers waiting for the line free, and a check running.
    std::vector<std::shared_ptr<FreeWait>> free_waits_;
    bool checking_free_ = false;
    std::atomic<int> free_callers_{0};  // their last pause included
    // The device calls; last, so that it is taken down first.
    LineCalls calls_;
};

