// The boolean checks of AlarmStateMachine: the phase machine of each
// boolean signal, the immediate raises and ends of devices without
// per-signal state and their retries, the timer pass over the signals, and
// the per-signal delay settings.
#include <cstdint>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "alarm/engine/AlarmStateMachine.h"
#include "alarm/engine/AlarmStates.h"
#include "alarm/engine/AlarmText.h"
#include "alarm/engine/ThresholdRuleTables.h"
#include "base/LogTopics.h"
#include "base/PrintLine.h"

using trq::alarm::DelayEntry;
using trq::alarm::ElapsedSeconds;
using trq::alarm::Print;
using trq::alarm::SignalIdText;

namespace {

// Turns the on/off values of boolean signals into calls that raise or end alarms. A device with an
// entry in signal_states_ has a phase per signal: the decision is made under signal_state_mutex_
// and marks the signal busy, the call goes out with the mutex released, and SettleSignal then
// writes the resulting phase and frees the signal. A device without an entry keeps no phases; its
// calls go out directly, and refused ones wait in bool_retries_ under retry_mutex_. The timer pass
// finishes delays through the same busy, call and settle steps, and repeats the refused direct
// calls.
int TruncatedSeconds(float seconds) {
    // Converting a float outside the int range is undefined, so such values become 0, and so does
    // NaN, which fails both comparisons. The fraction is dropped: 2.9 gives 2, and 0.9 gives 0,
    // which the checks read as no delay.
    if (!(seconds > -2147483648.0f && seconds < 2147483648.0f)) return 0;
    return static_cast<int>(seconds);
}

}  // namespace

// Callers hold signal_state_mutex_. Creating the entry has a lasting effect: from then on
// CheckThresholdBool runs the device's signals through the phase machine instead of
// ImmediateBoolCall.
AlarmStateMachine::AlarmIdState& AlarmStateMachine::AlarmIdStateOf(std::uint32_t data_id) {
    auto& slot = signal_states_[data_id];
    if (!slot) slot = std::make_unique<AlarmIdState>();
    return *slot;
}

// The result is 1 only when a device without per-signal state had its call stored. The phase
// machine path returns 0 whatever it did.
int AlarmStateMachine::CheckThresholdBool(std::uint32_t data_id, int level, const std::string& key,
                                          const std::string& signal_id, const std::string& signal_name,
                                          const std::string& label, int value, unsigned short signal_index) {
    if (trq::LogOn(trq::LogTopic::kThreshold)) {
        std::ostringstream line;
        line << "ThresholdController::CheckThresholdBool data_id:" << data_id << " signal_id:" << signal_id
             << " signal_name:" << signal_name << " value:" << value;
        Print(line);
        std::ostringstream line2;
        line2 << "data_id:" << data_id << " signal_id:" << signal_id << " value" << value;
        Print(line2);
    }
    // The id text and the clock are taken once, before the lock, so the whole decision works with
    // a single time.
    const BoolCheck check(*this, data_id, level, key, signal_id, signal_name, label, value,
                          SignalIdText(signal_id, signal_index, settings_.b_mode), trq::MonotonicNow());
    PendingCall call;
    // The first-sight clear in Cleared fills in only the remaining fields, so the device and the
    // state key have to be set here. The other branches replace the whole call.
    call.data_id = data_id;
    call.state_key = signal_id;
    bool immediate = false;
    bool have_call = false;
    {
        std::lock_guard<std::mutex> lock(signal_state_mutex_);
        auto device = signal_states_.find(data_id);
        immediate = device == signal_states_.end();
        if (!immediate) have_call = check.Decide(*device->second, call);
    }
    if (immediate) return ImmediateBoolCall(check);
    if (have_call) {
        // Made without the mutex, so a slow sink does not hold up other signals. The busy mark
        // keeps this signal's phase from being decided again meanwhile.
        const int stored = Call(data_id, call);
        std::lock_guard<std::mutex> lock(signal_state_mutex_);
        SettleSignal(call, stored);
    }
    if (trq::LogOn(trq::LogTopic::kThreshold)) trq::PrintLine("ThresholdController out");
    return 0;
}

