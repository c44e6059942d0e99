// LineSchedule: the turns of one serial line, as decisions only. It knows
// the one exchange outstanding (which device, since when, poll, command or
// result query), where the poll chain stands, the pause after a finished
// exchange, the read hold after a chained request, the I/O-control claim,
// the lock and how long each device has been silent. It makes no I/O, has no
// clock (every step is told the time) and takes no lock: SerialLine drives
// it under its own mutex and does what each answer says (writes, timers,
// device calls). So every rule of the line's turns can be checked as rows
// of inputs and outputs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

#include "base/Clock.h"

class LineSchedule {
  public:
    using TimePoint = trq::MonoClock::time_point;

    // kQuery: a result query's write started it; the chain owes a turn after
    // it as after a command's, but a claim does not cut it short.
    enum class Kind { kPoll, kCommand, kQuery };
    struct Exchange {
        unsigned id = 0;
        TimePoint since{};                   // its start, or its last chunk or report
        Kind kind = Kind::kPoll;
        bool starting = false;               // the pause before its request runs; the request is not out yet
        TimePoint begun{};                   // when the line started it
        std::uint64_t serial = 0;            // names it to its own later steps
        bool answered = false;               // a chunk reached the device, or it reported

        // A turn of the line, in the pause before its request.
        static Exchange Starting(unsigned id, Kind kind, TimePoint now, std::uint64_t serial) {
            return {id, now, kind, true, now, serial};
        }
        // Under way from now: its request is out or being written.
        static Exchange Out(unsigned id, Kind kind, TimePoint now, std::uint64_t serial) {
            return {id, now, kind, false, now, serial};
        }
    };
    struct ChainStart {
        bool verbose = false;      // the refresh cycle's start: with its printed texts
        bool cycle = false;        // which text a failed linkage write prints
        bool after_chunk = false;  // goes on from a received answer (see ReadHold)
        // The refresh cycle's start.
        static ChainStart Cycle() { return {true, true}; }
        // Where the chain stood after a turn that ended unanswered; from the
        // first device (with the cycle's texts) when it had ended.
        static ChainStart AfterTurn(bool restarted) { return {restarted, true}; }
    };

    static constexpr std::chrono::seconds kClaimHold{3};
    // An exchange younger than this is waited for by an I/O-control caller,
    // an older one reset.
    static constexpr std::chrono::seconds kYoungExchange{2};
    // The port's reader pauses this long after every chunk it hands over.
    static constexpr std::chrono::milliseconds kReadPause{200};
    static constexpr int kMissesBeforeReset = 5;
    // I/O-control claim results.
    static constexpr int kClaimHeld = 0, kClaimNew = 1, kClaimOther = -1;

    // ---- devices ----
    // One more device at the end of the poll order; the chain has ended.
    void AddDevice();
    // The line stopped: no devices, no exchange.
    void Stop();
    std::size_t Devices() const { return devices_; }

    // ---- the refresh cycle's turn ----
    struct Tick {
        bool listed = false;                 // not left alone: the devices' status lines print
        std::optional<Exchange> check;       // the outstanding exchange, for its time-out
        bool take_turn = false;              // the chain starts at the next turn
    };
    Tick OnTick(TimePoint now);
    // Seconds the exchange has waited for its answer.
    static long long WaitedSeconds(const Exchange& e, TimePoint now);
    // The exchange `e` has outlived its time-out: it ends unanswered, unless
    // it is no longer the line's, its request is not out or a call is in
    // progress. True when it ended (a miss).
    bool TimeOut(const Exchange& e, bool call_in_progress);
    // The exchange `serial` ends unanswered because its device's call failed
    // (its code threw, was given up or had no thread): a miss, as a
    // time-out's, but a chain that has ended waits for the refresh cycle, so
    // a device whose calls fail at once is asked once a turn, not in a loop.
    // True when it ended.
    bool CallFailed(std::uint64_t serial);
    // A miss count in a row that fails the device's communication.
    static bool CommFails(int misses) { return misses >= kMissesBeforeReset; }

    // ---- taking turns ----
    enum class TurnKind { kNone, kParked, kRequest, kChain };
    struct Turn {
        TurnKind kind = TurnKind::kNone;
        std::size_t device = 0;  // kChain: the device's place in poll order
        ChainStart how;          // kChain
    };
    // The next turn: a parked call's, the queued request's (front_id: the
    // device of the queue's front) or the chain's next device. None while
    // the line is busy: an exchange outstanding (but for a request of its
    // own device), the pause after one, a call in progress or a parked turn
    // starting.
    Turn NextTurn(TimePoint now, bool call_busy, bool parked_waiting, std::optional<unsigned> front_id);
    // The chain's turn of device i (id) starts now, in the pause before its
    // request; its serial. i past the last device ends the chain (serial 0).
    std::uint64_t BeginPoll(std::size_t i, unsigned id, TimePoint now);
    // A queued request's turn starts now, in its pause; a claim of its
    // device gives way to it. Its serial.
    std::uint64_t BeginRequest(unsigned id, TimePoint now);
    // A parked result query's turn starts now, in its pause. Its serial.
    std::uint64_t BeginParkedTurn(unsigned id, TimePoint now);
    // The pause before `serial`'s request has passed: the request goes out
    // now, if that exchange is still the line's and has not gone out yet.
    bool RequestOut(std::uint64_t serial, TimePoint now);
    // A result query's write. kOwn: in its device's exchange, under way;
    // kTaken: the line was free (or the device's exchange not yet out) and
    // is the query's now; kPark: it waits for a turn of its own.
    enum class QueryWrite { kOwn, kTaken, kPark };
    QueryWrite TakeForQuery(unsigned id, TimePoint now, bool turns_waiting);
    // A step of the exchange `serial` goes on only while that exchange is
    // still the line's.
    bool IsCurrent(std::uint64_t serial) const { return exchange_ && exchange_->serial == serial; }
    // The exchange `serial` is over here; false when it was no longer the line's.
    bool EndIfCurrent(std::uint64_t serial);
    // A request that left nothing on the line: its exchange ends, and the
    // chain is owed its turn.
    void RequestLeftLine(std::uint64_t serial);
    // A poll made from a received answer wrote its request now: its answer
    // is read no sooner than the port's read pause after it.
    void HoldReadsFrom(TimePoint now) { read_hold_until_ = now + kReadPause; }

