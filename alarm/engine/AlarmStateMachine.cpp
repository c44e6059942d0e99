// The numeric checks of AlarmStateMachine: the phase machine of each rule
// state, the calls it decides and their results, the timer and its pass over
// the numeric states, and the reset of a device's states.
#include "alarm/engine/AlarmStateMachine.h"

#include <algorithm>
#include <sstream>
#include <utility>

#include "alarm/engine/AlarmStates.h"
#include "alarm/engine/AlarmText.h"
#include "alarm/engine/ThresholdRuleTables.h"
#include "base/LogTopics.h"
#include "base/PrintLine.h"

using trq::alarm::AlarmSubject;
using trq::alarm::DelayEntry;
using trq::alarm::ElapsedSeconds;
using trq::alarm::Print;
using trq::alarm::SignalIdText;
using trq::alarm::StateKey;
using trq::alarm::ValueNameText;

// Checks numeric values against threshold rules and keeps one phase per rule state, so that an
// alarm is raised once, held through its delays and ended once its value clears. CheckThreshold
// picks the rule list, the steps of RuleCheck decide under the device's own mutex and queue calls,
// and CallAndApply makes them unlocked and then writes back the phases. The busy mark and the
// generation number tie a result to the state it was decided for. A timer pass finishes delays
// when no new value arrives and also drives the boolean signals; it starts only with the first
// call of CheckTimer, not with construction.
AlarmStateMachine::AlarmStateMachine(boost::asio::io_context& loop, ThresholdRuleTables& rules,
                                     AlarmEngineSettings settings)
    : rules_(rules),
      settings_(settings),
      timer_(std::make_unique<Timer>(loop)),
      alive_(std::make_shared<int>(0)) {}

AlarmStateMachine::~AlarmStateMachine() {
    // Waits for a running pass to finish before the members it uses are taken down.
    std::lock_guard<std::mutex> pass(pass_mutex_);
    // Cancelling does not reach a wait that has already expired and whose handler is queued. That
    // handler gets no error, and the expired pointer is what makes it return.
    alive_.reset();
    timer_->timer.cancel();
}

// Call works on its own shared copy, so a sink replaced during a call lives until that call
// returns.
void AlarmStateMachine::SetAlertSink(std::shared_ptr<AlertSink> sink) {
    std::lock_guard<std::mutex> lock(sink_mutex_);
    sink_ = std::move(sink);
}

// Only the id handed to the sink is replaced; states and rules stay under the original device id.
void AlarmStateMachine::SetStoredId(std::uint32_t data_id, std::uint32_t stored_id) {
    std::lock_guard<std::mutex> lock(sink_mutex_);
    stored_ids_[data_id] = stored_id;
}

// Nonzero means stored. No sink, a refusal and a standard exception all give 0, so callers handle
// a single kind of failure. The sink and id are copied under the lock, and the sink runs without
// it.
int AlarmStateMachine::Call(std::uint32_t data_id, const PendingCall& call) {
    std::shared_ptr<AlertSink> sink;
    std::uint32_t stored_id = data_id;
    {
        std::lock_guard<std::mutex> lock(sink_mutex_);
        sink = sink_;
        if (auto it = stored_ids_.find(data_id); it != stored_ids_.end()) stored_id = it->second;
    }
    if (!sink) return 0;
    try {
        // An end passes only level, id text and index besides the device, which is why the states
        // keep the values of the raise.
        return call.raise ? sink->AddAlert(stored_id, call.level, call.signal_name, call.sid_text, call.subject,
                                           call.index)
                          : sink->RestoreAlert(stored_id, call.level, call.sid_text, call.index);
    } catch (const std::exception& e) {
        // A failed store is retried like a refused one; the states must not
        // stay marked busy.
        trq::PrintLine("ThresholdController alarm call failed data_id:", data_id, " ", e.what());
        return 0;
    }
}

