#include "core/LineSchedule.h"

#include <utility>

void LineSchedule::AddDevice() {
    ++devices_;
    chain_next_ = devices_;
}

void LineSchedule::Stop() {
    devices_ = 0;
    exchange_.reset();
}

bool LineSchedule::RestartChainIfEnded() {
    if (chain_next_ < devices_) return false;
    chain_next_ = 0;
    return true;
}

// ---- the refresh cycle's turn ----

// Locked or freshly claimed: left alone (an old claim is released). An
// outstanding exchange is checked for its time-out; otherwise the chain
// starts, where it stood when a command or claim held it, else from the
// first device. A tick that falls in the pause after the last device starts
// the chain when the pause ends.
LineSchedule::Tick LineSchedule::OnTick(TimePoint now) {
    Tick tick;
    if (devices_ == 0 || locked_) return tick;
    if (claim_ != 0) {
        if (now - claim_time_ < kClaimHold) {
            // Left alone now; an ended chain starts again after the claim's command.
            if (RestartChainIfEnded()) chain_start_ = ChainStart::Cycle();
            return tick;
        }
        claim_ = 0;
    }
    tick.listed = true;
    if (exchange_) {
        tick.check = exchange_;
        // A command's exchange holds the line where the chain would start
        // again: the chain's start is owed to it once the exchange is over.
        if (exchange_->kind != Kind::kPoll && RestartChainIfEnded()) chain_start_ = ChainStart::Cycle();
    } else if (pausing_) {
        if (chain_next_ >= devices_) restart_after_pause_ = true;
    } else {
        // A call still in progress: the chain starts once it has ended.
        RestartChainIfEnded();
        chain_start_ = ChainStart::Cycle();
        tick.take_turn = true;
    }
    return tick;
}

long long LineSchedule::WaitedSeconds(const Exchange& e, TimePoint now) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - e.since).count();
}

// Past its time-out the exchange counts as missed, a poll's and a command's
// alike. The chain then goes on with the device after the one it polled
// last (from the first after the last). An exchange whose request is still
// going out (its pause, the call making it) has not begun to wait for an
// answer.
bool LineSchedule::TimeOut(const Exchange& e, bool call_in_progress) {
    if (!IsCurrent(e.serial) || exchange_->starting || call_in_progress) return false;
    exchange_.reset();
    silent_since_.erase(e.id);
    last_was_command_ = e.kind != Kind::kPoll;
    chain_start_ = ChainStart::AfterTurn(RestartChainIfEnded());
    return true;
}

bool LineSchedule::CallFailed(std::uint64_t serial) {
    if (!IsCurrent(serial)) return false;
    last_was_command_ = exchange_->kind != Kind::kPoll;
    silent_since_.erase(exchange_->id);
    exchange_.reset();
    chain_start_ = ChainStart::AfterTurn(false);
    return true;
}

// ---- taking turns ----

bool LineSchedule::HeldOff(TimePoint now) const {
    return locked_ || (claim_ != 0 && now - claim_time_ < kClaimHold && !last_was_command_);
}

// With no exchange outstanding, no pause running and no call in progress: a
// call waiting for a turn to write (it is under way already), then a queued
// request or the chain's next device, in turns.
LineSchedule::Turn LineSchedule::NextTurn(TimePoint now, bool call_busy, bool parked_waiting,
                                          std::optional<unsigned> front_id) {
    Turn turn;
    if (pausing_ || call_busy) return turn;
    if (!exchange_ && parked_waiting) {
        after_chunk_ = false;
        turn.kind = TurnKind::kParked;
        return turn;
    }
    // A request of the device whose command is outstanding belongs to that
    // exchange (once the command is out); any other waits its turn.
    const bool own = exchange_ && !exchange_->starting && exchange_->kind != Kind::kPoll && front_id &&
                     *front_id == exchange_->id;
    const bool chain_ready = !exchange_ && chain_next_ < devices_ && !HeldOff(now);
    if (own || (!exchange_ && front_id && !(chain_ready && last_was_command_))) {
        after_chunk_ = false;
        turn.kind = TurnKind::kRequest;
    } else if (chain_ready) {
        turn.kind = TurnKind::kChain;
        turn.device = chain_next_;
        turn.how = chain_start_.value_or(ChainStart{});
        turn.how.after_chunk = std::exchange(after_chunk_, false);
        chain_start_.reset();
        last_was_command_ = false;
    }
    return turn;
}

std::uint64_t LineSchedule::BeginPoll(std::size_t i, unsigned id, TimePoint now) {
    if (i >= devices_) {
        chain_next_ = devices_;
        return 0;
    }
    const std::uint64_t serial = ++serial_;
    exchange_ = Exchange::Starting(id, Kind::kPoll, now, serial);
    chain_next_ = i + 1;
    return serial;
}

std::uint64_t LineSchedule::BeginRequest(unsigned id, TimePoint now) {
    const std::uint64_t serial = ++serial_;
    exchange_ = Exchange::Starting(id, Kind::kCommand, now, serial);
    if (claim_ == id) claim_ = 0;  // the exchange guards the line now
    return serial;
}