    // ---- the receive path ----
    // Bytes now answer the exchange outstanding (its request is out).
    bool AwaitsAnswer() const { return exchange_ && !exchange_->starting; }
    struct Answer {
        Exchange exchange;  // as it stood when the chunk came
        bool cut = false;   // a command the device's new claim superseded: cut short
    };
    // A chunk for the outstanding exchange (AwaitsAnswer) came now.
    Answer Answered(TimePoint now);
    // How long a chunk that came now is held for the end of the read pause;
    // nullopt: taken now.
    std::optional<std::chrono::microseconds> ReadHold(TimePoint now) const;
    void ReleaseReads() { read_hold_until_ = {}; }
    // The exchange `serial` (of kind) has ended answered: the pause after it
    // starts, and the next turn goes on from the answer.
    void BeginRoundPause(std::uint64_t serial, Kind kind);
    // The pause after an exchange ended: a tick during it that found the
    // chain ended starts it now, from the refresh cycle.
    void EndRoundPause();
    // Only the turn taken right at the pause's end goes on from the answer.
    void EndAfterChunk() { after_chunk_ = false; }

    // ---- an I/O-control caller ----
    int Claim(unsigned id, TimePoint now);
    // What a caller waiting for the line finds (see SerialLine::WaitForIdle).
    enum class Idle { kFree, kWait, kCutShort };
    struct IdleStep {
        Idle idle = Idle::kFree;
        std::optional<Exchange> ended;  // the exchange reset for the caller
    };
    IdleStep ResetForCaller(TimePoint now, int attempt, int last_attempt, bool call_in_progress);
    // An exchange asked at `asked` was ended unanswered by a caller: true
    // when the device has now been silent for `limit` (a miss; the silence
    // counts again from now).
    bool Silent(unsigned id, TimePoint asked, TimePoint now, std::chrono::seconds limit);
    // A report of the device: its outstanding exchange counts from now.
    void Reported(unsigned id, TimePoint now);

    // ---- the start's first request of a device built while the line runs ----
    void SetOutstanding(unsigned id, TimePoint since) { exchange_ = Exchange::Out(id, Kind::kPoll, since, 0); }
    void ClearOutstanding() { exchange_.reset(); }

    // ---- state ----
    const std::optional<Exchange>& Outstanding() const { return exchange_; }
    bool Pausing() const { return pausing_; }
    unsigned Claimant() const { return claim_; }
    bool Interrupted() const { return interrupted_; }
    bool Locked() const { return locked_; }
    void SetLocked(bool on) { locked_ = on; }
    // No exchange outstanding and no pause after one.
    bool Quiet() const { return !exchange_ && !pausing_; }

  private:
    bool HeldOff(TimePoint now) const;
    // An ended chain starts again from the first device; true when it had ended.
    bool RestartChainIfEnded();
    // A poll cut short by a caller ends its device's turn in the chain, as
    // its time-out would have.
    void EndChainTurn(const Exchange& e);

    std::size_t devices_ = 0;
    std::optional<Exchange> exchange_;
    std::size_t chain_next_ = 0;             // the device the chain starts next; devices_: ended
    std::optional<ChainStart> chain_start_;  // a start the refresh cycle asked for
    bool pausing_ = false;
    // The port's reader pauses 200 ms after every chunk it hands over, and
    // the chain's next request goes out from that chunk's round: the answer
    // to a request the chain made from a received answer is read no sooner
    // than 200 ms after the request was written. Chunks that come earlier
    // are kept and taken together once that time has come.
    bool after_chunk_ = false;  // the next turn goes on from a received answer
    TimePoint read_hold_until_{};
    bool restart_after_pause_ = false;  // a tick fell in the pause after the last device
    bool last_was_command_ = false;
    std::uint64_t serial_ = 0;  // the last exchange's
    // Since when each device whose exchanges callers ended unanswered has
    // been silent; cleared by an answer or a time-out.
    std::map<unsigned, TimePoint> silent_since_;
    unsigned claim_ = 0;
    TimePoint claim_time_{};
    bool interrupted_ = false;
    bool locked_ = false;
};