// The phase machine of one boolean signal (per-signal lock held): whether a
// call is to be made, filled into `call` with the signal marked busy.
bool AlarmStateMachine::BoolCheck::Decide(AlarmIdState& ids, PendingCall& call) const {
    // May be the end iterator; Cleared and Set both treat that as a signal not seen before.
    auto it = ids.phase.find(signal_id);
    // Busy: another check of this signal is storing its change.
    if (it != ids.phase.end() && it->second.busy) return false;
    const bool have_call = value == 0 ? Cleared(ids, it, call) : Set(ids, it, call);
    // Looked up by name again, because the iterator above does not point to an entry that Cleared
    // or Set has just inserted.
    if (have_call) ids.phase[signal_id].busy = true;
    return have_call;
}

bool AlarmStateMachine::BoolCheck::Cleared(AlarmIdState& ids, Phases::iterator it, PendingCall& call) const {
    if (it == ids.phase.end()) {
        if (trq::LogOn(trq::LogTopic::kThreshold)) trq::PrintLine("第一次进来,没有告警,多做一次恢复");
        ids.phase.emplace(signal_id, SignalState{});
        // Boolean alarms are stored with index 1, so the clear that closes
        // one left open uses 1 as well.
        call.level = level;
        call.sid_text = sid_text;
        call.index = 1;
        // Both outcomes lead to the normal phase, so this clear is sent once. The next clear finds
        // the entry in that phase and makes no call.
        call.on_success = call.on_failure = kAlarmNormal;
        return true;
    }
    SignalState& s = it->second;
    bool have_call = false;
    if (s.phase == kAlarmRaised) {
        // With an end delay the alarm stays raised in the store and only the phase changes.
        // Without one the end is called now, and the phase remains raised until the result is
        // settled.
        if (DelayEntry(ids.end_delay, signal_id) != 0) {
            s.phase = kAlarmEndDelay;
            s.since = now;
        } else {
            have_call = true;
        }
    } else if (s.phase == kAlarmEndDelay) {
        // With an end delay of 5 begun at second 100, a clear at 103 gives 3 >= 5 and waits, while
        // one at 105 gives 5 >= 5 and ends the alarm.
        have_call = ElapsedSeconds(s.since, now) >= DelayEntry(ids.end_delay, signal_id);
    } else if (s.phase == kAlarmBeginDelay) {
        // Nothing was stored while the begin delay ran, so dropping it needs no call.
        s.phase = kAlarmNormal;
    }
    if (have_call) call = SignalCall(data_id, signal_id, s, false);
    return have_call;
}

bool AlarmStateMachine::BoolCheck::Set(AlarmIdState& ids, Phases::iterator it, PendingCall& call) const {
    SignalState* s = it == ids.phase.end() ? nullptr : &it->second;
    if (s && s->phase == kAlarmBeginDelay) {
        // The phase stays at begin delay while the raise is out. A refused call with a negative
        // on_failure therefore leaves the signal due for the next check or timer pass.
        if (ElapsedSeconds(s->since, now) < DelayEntry(ids.begin_delay, signal_id)) return false;
        call = SignalCall(data_id, signal_id, *s, true);
        return true;
    }
    // The end was not stored yet, so the alarm is still open there and going back to raised needs
    // no second raise.
    if (s && s->phase == kAlarmEndDelay) {
        s->phase = kAlarmRaised;
        return false;
    }
    if (s && s->phase != kAlarmNormal) return false;
    // A signal first seen while set goes straight to a new alarm, without the extra clear that
    // Cleared sends on first sight.
    if (!s) s = &ids.phase.emplace(signal_id, SignalState{}).first->second;
    return Start(ids, *s, call);
}

// A new alarm of a boolean signal: blocked, held for its begin delay, or
// raised now.
bool AlarmStateMachine::BoolCheck::Start(AlarmIdState& ids, SignalState& s, PendingCall& call) const {
    // A block may be listed under the plain key or under the formatted signal id, so both are
    // asked.
    if (engine.rules_.IsAlarmBlocked(data_id, key) || engine.rules_.IsAlarmBlocked(data_id, sid_text)) {
        s.phase = kAlarmBlocked;
        return false;
    }
    // The identity is copied into the state because the timer pass has no check to take it from,
    // and because the later end must name the level and id that were raised.
    s.level = level;
    s.signal_name = signal_name;
    s.sid_text = sid_text;
    s.label = label;
    if (DelayEntry(ids.begin_delay, signal_id) != 0) {
        if (trq::LogOn(trq::LogTopic::kThreshold)) {
            std::ostringstream line;
            line << "data_id:" << data_id << " signal_id:" << signal_id << " go into cache";
            Print(line);
        }
        s.phase = kAlarmBeginDelay;
        s.since = now;
        return false;
    }
    s.phase = kAlarmNormal;
    call = SignalCall(data_id, signal_id, s, true);
    // A refused raise leaves the signal normal, so the next nonzero value starts the alarm afresh
    // with current texts. The timer does not repeat it, as SignalDue accepts only the two delay
    // phases.
    call.on_failure = kAlarmNormal;
    return true;
}

