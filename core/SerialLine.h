// SerialLine: one serial line (a port key) of the device manager and
// everything that touches it: its devices in poll order, the one exchange
// outstanding on it (which device, since when, poll or command), where the
// poll chain stands, the pause after a finished exchange, the I/O-control
// claim and the lock. Polls, commands from every caller and a device's
// deferred writes are requests to the line; only the line's strand starts an
// exchange, and only while none is outstanding and no pause runs, so the
// half-duplex bus never carries two requests at once.
//
// Commands and the chain take turns: after a command's exchange the chain
// resumes where it stood, so every device keeps its round however often
// another is commanded. A claim holds the chain back, except for the one
// turn the chain is owed after a command.
//
// A device call on the line never sleeps: the port operations it asks for
// (writes, delays, DO writes, opens and closes) run at once while nothing
// before them has to wait, and from the first one that must wait (a write
// whose pause the line has not taken, a delay, an emulated-parity write)
// they are kept and played after the call, in order, with their pauses as
// timers; the call's exchange holds the line until they have played.
//
// Threads and locks: every job runs on the line's strand (over the sample
// loop). mu_ guards the state for the readers off the strand (I/O-control
// callers, the report path, tests); no device or manager call is made while
// it is held. Device calls go through the manager's WithDevice. Pauses are
// timers on the strand (base/Pause.h); no thread sleeps through them.
//
// Ownership: made by the manager with std::make_shared and kept for its
// life; queued jobs hold the line weakly and no device: after Stop every job
// returns at once and no device is called again.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/Clock.h"
#include "core/PortKeys.h"

class TRQSPDevice;

class SerialLine : public std::enable_shared_from_this<SerialLine> {
  public:
    using DevicePtr = std::shared_ptr<TRQSPDevice>;
    using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
    enum class Kind { kPoll, kCommand };
    struct Exchange {
        unsigned id = 0;
        trq::MonoClock::time_point since{};  // its start, or its last chunk or report
        Kind kind = Kind::kPoll;
        bool starting = false;               // the pause before its request runs; the request is not out yet
        trq::MonoClock::time_point begun{};  // when the line started it
        std::uint64_t serial = 0;            // names it to its own later steps
        bool answered = false;               // a chunk reached the device, or it reported
    };
    using Next = std::function<void()>;
    // A port operation of a device call, kept to be played after the call.
    struct PortStep {
        bool write = false;                  // waits the pause before a write, unless the turn's is unused
        std::chrono::microseconds pause{0};  // waited before it: a delay, an open's rest
        std::function<void(const Strand&, Next)> run;  // on the strand; calls next there when done
    };
    // A device call queued to the line; it runs on the strand once the line
    // is free, after the pause before a write.
    struct Request {
        DevicePtr device;
        bool command = false;              // an even code: its exchange stays unless refused
        std::function<int()> call;         // made under the device's lock
        std::vector<PortStep> steps;       // or: the kept steps of a call made out of turn
        std::function<bool(int)> refused;  // command: the result left nothing on the line
        std::function<void(int)> done;     // the result, on the strand (-1 when never run)
    };
    // A device call the line is making, as the port slots see it (CallHere).
    class Call {
      public:
        enum class Mode { kTurn, kOutOfTurn };
        Call(Mode mode, bool pause_unused) : mode_(mode), pause_unused_(pause_unused) {}
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;

        // A write may go out now, its pause already waited by the line: in
        // the call's turn, while nothing is kept and that pause is unused.
        bool CanWriteNow() const { return mode_ == Mode::kTurn && !keeping_ && pause_unused_; }
        void UseWritePause() { pause_unused_ = false; }
        // An operation without a pause of its own may run now.
        bool RunNow() const { return mode_ == Mode::kTurn && !keeping_; }
        // From this step on every operation of the call is kept.
        void Keep(PortStep step);
        // A pause the next operation must wait (an open's rest).
        void Owe(std::chrono::microseconds d);
        void Wrote() { wrote_ = true; }

        bool wrote() const { return wrote_; }
        bool pause_unused() const { return pause_unused_; }
        std::vector<PortStep> TakeSteps() { return std::move(steps_); }