std::shared_ptr<AlarmStateMachine::AlertMapState> AlarmStateMachine::KeyStatesOf(std::uint32_t data_id) {
    {
        // The usual case, a known device, needs only the shared lock, so checks of different
        // devices do not wait for each other here.
        std::shared_lock<std::shared_mutex> lock(key_state_mutex_);
        auto it = key_states_.find(data_id);
        if (it != key_states_.end()) return it->second;
    }
    std::unique_lock<std::shared_mutex> lock(key_state_mutex_);
    auto& slot = key_states_[data_id];
    // Tested again because another thread may have created the entry between the two locks;
    // replacing it would split the device's states in two.
    if (!slot) slot = std::make_shared<AlertMapState>();
    return slot;
}

// The raise (or end) of a numeric state's alarm, with the identity that the
// state stored when its condition began.
AlarmStateMachine::PendingCall AlarmStateMachine::StateCall(const KeyState& s, const std::string& state_key,
                                                            bool raise) {
    PendingCall call;
    call.raise = raise;
    call.level = s.level;
    call.signal_name = s.name_text;
    call.sid_text = s.sid_text;
    call.subject = s.subject;
    call.index = s.index;
    // The device id is not filled in: numeric calls get it as a separate argument of CallAndApply.
    call.state_key = state_key;
    call.on_success = raise ? kAlarmRaised : kAlarmNormal;
    return call;
}

// Returns 1 when the value meets at least one rule, whether or not an alarm was raised or stored.
// The device's own list comes first and the model's list is used only without one; the two are not
// merged.
int AlarmStateMachine::CheckThreshold(std::uint32_t data_id, const std::string& model, const std::string& key,
                                      const std::string& label, float value, int signal_index) {
    if (trq::LogOn(trq::LogTopic::kThreshold)) {
        std::ostringstream line;
        line << "ThresholdController::CheckThreshold 1" << data_id << " start";
        Print(line);
    }
    std::shared_ptr<AlertMapState> states = KeyStatesOf(data_id);
    if (trq::LogOn(trq::LogTopic::kThreshold)) {
        std::ostringstream line;
        line << "ThresholdController::CheckThreshold 2" << data_id << " start";
        Print(line);
    }
    std::string canonical;
    bool have_canonical = false;
    if (RuleListPtr list = rules_.FindDeviceList(data_id, key, canonical, have_canonical)) {
        // CheckRuleList uses the canonical key only for its log line, so it is worked out only
        // when that topic is on.
        if (!have_canonical && trq::LogOn(trq::LogTopic::kThreshold)) canonical = rules_.CanonicalKey(key);
        return CheckRuleList(*list, model, data_id, canonical, key, label, value, signal_index, *states);
    }
    if (trq::LogOn(trq::LogTopic::kThreshold)) {
        if (!have_canonical) {
            canonical = rules_.CanonicalKey(key);
            have_canonical = true;
        }
        std::ostringstream line;
        line << "ThresholdController::CheckThreshold 3" << data_id << " start";
        Print(line);
        std::ostringstream line2;
        line2 << "model:" << model << " key:" << key << " alertKey:" << canonical;
        Print(line2);
    }
    if (RuleListPtr list = rules_.FindModelList(model, key, canonical, have_canonical)) {
        if (!have_canonical && trq::LogOn(trq::LogTopic::kThreshold)) canonical = rules_.CanonicalKey(key);
        return CheckRuleList(*list, model, data_id, canonical, key, label, value, signal_index, *states);
    }
    // The lookup starts over with the same arguments, so a successful clone must leave a list that
    // it can find; otherwise the recursion would not end.
    if (settings_.b_mode == 1 && key.size() == 12 && rules_.CloneLongFormList(data_id, key)) {
        return CheckThreshold(data_id, model, key, label, value, signal_index);
    }
    return 0;
}