// The raise (or end) of a boolean signal's alarm, with the identity stored
// when it began. Boolean alarms always use index 1.
AlarmStateMachine::PendingCall AlarmStateMachine::SignalCall(std::uint32_t data_id,
                                                             const std::string& signal_id,
                                                             const SignalState& s, bool raise) {
    PendingCall call;
    call.data_id = data_id;
    call.raise = raise;
    call.level = s.level;
    call.signal_name = s.signal_name;
    call.sid_text = s.sid_text;
    call.subject = s.label;
    call.index = 1;
    call.state_key = signal_id;
    // The failure phase is not set here; Start adds one for a raise without delay.
    call.on_success = raise ? kAlarmRaised : kAlarmNormal;
    return call;
}

// Per-signal lock held: the phase a call's result leads to, and the signal
// free again.
void AlarmStateMachine::SettleSignal(const PendingCall& call, int stored) {
    // The device's entry is dereferenced unchecked, so it must not be removed from signal_states_
    // while one of its signals is busy.
    SignalState& s = signal_states_[call.data_id]->phase[call.state_key];
    if (stored != 0) {
        s.phase = call.on_success;
    } else if (call.on_failure >= 0) {
        s.phase = call.on_failure;
    }
    // Cleared on every outcome. A signal left busy would be skipped by Decide and by the timer
    // pass from then on.
    s.busy = false;
}

// A device without per-signal state raises and ends at once. A refused
// attempt is tried again by the next timer passes, never by sleeping here on
// the caller's thread.
int AlarmStateMachine::ImmediateBoolCall(const BoolCheck& check) {
    if (rules_.IsAlarmBlocked(check.data_id, check.sid_text)) return 0;
    PendingCall call;
    call.data_id = check.data_id;
    call.state_key = check.signal_id;
    // No phase is remembered on this path, so an unchanged value makes the same call again at each
    // check.
    call.raise = check.value != 0;
    call.level = check.level;
    call.signal_name = check.signal_name;
    call.sid_text = check.sid_text;
    call.subject = check.label;
    call.index = 1;
    const int stored = Call(check.data_id, call);
    std::ostringstream retry_key;
    // The separator keeps the fields apart: device 1 with level 23 and device 12 with level 3
    // would otherwise both begin with 123. The direction is left out on purpose of the key's use:
    // a raise and an end of one signal share a slot, and the newer replaces the older.
    retry_key << check.data_id << '\x1f' << check.level << '\x1f' << check.sid_text;
    std::lock_guard<std::mutex> lock(retry_mutex_);
    if (stored != 0) {
        // Drops an older refused attempt too, so that a stale raise is not repeated after a newer
        // end was stored.
        bool_retries_.erase(retry_key.str());
        return 1;
    }
    BoolRetry& retry = bool_retries_[retry_key.str()];
    retry.call = std::move(call);
    retry.tries_left = 2;
    // A fresh number for each refused attempt lets RetryBoolCalls notice that the slot was
    // refilled while its own call was out.
    retry.serial = ++retry_serial_;
    return 0;
}

// Boolean signals whose begin or end delay has run out.
void AlarmStateMachine::TimerPassSignals(Clock::time_point now, bool end_all) {
    std::vector<PendingCall> calls;
    {
        std::lock_guard<std::mutex> lock(signal_state_mutex_);
        for (auto& [data_id, ids] : signal_states_) {
            for (auto& [signal_id, s] : ids->phase) {
                if (trq::LogOn(trq::LogTopic::kThreshold)) {
                    std::ostringstream line;
                    line << "CheckTimer data_id:" << data_id << " signal_id:" << signal_id
                         << " state:" << s.phase;
                    Print(line);
                }
                // A busy signal already has a call out; taking it here would send a second one for
                // the same change.
                if (s.busy || !SignalDue(data_id, *ids, signal_id, s, now, end_all)) continue;
                s.busy = true;
                // SignalDue accepts only begin and end delays, so a due signal that is not in its
                // begin delay is to be ended.
                calls.push_back(SignalCall(data_id, signal_id, s, s.phase == kAlarmBeginDelay));
            }
        }
    }
    if (calls.empty()) return;
    std::vector<int> results;
    results.reserve(calls.size());
    for (const PendingCall& call : calls) results.push_back(Call(call.data_id, call));
    std::lock_guard<std::mutex> lock(signal_state_mutex_);
    // Results are matched to calls by position, so both vectors must keep the same order and
    // length.
    for (std::size_t i = 0; i < calls.size(); ++i) SettleSignal(calls[i], results[i]);
}