      private:
        const Mode mode_;
        bool pause_unused_;
        bool keeping_ = false;
        bool wrote_ = false;
        std::chrono::microseconds owed_{0};
        std::vector<PortStep> steps_;
    };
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
    };
    // I/O-control claim results.
    static constexpr int kClaimHeld = 0, kClaimNew = 1, kClaimOther = -1;
    static constexpr std::chrono::seconds kClaimHold{3};

    SerialLine(Owner& owner, boost::asio::io_context& sample, int port_key);
    SerialLine(const SerialLine&) = delete;
    SerialLine& operator=(const SerialLine&) = delete;

    // Start-up only, before the line runs.
    void Add(const DevicePtr& device);
    // Ends every job; queued requests answer -1; the devices are let go.
    void Stop();

    int Key() const { return key_; }
    // The device call the line is making on this thread (on its strand);
    // null on any other thread or between calls.
    Call* CallHere();
    Strand& LineStrand() { return strand_; }
    bool LocalPort() const;

    // ---- requests, from any thread ----
    // The refresh cycle's turn: start the chain or check the exchange's time-out.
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
    void Touch(unsigned id);

    // ---- jobs of an I/O-control caller, on the strand ----
    int ClaimJob(unsigned id);
    // 0: no exchange outstanding (a stale one is reset); 1: a young one, wait;
    // 2: a young one at the last attempt, reset and cut short.
    int IdleJob(int attempt);
    static constexpr int kLastIdleAttempt = 19;
    // A call that needs no turn (a result query): made at once. Port steps
    // it asks for while another device holds the line are kept for a turn
    // of its own.
    int CallNow(const DevicePtr& device, const std::function<int()>& call);

    // ---- the poll state, for the I/O control, the report path and tests ----
    std::optional<Exchange> Outstanding() const;
    bool Awaits(unsigned id) const;
    unsigned Claimant() const;
    bool Interrupted() const;
    void SetLocked(bool on);
    bool Locked() const;

  private:
    struct ChainStart {
        bool verbose = false;      // the refresh cycle's start: with its printed texts
        bool cycle = false;        // which text a failed linkage write prints
        bool after_chunk = false;  // goes on from a received answer (see read_hold_until_)
    };

    struct Play {
        std::vector<PortStep> steps;
        std::size_t at = 0;
        bool pause_unused = false;  // the first write's pause is already waited
        Next then;
    };
    using Then = std::function<void(int result, bool wrote)>;
    // What a device call came to: its result, whether it wrote, and the
    // port steps it kept (with whether the turn's write pause is unused).
    struct Called {
        int result = 0;
        bool wrote = false, pause_unused = false;
        std::vector<PortStep> steps;
    };
    // Makes the call in a call scope of the mode, which ends before it returns.
    Called Invoke(const DevicePtr& device, Call::Mode mode, bool pause_unused,
                  const std::function<int()>& call);
    // Calls the device in a call of the mode; then runs on the strand once
    // the steps the call kept have played.
    void CallOnLine(const DevicePtr& device, Call::Mode mode, bool pause_unused,
                    const std::function<int()>& call, Then then);
    // Plays the steps; then runs after the last.
    void PlayThen(std::vector<PortStep> steps, bool pause_unused, Next then);
    void PlayStep(std::shared_ptr<Play> play);
    void RunStep(std::shared_ptr<Play> play);
    void EndPlay(const std::shared_ptr<Play>& play);
    // A step of the exchange `serial` goes on only while that exchange is
    // still the line's.
    bool IsCurrent(std::uint64_t serial) const;  // mu_ held
    // StartFirst's exchange: the device's poll, outstanding from since; or
    // none, and the line takes its next turn.
    void SetOutstanding(unsigned id, trq::MonoClock::time_point since);
    void ClearOutstanding();

    void OnTick();
    void OnChunk(std::vector<unsigned char> bytes);
    // True when the chunk was kept for the end of the port's read pause.
    bool HoldChunk(const std::vector<unsigned char>& bytes);
    void ReleaseHeld();
    void CheckTimeout(const Exchange& e);
    void Pump();
    bool HeldOff(trq::MonoClock::time_point now) const;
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
    // when the device has now been silent for its time-out (a miss; the
    // silence counts again from now).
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
    void DeferRecorded(const DevicePtr& device, std::vector<PortStep> steps);
    DevicePtr DeviceOf(unsigned id) const;
    DevicePtr DeviceOfLocked(unsigned id) const;
    std::chrono::microseconds WritePause() const;
    bool Stopped() const;

    Owner& owner_;
    const int key_;
    Strand strand_;

    mutable std::mutex mu_;
    bool stopped_ = false;
    std::vector<DevicePtr> devices_;  // poll order; fixed once the line runs
    std::optional<Exchange> exchange_;
    std::size_t chain_next_ = 0;             // the device the chain starts next; devices_.size(): ended
    std::optional<ChainStart> chain_start_;  // a start the refresh cycle asked for
    bool pausing_ = false;
    // The port's reader pauses 200 ms after every chunk it hands over, and
    // the chain's next request goes out from that chunk's round: the answer
    // to a request the chain made from a received answer is read no sooner
    // than 200 ms after the request was written. Chunks that come earlier
    // are kept and taken together once that time has come.
    bool after_chunk_ = false;  // the next turn goes on from a received answer
    trq::MonoClock::time_point read_hold_until_{};
    std::vector<unsigned char> held_;
    bool hold_armed_ = false;
    bool restart_after_pause_ = false;  // a tick fell in the pause after the last device
    bool last_was_command_ = false;
    Call* call_ = nullptr;  // strand only: the device call in progress
    std::deque<Request> queue_;
    // Started, in the pause before its call; with its exchange's serial.
    std::optional<std::pair<std::uint64_t, Request>> in_flight_;
    std::uint64_t serial_ = 0;  // the last exchange's
    // Kept port steps are playing: no other turn starts, no time-out runs,
    // and chunks wait in play_held_ until they have played.
    bool playing_ = false;
    std::vector<std::vector<unsigned char>> play_held_;
    // Since when each device whose exchanges callers ended unanswered has
    // been silent; cleared by an answer or a time-out.
    std::map<unsigned, trq::MonoClock::time_point> silent_since_;
    unsigned claim_ = 0;
    trq::MonoClock::time_point claim_time_{};
    bool interrupted_ = false;
    bool locked_ = false;
};