// Begin and end delays of each rule: signal ids of 12 characters may carry
// their own. Seeing such an id gives the device its per-signal state. Empty
// when no rule has one (the rules' own timeouts and no end delay).
std::vector<std::pair<int, int>> AlarmStateMachine::SignalDelays(const RuleList& rules,
                                                                 std::uint32_t data_id) {
    std::vector<std::pair<int, int>> delays;
    const bool any = std::any_of(rules.begin(), rules.end(),
                                 [](const ThresholdRule& r) { return r.signal_id.size() == 12; });
    // Returns before the lock and before AlarmIdStateOf, so a device without such ids does not
    // gain per-signal state, which would change how its boolean signals are handled.
    if (!any) return delays;
    delays.resize(rules.size());
    std::lock_guard<std::mutex> lock(signal_state_mutex_);
    AlarmIdState& ids = AlarmIdStateOf(data_id);
    for (std::size_t j = 0; j < rules.size(); ++j) {
        const ThresholdRule& r = rules[j];
        if (r.signal_id.size() != 12) continue;
        auto begin = ids.begin_delay.find(r.signal_id);
        // The begin entry decides for both delays, even when it is 0. With a rule timeout of 10, a
        // begin entry of 0 and an end entry of 30 give {0, 30}; without the begin entry the pair
        // is {10, 0} and the end entry is not used.
        if (begin != ids.begin_delay.end()) {
            delays[j] = {begin->second, DelayEntry(ids.end_delay, r.signal_id)};
        } else {
            delays[j] = {r.timeout, 0};
        }
    }
    return delays;
}

int AlarmStateMachine::CheckRuleList(const RuleList& rules, const std::string& model, std::uint32_t data_id,
                                     const std::string& canonical, const std::string& key,
                                     const std::string& label, float value, int signal_index,
                                     AlertMapState& states) {
    if (trq::LogOn(trq::LogTopic::kThreshold)) {
        std::ostringstream line;
        line << "ThresholdController::CheckThreshold " << data_id << " " << canonical << " key " << key
             << " start";
        Print(line);
    }
    RuleCheck check(*this, rules, model, data_id, key, label, value, signal_index, states);
    // Fetched before the device's state mutex is taken, so signal_state_mutex_ is not locked
    // inside it here.
    check.delays = SignalDelays(rules, data_id);
    int result = 0;
    std::uint64_t generation = 0;
    {
        // One buffer per thread, refilled for each rule. Whatever outlives the iteration, such as
        // a map key or a queued call, must hold its own copy.
        thread_local std::string state_key;
        std::lock_guard<std::mutex> lock(states.mutex);
        // Read under the same lock as the decisions, so that a reset after the lock is released
        // can be noticed.
        generation = states.generation;
        for (std::size_t i = 0; i < rules.size(); ++i) {
            const ThresholdRule& rule = rules[i];
            StateKey(data_id, key, rule.key, signal_index, state_key);
            if (trq::LogOn(trq::LogTopic::kThreshold)) LogRuleCheck(data_id, state_key, rule, value);
            const bool in_alarm = trq::alarm::RuleInAlarm(rule, value);
            // Set before the busy test, so the result reflects the value even when the state
            // cannot be stepped.
            if (in_alarm) result = 1;
            auto it = states.keys.find(state_key);
            // A call for this state is out and its phase is about to be settled. The value is not
            // queued; the next check or timer pass goes on from the settled phase.
            if (it != states.keys.end() && it->second.busy) continue;
            if (in_alarm) {
                check.StepInAlarm(i, state_key, it);
            } else {
                check.StepOutOfAlarm(i, state_key, it);
            }
        }
    }
    // Runs after the lock scope, since ApplyResults takes the same mutex again.
    CallAndApply(states, generation, data_id, check.calls);
    return result;
}

void AlarmStateMachine::LogRuleCheck(std::uint32_t data_id, const std::string& state_key,
                                     const ThresholdRule& rule, float value) {
    std::ostringstream line;
    line << "cache key :" << state_key << " value:" << value << " as.value:" << rule.value;
    Print(line);
    if (rule.type == "upper") {
        std::ostringstream upper;
        upper << "data_id: " << data_id << " value:" << value << " as.value:" << rule.value;
        Print(upper);
    }
}