// Whether a boolean signal's running delay is over (per-signal lock held).
bool AlarmStateMachine::SignalDue(std::uint32_t data_id, const AlarmIdState& ids,
                                  const std::string& signal_id, const SignalState& s, Clock::time_point now,
                                  bool end_all) const {
    const long long elapsed = ElapsedSeconds(s.since, now);
    if (s.phase == kAlarmBeginDelay) {
        const int begin = DelayEntry(ids.begin_delay, signal_id);
        if (trq::LogOn(trq::LogTopic::kThreshold)) {
            std::ostringstream line;
            line << "CheckTimer data_id:" << data_id << " btimeout total:" << elapsed << " vs " << begin;
            Print(line);
        }
        // With end_all set, a running delay counts as over whatever time has passed; the same
        // holds for end delays below.
        const bool due = end_all || elapsed >= begin;
        if (due && trq::LogOn(trq::LogTopic::kThreshold)) {
            std::ostringstream line;
            line << "CheckTimer data_id:" << data_id << " " << s.level << " " << s.signal_name << " "
                 << s.sid_text << " " << s.label;
            Print(line);
        }
        return due;
    }
    if (s.phase != kAlarmEndDelay) return false;
    const int end = DelayEntry(ids.end_delay, signal_id);
    if (trq::LogOn(trq::LogTopic::kThreshold)) {
        std::ostringstream line;
        line << "CheckTimer data_id:" << data_id << " etimeout total:" << elapsed << " vs " << end;
        Print(line);
    }
    return end_all || elapsed >= end;
}

void AlarmStateMachine::RetryBoolCalls() {
    std::vector<std::pair<std::string, BoolRetry>> due;
    {
        std::lock_guard<std::mutex> lock(retry_mutex_);
        // Works on a copy, so the mutex is free during the calls and new checks can replace or
        // erase entries.
        due.assign(bool_retries_.begin(), bool_retries_.end());
    }
    for (auto& [retry_key, retry] : due) {
        const int stored = Call(retry.call.data_id, retry.call);
        std::lock_guard<std::mutex> lock(retry_mutex_);
        auto it = bool_retries_.find(retry_key);
        // A newer check of the signal has replaced or settled this attempt.
        if (it == bool_retries_.end() || it->second.serial != retry.serial) continue;
        // A stored call leaves the list at once. A refused one counts down from 2: the first retry
        // leaves 1 and stays, the second reaches 0 and is erased, which makes three attempts with
        // the original.
        if (stored != 0 || --it->second.tries_left <= 0) bool_retries_.erase(it);
    }
}

// Gives -1 for a device without per-signal state as well as for a signal not seen yet.
int AlarmStateMachine::SignalPhase(std::uint32_t data_id, const std::string& signal_id) const {
    std::lock_guard<std::mutex> lock(signal_state_mutex_);
    auto device = signal_states_.find(data_id);
    if (device == signal_states_.end()) return -1;
    auto it = device->second->phase.find(signal_id);
    return it == device->second->phase.end() ? -1 : it->second.phase;
}

// The delay is read at each check and timer pass, so a change also affects a delay already
// running: begun at second 100 with 10 seconds and then set to 3, it is over at 103.
void AlarmStateMachine::SetAlarmIdBDelay(std::uint32_t data_id, const std::string& signal_id, float seconds) {
    std::lock_guard<std::mutex> lock(signal_state_mutex_);
    AlarmIdStateOf(data_id).begin_delay[signal_id] = TruncatedSeconds(seconds);
}

// Also creates the device's per-signal state, even when the delay is 0.
void AlarmStateMachine::SetAlarmIdEDelay(std::uint32_t data_id, const std::string& signal_id, float seconds) {
    std::lock_guard<std::mutex> lock(signal_state_mutex_);
    AlarmIdStateOf(data_id).end_delay[signal_id] = TruncatedSeconds(seconds);
}
