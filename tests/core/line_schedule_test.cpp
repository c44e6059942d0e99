// The turns of one serial line as rows: each row sets the schedule up by the
// steps the line makes, at times on a stepped clock (milliseconds from an
// origin), and checks what the schedule decides. No port, loop or thread.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/LineSchedule.h"

namespace {

using namespace std::chrono_literals;
using Kind = LineSchedule::Kind;
using TurnKind = LineSchedule::TurnKind;
using Idle = LineSchedule::Idle;
using Setup = std::function<void(LineSchedule&)>;

// The origin is one hour past the clock's epoch, so At(0) differs from a default-constructed time
// point. The rows' numbers are offsets from it, and only the differences between them matter.
LineSchedule::TimePoint At(long long ms) {
    return LineSchedule::TimePoint(std::chrono::hours(1) + std::chrono::milliseconds(ms));
}

// A schedule of three devices (ids 1, 2, 3 at places 0, 1, 2) after setup.
LineSchedule Three(const Setup& setup) {
    LineSchedule s;
    // AddDevice takes no id: a device's place is the order of adding, and its id is first named
    // when an exchange begins. The pairing of id and place (id = place + 1) is therefore kept by
    // these tests and must be the same in each row.
    for (int i = 0; i < 3; ++i) s.AddDevice();
    // A row may give nullptr for "nothing done yet". Calling an empty std::function would throw
    // std::bad_function_call, hence the check.
    if (setup) setup(s);
    return s;
}

// The refresh cycle's tick at t and the chain's first turn it asks for.
void Ticked(LineSchedule& s, long long t) {
    // The tick's result is dropped and the turn it makes due is not taken here. Rows that need the
    // chain's first turn used up call NextTurn themselves afterwards.
    s.OnTick(At(t));
}
// The chain's turn of device `place` (id place+1) at t, its request out 50 ms later.
std::uint64_t Polled(LineSchedule& s, std::size_t place, long long t) {
    // The exchange begins at t but its request goes out at t + 50, and ages are measured from the
    // second moment. For Polled(s, 0, 0), a check at 2050 therefore sees an exchange 2000 ms old.
    // The serial returned is what the later steps use to name this exchange.
    const std::uint64_t serial = s.BeginPoll(place, static_cast<unsigned>(place + 1), At(t));
    s.RequestOut(serial, At(t + 50));
    return serial;
}
// A queued command of id at t, out 50 ms later.
std::uint64_t Commanded(LineSchedule& s, unsigned id, long long t) {
    // A command is begun by device id alone, without a place, since it is not a step of the chain.
    // Until RequestOut the exchange is in its pause; rows that need that state call BeginRequest
    // directly instead of this helper.
    const std::uint64_t serial = s.BeginRequest(id, At(t));
    s.RequestOut(serial, At(t + 50));
    return serial;
}

// Turn kinds are compared as text so that a failed row prints "chain" or "parked" instead of raw
// bytes or a number.
std::string Name(TurnKind k) {
    switch (k) {
        case TurnKind::kNone: return "none";
        case TurnKind::kParked: return "parked";
        case TurnKind::kRequest: return "request";
        case TurnKind::kChain: return "chain";
    }
    // Reached only for a value outside the enumerators. Leaving out a default case lets the
    // compiler warn when a new kind is added to the enum but not here.
    return "?";
}

// ---- which turn comes next ----

struct TurnRow {
    // Rows are filled by position, so a field added or moved here shifts the values of each row
    // below. The fields up to front are the input, the rest is what NextTurn must return.
    const char* name;
    Setup setup;
    long long now;
    // Both are handed to NextTurn as arguments: the schedule is told about device calls and parked
    // calls by its caller at each question.
    bool call_busy, parked;
    std::optional<unsigned> front;  // the device of the queued request at the front
    TurnKind kind;
    std::size_t device = 0;                        // kChain
    bool verbose = false, after_chunk = false;     // kChain: the printed texts, from an answer
};

// Each row builds a state, asks NextTurn once and compares the answer. Neighbouring rows often
// differ in one step or one millisecond, and that difference is the rule being tested, so change
// them as pairs.
TEST(LineSchedule, TheNextTurnOfTheLine) {
    const std::vector<TurnRow> rows = {
        {"an ended chain and nothing queued: no turn", nullptr, 0, false, false, {}, TurnKind::kNone},
        {"a queued request on a free line", nullptr, 0, false, false, 2u, TurnKind::kRequest},
        {"the tick's chain start, with its texts", [](LineSchedule& s) { Ticked(s, 0); }, 0, false, false, {},
         TurnKind::kChain, 0, true, false},
        {"a call in progress holds every turn back", [](LineSchedule& s) { Ticked(s, 0); }, 0, true, true, 2u,
         TurnKind::kNone},
        {"a parked call goes before the chain and the queue", [](LineSchedule& s) { Ticked(s, 0); }, 0, false,
         true, 2u, TurnKind::kParked},
        {"a parked call waits for the outstanding exchange",
         [](LineSchedule& s) { Polled(s, 0, 0); }, 100, false, true, {}, TurnKind::kNone},
        {"another device's request waits for the outstanding poll",
         [](LineSchedule& s) { Polled(s, 0, 0); }, 100, false, false, 2u, TurnKind::kNone},
        {"a request of the commanded device joins its command's exchange",
         [](LineSchedule& s) { Commanded(s, 2, 0); }, 100, false, false, 2u, TurnKind::kRequest},
        {"but not while the command is still in its pause",
         [](LineSchedule& s) { s.BeginRequest(2, At(0)); }, 20, false, false, 2u, TurnKind::kNone},
        {"a poll's device gets no second request in its exchange",
         [](LineSchedule& s) { Polled(s, 1, 0); }, 100, false, false, 2u, TurnKind::kNone},
        {"after a command the chain is owed its turn before the queue",
         [](LineSchedule& s) {
             // The tick makes the chain's start due, the discarded NextTurn takes it, and the poll
             // of device 0 is then ended. The command of device 3 leaves the line last, so the
             // chain gets device 1 although another request of device 3 is queued.
             Ticked(s, 0);
             s.NextTurn(At(0), false, false, {});
             s.EndIfCurrent(Polled(s, 0, 0));
             s.RequestLeftLine(Commanded(s, 3, 100));
         },
         200, false, false, 3u, TurnKind::kChain, 1, false, false},
        {"after a poll the queue goes first",
         [](LineSchedule& s) {
             // The same start as the row above, but the last exchange on the line is a poll ended
             // by its time-out. With no command since, the chain is owed nothing and the queued
             // request wins.
             Ticked(s, 0);
             s.NextTurn(At(0), false, false, {});
             Polled(s, 0, 0);
             s.TimeOut(*s.Outstanding(), false);
         },
         20000, false, false, 3u, TurnKind::kRequest},
        {"the pause after an exchange holds every turn back",
         [](LineSchedule& s) { s.BeginRoundPause(Polled(s, 0, 0), Kind::kPoll); }, 300, false, true, 2u,
         TurnKind::kNone},
        {"the turn right at the pause's end goes on from the answer",
         [](LineSchedule& s) {
             // BeginRoundPause takes the serial of the poll just made, and EndRoundPause closes
             // the pause. The turn asked for straight after that carries after_chunk; device 0 has
             // had its turn, so device 1 follows without the texts.
             Ticked(s, 0);
             s.NextTurn(At(0), false, false, {});
             s.BeginRoundPause(Polled(s, 0, 0), Kind::kPoll);
             s.EndRoundPause();
         },
         600, false, false, {}, TurnKind::kChain, 1, false, true},
        {"a later turn does not",
         [](LineSchedule& s) {
             Ticked(s, 0);
             s.NextTurn(At(0), false, false, {});
             s.BeginRoundPause(Polled(s, 0, 0), Kind::kPoll);
             s.EndRoundPause();
             // This one step is the difference from the row above: it drops the mark left by the
             // pause's end, so the same turn for device 1 comes with after_chunk false.
             s.EndAfterChunk();
         },
         600, false, false, {}, TurnKind::kChain, 1, false, false},
        {"a lock holds the chain back", [](LineSchedule& s) {
             // The lock is set after the tick, so a chain start is already due and is held back
             // rather than absent. The next row has the same state with a request at the front,
             // which does go out.
             Ticked(s, 0);
             s.SetLocked(true);
         },
         0, false, false, {}, TurnKind::kNone},
        {"a lock lets a queued request through", [](LineSchedule& s) {
             Ticked(s, 0);
             s.SetLocked(true);
         },
         0, false, false, 1u, TurnKind::kRequest},
        {"a young claim holds the chain back", [](LineSchedule& s) {
             // A claim is young for less than 3000 ms: at 2999 the chain waits, at 3000 in the
             // next row it starts. Claim and tick share the time 0, so now is the claim's age.
             Ticked(s, 0);
             s.Claim(2, At(0));
         },
         2999, false, false, {}, TurnKind::kNone},
        {"an old claim does not", [](LineSchedule& s) {
             Ticked(s, 0);
             s.Claim(2, At(0));
         },
         3000, false, false, {}, TurnKind::kChain, 0, true, false},
        {"a claim does not hold back the turn owed after a command",
         [](LineSchedule& s) {
             // The claim of device 2 is only 100 ms old and would hold the chain, but a command of
             // device 3 has just left the line. The turn owed for it goes through, and as the
             // tick's start was never taken it is device 0 with its texts.
             Ticked(s, 0);
             s.Claim(2, At(0));
             s.RequestLeftLine(Commanded(s, 3, 0));
         },
         100, false, false, {}, TurnKind::kChain, 0, true, false},
    };
    for (const TurnRow& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh schedule for each row, because NextTurn itself changes the state: the setups
        // above call it just to use a turn up.
        LineSchedule s = Three(row.setup);
        const LineSchedule::Turn turn = s.NextTurn(At(row.now), row.call_busy, row.parked, row.front);
        EXPECT_EQ(Name(turn.kind), Name(row.kind));
        // Device and texts are compared for chain turns only; in the other rows those fields hold
        // their defaults and say nothing about the schedule.
        if (row.kind != TurnKind::kChain) continue;
        EXPECT_EQ(turn.device, row.device);
        EXPECT_EQ(turn.how.verbose, row.verbose);
        EXPECT_EQ(turn.how.after_chunk, row.after_chunk);
    }
}

// ---- the refresh cycle's tick ----

struct TickRow {
    // Filled by position, as the turn rows are. The three flags are compared with the Tick that
    // OnTick returns, and the last two fields with the state it leaves behind.
    const char* name;
    Setup setup;
    long long now;
    bool listed, checks, take_turn;
    // 0 means that no device holds the claim, so device ids have to start at 1.
    unsigned claimant_after;
    TurnKind then;  // the next turn after the tick, on a free line
};

// Each row is tested twice: what the tick itself reports, and which turn follows it. The second
// part shows whether a tick that could not start the chain at once has still left a start due.
TEST(LineSchedule, TheRefreshCyclesTick) {
    const std::vector<TickRow> rows = {
        {"a free line starts the chain", nullptr, 0, true, false, true, 0, TurnKind::kChain},
        {"a locked line is left alone", [](LineSchedule& s) { s.SetLocked(true); }, 0, false, false, false, 0,
         TurnKind::kNone},
        {"a freshly claimed line is left alone; its ended chain starts after the claim",
         [](LineSchedule& s) { s.Claim(2, At(0)); }, 2999, false, false, false, 2, TurnKind::kChain},
        {"an old claim is released", [](LineSchedule& s) { s.Claim(2, At(0)); }, 3000, true, false, true, 0,
         TurnKind::kChain},
        {"an outstanding exchange is checked", [](LineSchedule& s) { Polled(s, 0, 0); }, 1000, true, true, false,
         0, TurnKind::kNone},
        {"a tick in the pause after the last device starts the chain at its end",
         [](LineSchedule& s) {
             // Place 2 is the last device, so the chain has run through when the tick arrives at
             // 100, inside the pause. No turn is taken then, but the start stays due and the loop
             // below collects it once the pause is ended.
             s.BeginRoundPause(Polled(s, 2, 0), Kind::kPoll);
         },
         100, true, false, false, 0, TurnKind::kChain},
    };
    for (const TickRow& row : rows) {
        SCOPED_TRACE(row.name);
        LineSchedule s = Three(row.setup);
        const LineSchedule::Tick tick = s.OnTick(At(row.now));
        EXPECT_EQ(tick.listed, row.listed);
        EXPECT_EQ(tick.check.has_value(), row.checks);
        EXPECT_EQ(tick.take_turn, row.take_turn);
        EXPECT_EQ(s.Claimant(), row.claimant_after);
        // NextTurn gives no turn during a pause, so the pause has to be closed before the question
        // below. Only the last row gets here with one.
        if (s.Pausing()) s.EndRoundPause();
        // The extra 500 ms lets a claim run out: the tick at 2999 finds the claim from 0 still
        // young, while the turn at 3499 finds it older than 3000 ms and starts the chain. The
        // locked row stays at no turn, since a lock does not expire.
        const LineSchedule::Turn turn = s.NextTurn(At(row.now + 500), false, false, {});
        EXPECT_EQ(Name(turn.kind), Name(row.then));
        if (turn.kind == TurnKind::kChain) {
            EXPECT_EQ(turn.device, 0u);
            EXPECT_TRUE(turn.how.verbose);
            EXPECT_FALSE(turn.how.after_chunk);  // the cycle's start, not an answer's
        }
    }
}

// A tick that finds a command's exchange where the chain had ended owes the
// chain its start once that exchange is over; a poll's exchange owes nothing
// (the chain is its own).
TEST(LineSchedule, ATickDuringACommandOwesTheChainItsStart) {
    // The exchange kind is the only difference between the rows: each has device 2 or 3 on the
    // line from 0, a tick at 1000, the end of the exchange and a question at 1100.
    const std::vector<std::pair<Kind, TurnKind>> rows = {{Kind::kPoll, TurnKind::kNone},
                                                         {Kind::kCommand, TurnKind::kChain},
                                                         {Kind::kQuery, TurnKind::kChain}};
    for (const auto& [kind, then] : rows) {
        SCOPED_TRACE(static_cast<int>(kind));
        LineSchedule s = Three(nullptr);
        std::uint64_t serial = 0;
        if (kind == Kind::kPoll) serial = Polled(s, 2, 0);
        if (kind == Kind::kCommand) serial = Commanded(s, 2, 0);
        if (kind == Kind::kQuery) {
            s.TakeForQuery(2, At(0), false);
            // TakeForQuery returns how the write may go ahead, not a serial, so the serial is read
            // from the exchange it has just put on the line.
            serial = s.Outstanding()->serial;
        }
        EXPECT_TRUE(s.OnTick(At(1000)).check);
        // This frees the line without starting the chain again. In the poll row no turn follows,
        // whereas a time-out of the same poll restarts the chain, so a chain turn seen here comes
        // from the tick.
        s.EndIfCurrent(serial);
        const LineSchedule::Turn turn = s.NextTurn(At(1100), false, false, {});
        EXPECT_EQ(Name(turn.kind), Name(then));
        if (turn.kind == TurnKind::kChain) {
            EXPECT_EQ(turn.device, 0u);
            EXPECT_TRUE(turn.how.verbose);
        }
    }
}

// ---- the time-out ----

struct TimeOutRow {
    // The last two fields are read only when ended is true; rows that expect the exchange to stay
    // leave them at their defaults.
    const char* name;
    Setup setup;
    bool call_in_progress;
    bool ended;
    std::size_t next_device = 0;  // the chain's next turn after it, when ended
    bool verbose = false;
};

// TimeOut is given no time, so the age of the exchange plays no part in these rows. What decides
// is whether the request is out, whether a call is in progress and whether the exchange is still
// the current one.
TEST(LineSchedule, AnExchangePastItsTimeOut) {
    const std::vector<TimeOutRow> rows = {
        {"a poll whose request is out ends; the chain goes on",
         [](LineSchedule& s) { Polled(s, 0, 0); }, false, true, 1, false},
        {"the last device's: the chain starts again from the first, with its texts",
         [](LineSchedule& s) { Polled(s, 2, 0); }, false, true, 0, true},
        {"a request still in its pause is not timed out",
         [](LineSchedule& s) { s.BeginPoll(0, 1, At(0)); }, false, false},
        {"nor an exchange whose call is in progress", [](LineSchedule& s) { Polled(s, 0, 0); }, true, false},
        {"a command's ends as a poll's", [](LineSchedule& s) { Commanded(s, 2, 0); }, false, true, 0, true},
    };
    for (const TimeOutRow& row : rows) {
        SCOPED_TRACE(row.name);
        LineSchedule s = Three(row.setup);
        // A copy taken before the call, since TimeOut clears the outstanding exchange when it
        // succeeds. Each setup must leave an exchange on the line, or this would dereference an
        // empty optional.
        const LineSchedule::Exchange e = *s.Outstanding();
        EXPECT_EQ(s.TimeOut(e, row.call_in_progress), row.ended);
        EXPECT_EQ(s.Outstanding().has_value(), !row.ended);
        if (!row.ended) continue;
        const LineSchedule::Turn turn = s.NextTurn(At(20000), false, false, {});
        ASSERT_EQ(Name(turn.kind), "chain");
        EXPECT_EQ(turn.device, row.next_device);
        EXPECT_EQ(turn.how.verbose, row.verbose);
    }
    // A stale exchange (a later one holds the line) is left alone.
    LineSchedule s = Three(nullptr);
    // The first poll is copied, ended and followed by a poll of device 2. Timing out the old copy
    // must return false and leave device 2's exchange in place, or a late check would cut off a
    // request that has only just gone out.
    const std::uint64_t first = Polled(s, 0, 0);
    LineSchedule::Exchange stale = *s.Outstanding();
    s.EndIfCurrent(first);
    Polled(s, 1, 100);
    EXPECT_FALSE(s.TimeOut(stale, false));
    EXPECT_EQ(s.Outstanding()->id, 2u);
    // The second poll began at 100 and its request went out at 150. The wait counts from 150 in
    // whole seconds, rounded down: 9999 ms give 9 and 10000 ms give 10. Counted from 100, the
    // first would already be 10.
    EXPECT_EQ(LineSchedule::WaitedSeconds(*s.Outstanding(), At(150 + 9999)), 9);
    EXPECT_EQ(LineSchedule::WaitedSeconds(*s.Outstanding(), At(150 + 10000)), 10);
}

TEST(LineSchedule, TheFifthMissInARowFailsTheDevice) {
    // The row with 9 shows that the limit is "five or more", not "exactly five": a device that
    // goes on missing stays failed.
    const std::vector<std::pair<int, bool>> rows = {{1, false}, {4, false}, {5, true}, {9, true}};
    for (const auto& [misses, fails] : rows) EXPECT_EQ(LineSchedule::CommFails(misses), fails) << misses;
}

// ---- an I/O-control caller ----

struct ClaimRow {
    // The result is one of the kClaim constants, and claimant is who holds the line afterwards.
    // The two are checked apart because a refused claim must leave the earlier holder in place.
    const char* name;
    Setup setup;
    unsigned id;
    long long now;
    int result;
    unsigned claimant;
};

TEST(LineSchedule, AClaimOfTheLine) {
    // Device 2 claims at 0, so in the rows that use this, now is also the age of its claim: 2999
    // still refuses device 3 and 3000 lets it in.
    auto claimed = [](LineSchedule& s) { s.Claim(2, At(0)); };
    const std::vector<ClaimRow> rows = {
        {"a free line", nullptr, 2, 0, LineSchedule::kClaimNew, 2},
        {"the same device renews it", claimed, 2, 2000, LineSchedule::kClaimHeld, 2},
        {"another device waits for a young claim", claimed, 3, 2999, LineSchedule::kClaimOther, 2},
        {"and takes an old one", claimed, 3, 3000, LineSchedule::kClaimNew, 3},
        {"a command of the claimant ends the claim",
         [](LineSchedule& s) {
             // The claim is only 100 ms old when device 3 asks, so age cannot have freed the line.
             // What ends it is device 2's own command leaving the line.
             s.Claim(2, At(0));
             s.RequestLeftLine(Commanded(s, 2, 0));
         },
         3, 100, LineSchedule::kClaimNew, 3},
    };
    for (const ClaimRow& row : rows) {
        SCOPED_TRACE(row.name);
        LineSchedule s = Three(row.setup);
        EXPECT_EQ(s.Claim(row.id, At(row.now)), row.result);
        EXPECT_EQ(s.Claimant(), row.claimant);
    }
}

// attempt and call_in_progress go into ResetForCaller along with the time. The last three fields
// tell apart a line that was free, one freed by ending an exchange, and one freed by cutting a
// young exchange short.
struct IdleRow {
    const char* name;
    Setup setup;
    long long now;
    int attempt;
    bool call_in_progress;
    Idle idle;
    bool reset;  // the exchange was ended for the caller
    bool interrupted;
};

TEST(LineSchedule, ACallerWaitingForTheLine) {
    // The number of the caller's last attempt, passed in with each call. At 18 a young exchange is
    // still waited for; at 19 it is cut short.
    constexpr int kLast = 19;
    // The request is out at 50, so the limit of 2000 ms falls at 2050: at 2049 the exchange has
    // waited 1999 ms and is young, at 2050 it is reset on the first attempt.
    auto poll = [](LineSchedule& s) { Polled(s, 0, 0); };
    const std::vector<IdleRow> rows = {
        {"a free line", nullptr, 0, 0, false, Idle::kFree, false, false},
        {"a call in progress with no exchange", nullptr, 0, 0, true, Idle::kWait, false, false},
        {"a request in its pause, even at the last attempt",
         [](LineSchedule& s) { s.BeginPoll(0, 1, At(0)); }, 30, kLast, false, Idle::kWait, false, false},
        {"an exchange whose call is in progress", poll, 5000, 0, true, Idle::kWait, false, false},
        {"a young exchange is waited for", poll, 2049, kLast - 1, false, Idle::kWait, false, false},
        {"and cut short at the last attempt", poll, 2049, kLast, false, Idle::kCutShort, true, true},
        {"an old one is reset at once", poll, 2050, 0, false, Idle::kFree, true, false},
        {"an answer makes it young again",
         [](LineSchedule& s) {
             // At 2500 the request has been out for 2450 ms, which would be old, but the answer at
             // 1000 makes the age 1500 ms and the caller waits.
             Polled(s, 0, 0);
             s.Answered(At(1000));
         },
         2500, 0, false, Idle::kWait, false, false},
        {"and so does a report of the device",
         [](LineSchedule& s) {
             // Reported takes the device's id, not its place: id 1 is the device at place 0 that
             // the poll above addresses.
             Polled(s, 0, 0);
             s.Reported(1, At(1000));
         },
         2500, 0, false, Idle::kWait, false, false},
    };
    for (const IdleRow& row : rows) {
        SCOPED_TRACE(row.name);
        LineSchedule s = Three(row.setup);
        const LineSchedule::IdleStep step = s.ResetForCaller(At(row.now), row.attempt, kLast, row.call_in_progress);
        EXPECT_EQ(static_cast<int>(step.idle), static_cast<int>(row.idle));
        EXPECT_EQ(step.ended.has_value(), row.reset);
        if (row.reset) {
            EXPECT_FALSE(s.Outstanding());
        }
        // Both kinds of reset end the exchange, but only the cut at the last attempt sets this
        // mark. An exchange that had its full 2000 ms does not count as interrupted.
        EXPECT_EQ(s.Interrupted(), row.interrupted);
    }
    // A poll reset for a caller ends its device's turn: the chain goes on
    // with the next device (from the first, with its texts, after the last).
    for (std::size_t place : {0u, 2u}) {
        LineSchedule s = Three(nullptr);
        Polled(s, place, 0);
        // The request has been out for 2950 ms, so the very first attempt resets it. No tick is
        // made in this loop: the chain turn that follows comes from the reset alone.
        ASSERT_TRUE(s.ResetForCaller(At(3000), 0, kLast, false).ended);
        const LineSchedule::Turn turn = s.NextTurn(At(3000), false, false, {});
        ASSERT_EQ(Name(turn.kind), "chain");
        EXPECT_EQ(turn.device, place == 2 ? 0u : place + 1);
        EXPECT_EQ(turn.how.verbose, place == 2);
    }
}

// A device silent since it was first asked counts a miss each time it has
// been silent for its time-out, whenever callers end its exchanges.
TEST(LineSchedule, SilenceCountsAMissOncePerTimeOut) {
    // resets and misses run in parallel: misses[k] is what Silent must return at resets[k].
    struct Row {
        long long timeout_s;
        std::vector<long long> resets;  // each exchange asked 3 s before its reset
        std::vector<bool> misses;
    };
    // With 10 s, the silence from 50 is 8950 ms at 9000 and 11950 ms at 12000, the first miss.
    // Then 21000 is no miss, so the next stretch does not count from 10050, where the first ten
    // seconds were up; that would already make 10950 ms. The second miss comes at 24000.
    const std::vector<Row> rows = {
        {2, {3000, 6000, 9000}, {true, true, true}},
        {10, {3000, 6000, 9000, 12000}, {false, false, false, true}},
        {10, {3000, 6000, 9000, 12000, 15000, 18000, 21000, 24000}, {false, false, false, true, false, false, false, true}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.timeout_s);
        // One schedule serves the whole row, because Silent remembers between calls when the
        // silence began. A new one for each reset would never reach 10 s from exchanges of 3 s.
        LineSchedule s = Three(nullptr);
        for (std::size_t k = 0; k < row.resets.size(); ++k) {
            const long long t = row.resets[k];
            EXPECT_EQ(s.Silent(1, At(t - 3000 + 50), At(t), std::chrono::seconds(row.timeout_s)), row.misses[k])
                << t;
        }
    }
    // An answer starts the silence again.
    LineSchedule s = Three(nullptr);
    EXPECT_FALSE(s.Silent(1, At(0), At(3000), 10s));
    // Answered acts on the outstanding exchange, so a poll of device 1 has to be on the line
    // before the answer can count for that device.
    Polled(s, 0, 4000);
    s.Answered(At(4100));
    // Counted from 0 this would be 12 s and a miss; after the answer it is 6 s from the new
    // request at 6000. The next line reaches exactly 10 s, which does count.
    EXPECT_FALSE(s.Silent(1, At(6000), At(12000), 10s));
    EXPECT_TRUE(s.Silent(1, At(6000), At(16000), 10s));
}

// ---- the receive path ----

struct ChunkRow {
    // cut is compared only when awaits is true, since without an awaited answer the test never
    // calls Answered.
    const char* name;
    Setup setup;
    bool awaits, cut;
};

TEST(LineSchedule, AChunkForTheOutstandingExchange) {
    const std::vector<ChunkRow> rows = {
        {"a poll's answer", [](LineSchedule& s) { Polled(s, 0, 0); }, true, false},
        {"before the request is out it answers nothing",
         [](LineSchedule& s) { s.BeginPoll(0, 1, At(0)); }, false, false},
        {"a command the same device's new claim found unanswered is cut short",
         [](LineSchedule& s) {
             // The order of these two steps decides. A command already out when its own device
             // claims again is given up, so its answer cuts it; in the next row the claim comes
             // first and the command is answered as usual.
             Commanded(s, 2, 0);
             s.Claim(2, At(100));
         },
         true, true},
        {"the command the claim was made for is answered",
         [](LineSchedule& s) {
             s.Claim(2, At(0));
             Commanded(s, 2, 100);
         },
         true, false},
        {"another device's claim cuts nothing",
         [](LineSchedule& s) {
             Commanded(s, 2, 0);
             s.Claim(3, At(100));
         },
         true, false},
        {"a result query's write is no command",
         [](LineSchedule& s) {
             // The query's exchange awaits its answer at once, with no RequestOut step. The claim
             // by the same device would cut a command here, but leaves a query's exchange alone.
             s.TakeForQuery(2, At(0), false);
             s.Claim(2, At(100));
         },
         true, false},
    };
    for (const ChunkRow& row : rows) {
        SCOPED_TRACE(row.name);
        LineSchedule s = Three(row.setup);
        ASSERT_EQ(s.AwaitsAnswer(), row.awaits);
        if (!row.awaits) continue;
        // Read before Answered, because a cut exchange is gone from the line afterwards and only
        // the returned copy still carries its id.
        const unsigned id = s.Outstanding()->id;
        const LineSchedule::Answer a = s.Answered(At(500));
        EXPECT_EQ(a.exchange.id, id);
        EXPECT_TRUE(a.exchange.answered);
        EXPECT_EQ(a.cut, row.cut);
        // An answer alone does not free the line: unless it was cut, the exchange stays
        // outstanding, now marked as answered.
        EXPECT_EQ(s.Outstanding().has_value(), !row.cut);
        EXPECT_EQ(s.Interrupted(), row.cut);
    }
}

// A chained request made from an answer has its answer read no sooner than
// the port reader's 200 ms pause after it.
TEST(LineSchedule, TheReadHoldAfterAChainedRequest) {
    // The hold starts at 1000 and ends at 1200, so the expected value is what is left of it: 150
    // at 1050 and 1 at 1199. At 1200 there is no hold at all rather than one of 0 ms.
    const std::vector<std::pair<long long, std::optional<long long>>> rows = {
        {1000, 200}, {1050, 150}, {1199, 1}, {1200, std::nullopt}, {5000, std::nullopt}};
    for (const auto& [now, held_ms] : rows) {
        LineSchedule s;
        s.HoldReadsFrom(At(1000));
        const auto hold = s.ReadHold(At(now));
        ASSERT_EQ(hold.has_value(), held_ms.has_value()) << now;
        if (hold) {
            EXPECT_EQ(*hold, std::chrono::milliseconds(*held_ms)) << now;
        }
        // Releasing lifts the hold before it has run out, which is why the same moment is asked
        // about again.
        s.ReleaseReads();
        EXPECT_FALSE(s.ReadHold(At(now)));
    }
}

// ---- a result query's write ----

struct QueryRow {
    // turns_waiting is passed to TakeForQuery. kind_after shows whether the query took over an
    // exchange, wrote within it or left it as it was.
    const char* name;
    Setup setup;
    bool turns_waiting;
    LineSchedule::QueryWrite write;
    Kind kind_after;  // of the outstanding exchange, when there is one
};

TEST(LineSchedule, AResultQuerysWrite) {
    using W = LineSchedule::QueryWrite;
    // The query is always device 2's. Waiting turns make it park only on a free line: where device
    // 2 already has the exchange, the flag is true and the query still writes.
    const std::vector<QueryRow> rows = {
        {"a free line is the query's", nullptr, false, W::kTaken, Kind::kQuery},
        {"unless a parked call waits for it", nullptr, true, W::kPark, Kind::kQuery},
        {"its device's exchange under way: written in it", [](LineSchedule& s) { Commanded(s, 2, 0); }, true,
         W::kOwn, Kind::kCommand},
        {"its device's request not out yet: the exchange becomes the query's",
         [](LineSchedule& s) { s.BeginPoll(1, 2, At(0)); }, true, W::kTaken, Kind::kQuery},
        {"another device's exchange: it parks", [](LineSchedule& s) { Polled(s, 0, 0); }, false, W::kPark,
         Kind::kPoll},
        {"the pause after an exchange: it parks",
         [](LineSchedule& s) { s.BeginRoundPause(Polled(s, 0, 0), Kind::kPoll); }, false, W::kPark, Kind::kPoll},
    };
    for (const QueryRow& row : rows) {
        SCOPED_TRACE(row.name);
        LineSchedule s = Three(row.setup);
        EXPECT_EQ(static_cast<int>(s.TakeForQuery(2, At(100), row.turns_waiting)), static_cast<int>(row.write));
        if (s.Outstanding()) {
            EXPECT_EQ(static_cast<int>(s.Outstanding()->kind), static_cast<int>(row.kind_after));
        }
    }
}

// A request whose exchange a caller took in its pause does not go out.
TEST(LineSchedule, ARequestGoesOutOnlyInItsOwnExchange) {
    // Serials keep a delayed request from going out in someone else's exchange. The query takes
    // over at 10, during the request's 50 ms pause, so the serial held by the request no longer
    // fits and RequestOut refuses it.
    LineSchedule s = Three(nullptr);
    const std::uint64_t mine = s.BeginRequest(2, At(0));
    s.TakeForQuery(2, At(10), false);  // the query took its exchange
    EXPECT_FALSE(s.RequestOut(mine, At(50)));
    const std::uint64_t next = s.BeginRequest(3, At(100));
    EXPECT_TRUE(s.RequestOut(next, At(150)));
    EXPECT_FALSE(s.RequestOut(next, At(160)));  // out once
    // since is when the request went out, begun is when the exchange started. That since is still
    // 150 shows that the refused second call at 160 changed nothing.
    EXPECT_EQ(s.Outstanding()->since, At(150));
    EXPECT_EQ(s.Outstanding()->begun, At(100));
}

}  // namespace