// The value meets rule i: a begin delay runs out, an end delay is called
// off, or a state in its normal phase starts an alarm.
void AlarmStateMachine::RuleCheck::StepInAlarm(std::size_t i, const std::string& state_key,
                                               AlertMapState::Keys::iterator it) {
    if (it != states.keys.end()) {
        KeyState& s = it->second;
        if (s.phase == kAlarmBeginDelay) {
            // Compared with the length stored when the delay began, not with the current setting.
            if (ElapsedSeconds(s.since, Now()) >= s.begin_delay) {
                // The phase is left at begin delay until the result arrives; only the busy mark
                // stops a second raise.
                s.busy = true;
                calls.push_back(StateCall(s, state_key, true));
            }
            return;
        }
        if (s.phase == kAlarmEndDelay) {
            // Back in alarm before the end delay ran out: stays raised.
            states.SetPhase(it, kAlarmRaised);
            return;
        }
        // An alarm that is raised already is not raised again by further values, and a blocked one
        // is not started.
        if (s.phase != kAlarmNormal) return;
    }
    StartAlarm(i, state_key, it);
}

// A new alarm of rule i: blocked, held for its begin delay, or raised now.
void AlarmStateMachine::RuleCheck::StartAlarm(std::size_t i, const std::string& state_key,
                                              AlertMapState::Keys::iterator it) {
    const ThresholdRule& rule = rules[i];
    std::string sid_text = SignalIdText(rule.signal_id, signal_index, engine.settings_.b_mode);
    // Inserted before the block test, so that a blocked alarm has an entry to hold its phase.
    if (it == states.keys.end()) it = states.keys.emplace(state_key, KeyState{}).first;
    if (engine.rules_.IsAlarmBlocked(data_id, key) || engine.rules_.IsAlarmBlocked(data_id, sid_text)) {
        states.SetPhase(it, kAlarmBlocked);
        return;
    }
    KeyState& s = it->second;
    s.level = rule.level;
    // The texts are fixed when the alarm begins. If 80 starts a 10-second delay and the value is
    // 95 when it runs out, the raise still carries the texts made for 80.
    s.name_text = ValueNameText(value);
    s.sid_text = std::move(sid_text);
    s.subject = AlarmSubject(model, label, rule.msg, rule.value, value);
    s.index = signal_index;
    // Zero means raise now. With any other length nothing is sent yet; a later check or the timer
    // pass makes the call from the stored fields.
    if (const int begin = BeginDelay(i); begin != 0) {
        StartDelay(it, kAlarmBeginDelay, begin);
        return;
    }
    states.SetPhase(it, kAlarmNormal);
    s.busy = true;
    PendingCall call = StateCall(s, state_key, true);
    // A refused raise falls back to normal, so the next value that meets the rule begins again
    // with new texts.
    call.on_failure = kAlarmNormal;
    calls.push_back(std::move(call));
}

// The value does not meet rule i: a raised alarm ends (at once or after its
// end delay), a begin delay is dropped, a first sight ends what an earlier
// run may have left open.
void AlarmStateMachine::RuleCheck::StepOutOfAlarm(std::size_t i, const std::string& state_key,
                                                  AlertMapState::Keys::iterator it) {
    if (it == states.keys.end()) {
        FirstSightEnd(i, state_key);
        return;
    }
    KeyState& s = it->second;
    if (s.phase == kAlarmRaised) {
        // The phase moves to end delay here, so further clear values take the branch below and do
        // not restart the clock.
        if (const int end = EndDelay(i); end != 0) {
            StartDelay(it, kAlarmEndDelay, end);
            return;
        }
    } else if (s.phase == kAlarmEndDelay) {
        // With a stored end delay of 30 begun at second 200, a value at 229 returns here, and one
        // at 230 goes on to end the alarm.
        if (ElapsedSeconds(s.since, Now()) < s.end_delay) return;
    } else {
        // A begin delay ends when the condition clears before it.
        if (s.phase == kAlarmBeginDelay) states.SetPhase(it, kAlarmNormal);
        return;
    }
    // End the alarm with the texts and index that raised it.
    s.busy = true;
    calls.push_back(StateCall(s, state_key, false));
}