std::uint64_t LineSchedule::BeginParkedTurn(unsigned id, TimePoint now) {
    const std::uint64_t serial = ++serial_;
    exchange_ = Exchange::Starting(id, Kind::kQuery, now, serial);
    return serial;
}

bool LineSchedule::RequestOut(std::uint64_t serial, TimePoint now) {
    if (!IsCurrent(serial) || !exchange_->starting) return false;
    exchange_->since = now;
    exchange_->starting = false;
    return true;
}

// In its device's own exchange the query writes in it; one whose request has
// not gone out yet becomes the query's. On a free line the query's exchange
// starts here.
LineSchedule::QueryWrite LineSchedule::TakeForQuery(unsigned id, TimePoint now, bool turns_waiting) {
    const bool own = exchange_ && exchange_->id == id;
    if (own && !exchange_->starting) return QueryWrite::kOwn;
    if (own || (!exchange_ && !pausing_ && !turns_waiting)) {
        exchange_ = Exchange::Out(id, Kind::kQuery, now, ++serial_);
        return QueryWrite::kTaken;
    }
    return QueryWrite::kPark;
}

bool LineSchedule::EndIfCurrent(std::uint64_t serial) {
    if (!IsCurrent(serial)) return false;
    exchange_.reset();
    return true;
}

void LineSchedule::RequestLeftLine(std::uint64_t serial) {
    if (IsCurrent(serial)) exchange_.reset();
    last_was_command_ = true;
}

// ---- the receive path ----

// A command the same device's new claim found still unanswered is cut short
// instead: the new command supersedes it. What a result query wrote is no
// command: its answer is the device's, whatever it asks next.
LineSchedule::Answer LineSchedule::Answered(TimePoint now) {
    exchange_->since = now;
    exchange_->answered = true;
    silent_since_.erase(exchange_->id);
    Answer a{*exchange_, false};
    if (claim_ == a.exchange.id && a.exchange.kind == Kind::kCommand && a.exchange.begun <= claim_time_) {
        exchange_.reset();
        interrupted_ = true;
        a.cut = true;
    }
    return a;
}

std::optional<std::chrono::microseconds> LineSchedule::ReadHold(TimePoint now) const {
    if (now >= read_hold_until_) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::microseconds>(read_hold_until_ - now);
}

void LineSchedule::BeginRoundPause(std::uint64_t serial, Kind kind) {
    if (IsCurrent(serial)) exchange_.reset();
    last_was_command_ = kind != Kind::kPoll;
    pausing_ = true;
    after_chunk_ = true;
}

void LineSchedule::EndRoundPause() {
    pausing_ = false;
    if (restart_after_pause_ && RestartChainIfEnded()) {
        chain_start_ = ChainStart::Cycle();
        after_chunk_ = false;  // the refresh cycle's start, not the answer's
    }
    restart_after_pause_ = false;
}

// ---- an I/O-control caller ----

int LineSchedule::Claim(unsigned id, TimePoint now) {
    if (claim_ == id) {
        claim_time_ = now;
        return kClaimHeld;
    }
    if (claim_ != 0 && now - claim_time_ < kClaimHold) return kClaimOther;
    claim_ = id;
    claim_time_ = now;
    interrupted_ = false;
    return kClaimNew;
}

// A request still going out (its pause, the call making it) is the line's
// own turn under way: waited for, never reset; so is a call in progress. A
// young exchange is waited for but at the last attempt, when it is cut
// short; an older one is reset at once.
LineSchedule::IdleStep LineSchedule::ResetForCaller(TimePoint now, int attempt, int last_attempt,
                                                    bool call_in_progress) {
    IdleStep step;
    if (!exchange_) {
        if (call_in_progress) step.idle = Idle::kWait;
        return step;
    }
    if (exchange_->starting || call_in_progress) {
        step.idle = Idle::kWait;
        return step;
    }
    if (now - exchange_->since < kYoungExchange) {
        step.idle = Idle::kWait;
        if (attempt < last_attempt) return step;
        interrupted_ = true;
        step.idle = Idle::kCutShort;
    }
    step.ended = exchange_;
    last_was_command_ = exchange_->kind != Kind::kPoll;
    EndChainTurn(*exchange_);
    exchange_.reset();
    return step;
}

// After the last device the chain starts again from the first, in this run.
void LineSchedule::EndChainTurn(const Exchange& e) {
    if (e.kind != Kind::kPoll) return;
    chain_start_ = ChainStart::AfterTurn(RestartChainIfEnded());
}

// A device that never answers is found about as soon however often its line
// is commanded: it counts a miss once it has been silent for its time-out
// since it was first asked and not answered (or since its last such miss),
// as the time-out would have counted it.
bool LineSchedule::Silent(unsigned id, TimePoint asked, TimePoint now, std::chrono::seconds limit) {
    auto since = silent_since_.emplace(id, asked).first;
    if (now - since->second < limit) return false;
    since->second = now;
    return true;
}

void LineSchedule::Reported(unsigned id, TimePoint now) {
    silent_since_.erase(id);
    if (exchange_ && exchange_->id == id) {
        exchange_->since = now;
        exchange_->answered = true;
    }
}