// The length is kept in the state, so a running delay is not altered by new settings: begun at
// second 100 with 10 seconds, it ends at 110 even if 3 is set meanwhile.
void AlarmStateMachine::RuleCheck::StartDelay(AlertMapState::Keys::iterator it, int phase, int seconds) {
    KeyState& s = it->second;
    s.since = Now();
    (phase == kAlarmBeginDelay ? s.begin_delay : s.end_delay) = seconds;
    // Phases of numeric states are changed through SetPhase rather than assigned directly, because
    // the timer pass visits only the entries listed in states.delayed.
    states.SetPhase(it, phase);
}

// First sight since start-up or a reset: end whatever an earlier run may
// have left open.
void AlarmStateMachine::RuleCheck::FirstSightEnd(std::size_t i, const std::string& state_key) {
    const ThresholdRule& rule = rules[i];
    if (trq::LogOn(trq::LogTopic::kThreshold)) {
        std::ostringstream line;
        line << "第一次进来,没有告警,多做一次恢复" << rule.signal_id;
        Print(line);
    }
    // Inserted and marked busy before the call goes out, so a check on another thread meets a busy
    // state and does not send the same end again.
    KeyState& s = states.keys.emplace(state_key, KeyState{}).first->second;
    s.busy = true;
    PendingCall call;
    call.level = rule.level;
    call.sid_text = SignalIdText(rule.signal_id, signal_index, engine.settings_.b_mode);
    call.index = signal_index;
    call.state_key = state_key;
    // Normal on either outcome: this end is tried once, and a refusal is not repeated.
    call.on_success = call.on_failure = kAlarmNormal;
    calls.push_back(std::move(call));
}

// Makes the calls decided under the device's state lock, then settles the
// states they marked busy, unless a reset forgot them meanwhile.
void AlarmStateMachine::CallAndApply(AlertMapState& states, std::uint64_t generation, std::uint32_t data_id,
                                     const std::vector<PendingCall>& calls) {
    if (calls.empty()) return;
    std::vector<int> results;
    results.reserve(calls.size());
    // Made one after another, in the order decided and without the state mutex, so other checks of
    // the device can go on meanwhile.
    for (const PendingCall& call : calls) results.push_back(Call(data_id, call));
    ApplyResults(states, generation, calls, results);
}

void AlarmStateMachine::ApplyResults(AlertMapState& states, std::uint64_t generation,
                                     const std::vector<PendingCall>& calls, const std::vector<int>& results) {
    std::lock_guard<std::mutex> lock(states.mutex);
    // The key alone is not enough: after a reset the same key may exist again with a call of its
    // own out, and an old result would set its phase and clear its busy mark.
    if (states.generation != generation) return;  // reset meanwhile
    for (std::size_t i = 0; i < calls.size(); ++i) {
        // Found again by key, since the map was unlocked during the calls and iterators from the
        // decision may no longer hold.
        auto it = states.keys.find(calls[i].state_key);
        if (it == states.keys.end()) continue;
        if (results[i] != 0) {
            states.SetPhase(it, calls[i].on_success);
        } else if (calls[i].on_failure >= 0) {
            states.SetPhase(it, calls[i].on_failure);
        }
        it->second.busy = false;
    }
}

// The two seconds start after the pass, so a long pass pushes the next one back instead of
// overlapping it. A delay that only the timer finishes can therefore run over by two seconds or
// more.
void AlarmStateMachine::CheckTimer() {
    std::lock_guard<std::mutex> pass(pass_mutex_);
    TimerPass();
    // Setting a new expiry cancels a wait still pending, so a direct call moves the timer chain
    // instead of starting a second one.
    timer_->timer.expires_after(std::chrono::seconds(2));
    // Held weakly, because a shared copy inside the handler would keep the marker alive past the
    // destructor.
    std::weak_ptr<int> alive = alive_;
    timer_->timer.async_wait([this, alive](const boost::system::error_code& ec) {
        // Aborted: re-armed by a direct call, or the engine is going away.
        if (ec == boost::asio::error::operation_aborted || alive.expired()) return;
        // Locks pass_mutex_ again without deadlock: asio does not run a handler from within
        // async_wait, so the call that armed the timer does not hold the mutex on this thread's
        // behalf here.
        CheckTimer();
    });
}

// One pass without touching the timer, serialized with the timed passes by the same mutex.
void AlarmStateMachine::RunTimerPass() {
    std::lock_guard<std::mutex> pass(pass_mutex_);
    TimerPass();
}

// The caller holds pass_mutex_. Both kinds of state are measured against one clock reading, and a
// nonzero test_alert setting finishes running delays at once.
void AlarmStateMachine::TimerPass() {
    const Clock::time_point now = trq::MonotonicNow();
    const bool end_all = settings_.test_alert != 0;
    TimerPassKeys(now, end_all);
    TimerPassSignals(now, end_all);
    RetryBoolCalls();
}

// Numeric states whose begin or end delay has run out, device by device.
void AlarmStateMachine::TimerPassKeys(Clock::time_point now, bool end_all) {
    std::vector<std::pair<std::uint32_t, std::shared_ptr<AlertMapState>>> devices;
    {
        std::shared_lock<std::shared_mutex> lock(key_state_mutex_);
        devices.reserve(key_states_.size());
        // Copies the shared pointers, so the map can take new devices while the calls below are
        // made.
        for (const auto& entry : key_states_) devices.emplace_back(entry.first, entry.second);
    }
    std::vector<PendingCall> calls;
    for (const auto& [data_id, states] : devices) {
        std::uint64_t generation = 0;
        calls.clear();
        {
            std::lock_guard<std::mutex> lock(states->mutex);
            generation = states->generation;
            // The loop only marks entries busy. Phases change later in ApplyResults, so the list
            // is not altered while it is being walked.
            for (const auto& [key_view, entry] : states->delayed) {
                const std::string& state_key = entry->first;
                KeyState& s = entry->second;
                if (s.busy) continue;
                const bool raise = s.phase == kAlarmBeginDelay;
                // For a begin delay of 10 started at second 100, 109 gives 9 < 10 and waits, while
                // 110 makes the call.
                if (!end_all && ElapsedSeconds(s.since, now) < (raise ? s.begin_delay : s.end_delay))
                    continue;
                s.busy = true;
                calls.push_back(StateCall(s, state_key, raise));
            }
        }
        // Each device is settled before the next one is examined, and no state mutex is held
        // during its calls.
        CallAndApply(*states, generation, data_id, calls);
    }
}

// Gives -1 for an unknown device or key and, unlike KeyStatesOf, creates nothing. The map lock is
// released before the device's mutex is taken.
int AlarmStateMachine::StatePhase(std::uint32_t data_id, const std::string& state_key) const {
    std::shared_ptr<AlertMapState> states;
    {
        std::shared_lock<std::shared_mutex> lock(key_state_mutex_);
        auto it = key_states_.find(data_id);
        if (it == key_states_.end()) return -1;
        states = it->second;
    }
    std::lock_guard<std::mutex> lock(states->mutex);
    auto it = states->keys.find(state_key);
    return it == states->keys.end() ? -1 : it->second.phase;
}

// Without reset it only makes sure the device has a state object. With reset the states are
// forgotten, so the next values count as first sight again, and results of calls still out are
// dropped by ApplyResults.
void AlarmStateMachine::DeviceLoading(std::uint32_t data_id, bool reset) {
    std::shared_ptr<AlertMapState> states = KeyStatesOf(data_id);
    if (reset) {
        std::lock_guard<std::mutex> lock(states->mutex);
        states->Reset();
    }
}
