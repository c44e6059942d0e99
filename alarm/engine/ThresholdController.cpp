#include "alarm/engine/ThresholdController.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/regex.hpp>
#include <cstdlib>
#include <sstream>
#include <utility>

#include "alarm/engine/AlarmText.h"
#include "alarm/engine/ThresholdStates.h"
#include "base/Options.h"
#include "base/PrintLine.h"

using trq::alarm::AlarmSubject;
using trq::alarm::DelayEntry;
using trq::alarm::ElapsedSeconds;
using trq::alarm::Print;
using trq::alarm::SignalIdText;
using trq::alarm::StateKey;
using trq::alarm::ValueNameText;

namespace {

// The key patterns, in ascending order of their text; compiled once.
const std::vector<std::pair<boost::regex, std::string>>& KeyPatterns() {
    static const std::vector<std::pair<boost::regex, std::string>> patterns = {
        {boost::regex("battery_(\\d+)_resist"), "battery_resist"},
        {boost::regex("battery_(\\d+)_temperature"), "battery_temperature"},
        {boost::regex("battery_(\\d+)_value"), "battery_value"},
        {boost::regex("humid_(\\d+)"), "value"},
        {boost::regex("value_(\\d+)"), "value"},
    };
    return patterns;
}

constexpr std::size_t kCanonicalMemoLimit = 100000;

}  // namespace

ThresholdController::ThresholdController(boost::asio::io_context& loop, std::shared_ptr<ThresholdStore> store)
    : loop_(loop),
      store_(std::move(store)),
      timer_(std::make_unique<Timer>(loop)),
      alive_(std::make_shared<int>(0)) {
    KeyPatterns();
    LoadAlarmBlocks();
    if (store_) {
        for (const ThresholdRowData& row : store_->AllDeviceThresholds()) LoadGlobalDeviceTypeThreshold(row);
    }
}

ThresholdController::~ThresholdController() {
    std::lock_guard<std::mutex> pass(pass_mutex_);
    alive_.reset();
    timer_->timer.cancel();
}

void ThresholdController::SetAlertSink(std::shared_ptr<AlertSink> sink) {
    std::lock_guard<std::mutex> lock(sink_mutex_);
    sink_ = std::move(sink);
}

int ThresholdController::Call(std::uint32_t data_id, const PendingCall& call) {
    std::shared_ptr<AlertSink> sink;
    {
        std::lock_guard<std::mutex> lock(sink_mutex_);
        sink = sink_;
    }
    if (!sink) return 0;
    try {
        return call.raise ? sink->AddAlert(data_id, call.level, call.signal_name, call.sid_text, call.subject,
                                           call.index)
                          : sink->RestoreAlert(data_id, call.level, call.sid_text, call.index);
    } catch (const std::exception& e) {
        // A failed store is retried like a refused one; the states must not
        // stay marked busy.
        trq::PrintLine("ThresholdController alarm call failed data_id:", data_id, " ", e.what());
        return 0;
    }
}

std::shared_ptr<ThresholdController::AlertMapState> ThresholdController::KeyStatesOf(std::uint32_t data_id) {
    {
        std::shared_lock<std::shared_mutex> lock(key_state_mutex_);
        auto it = key_states_.find(data_id);
        if (it != key_states_.end()) return it->second;
    }
    std::unique_lock<std::shared_mutex> lock(key_state_mutex_);
    auto& slot = key_states_[data_id];
    if (!slot) slot = std::make_shared<AlertMapState>();
    return slot;
}

std::string ThresholdController::CanonicalKey(const std::string& key) {
    {
        std::shared_lock<std::shared_mutex> lock(canonical_mutex_);
        auto it = canonical_.find(key);
        if (it != canonical_.end()) return it->second;
    }
    // Searches run one at a time: they are rare (once per key) and the
    // regex library's scratch memory is then handed between threads in order.
    std::unique_lock<std::shared_mutex> lock(canonical_mutex_);
    auto it = canonical_.find(key);
    if (it != canonical_.end()) return it->second;
    std::string canonical = key;
    for (const auto& [pattern, replacement] : KeyPatterns()) {
        if (boost::regex_search(key, pattern)) {
            canonical = replacement;
            break;
        }
    }
    if (canonical_.size() < kCanonicalMemoLimit) canonical_.emplace(key, canonical);
    return canonical;
}

// The raise (or end) of a numeric state's alarm, with the identity that the
// state stored when its condition began.
ThresholdController::PendingCall ThresholdController::StateCall(const KeyState& s,
                                                                const std::string& state_key, bool raise) {
    PendingCall call;
    call.raise = raise;
    call.level = s.level;
    call.signal_name = s.name_text;
    call.sid_text = s.sid_text;
    call.subject = s.subject;
    call.index = s.index;
    call.state_key = state_key;
    call.on_success = raise ? kAlarmRaised : kAlarmNormal;
    return call;
}

// The key's own list, else the list of its canonical form (worked out once
// per check and kept in canonical).
RuleListPtr ThresholdController::FindKeyList(const KeyRules& rules, const std::string& key,
                                             std::string& canonical, bool& have_canonical) {
    auto exact = rules.find(key);
    if (exact != rules.end()) return exact->second;
    if (!have_canonical) {
        canonical = CanonicalKey(key);
        have_canonical = true;
    }
    if (canonical.empty()) return nullptr;
    auto by_canonical = rules.find(canonical);
    return by_canonical == rules.end() ? nullptr : by_canonical->second;
}

RuleListPtr ThresholdController::FindDeviceList(std::uint32_t data_id, const std::string& key,
                                                std::string& canonical, bool& have_canonical) {
    std::shared_lock<std::shared_mutex> lock(device_rule_mutex_);
    auto device = device_rules_.find(data_id);
    if (device == device_rules_.end()) return nullptr;
    return FindKeyList(device->second, key, canonical, have_canonical);
}

RuleListPtr ThresholdController::FindModelList(const std::string& model, const std::string& key,
                                               std::string& canonical, bool& have_canonical) {
    std::shared_lock<std::shared_mutex> lock(model_rule_mutex_);
    auto entry = model_rules_.find(model);
    if (entry == model_rules_.end()) return nullptr;
    return FindKeyList(entry->second, key, canonical, have_canonical);
}

RuleListPtr ThresholdController::CloneLongFormList(std::uint32_t data_id, const std::string& key) {
    const std::string suffix = key.substr(9, 3);
    if (std::atoi(suffix.c_str()) < 2) return nullptr;
    std::unique_lock<std::shared_mutex> lock(device_rule_mutex_);
    auto device = device_rules_.find(data_id);
    if (device == device_rules_.end()) return nullptr;
    auto first = device->second.find(key.substr(0, 9) + "001");
    if (first == device->second.end() || !first->second) return nullptr;
    auto copies = std::make_shared<RuleList>(*first->second);
    // Signal ids shorter than 12 characters have no index part to replace.
    for (ThresholdRule& rule : *copies) {
        if (rule.signal_id.size() >= 12) rule.signal_id.replace(9, 3, suffix);
    }
    device->second[key] = copies;
    return copies;
}

int ThresholdController::CheckThreshold(std::uint32_t data_id, const std::string& model,
                                        const std::string& key, const std::string& label, float value,
                                        int signal_index) {
    if (log_threshold) {
        std::ostringstream line;
        line << "ThresholdController::CheckThreshold 1" << data_id << " start";
        Print(line);
    }
    std::shared_ptr<AlertMapState> states = KeyStatesOf(data_id);
    if (log_threshold) {
        std::ostringstream line;
        line << "ThresholdController::CheckThreshold 2" << data_id << " start";
        Print(line);
    }
    std::string canonical;
    bool have_canonical = false;
    if (RuleListPtr list = FindDeviceList(data_id, key, canonical, have_canonical)) {
        if (!have_canonical && log_threshold) canonical = CanonicalKey(key);
        return CheckRuleList(*list, model, data_id, canonical, key, label, value, signal_index, *states);
    }
    if (log_threshold) {
        if (!have_canonical) {
            canonical = CanonicalKey(key);
            have_canonical = true;
        }
        std::ostringstream line;
        line << "ThresholdController::CheckThreshold 3" << data_id << " start";
        Print(line);
        std::ostringstream line2;
        line2 << "model:" << model << " key:" << key << " alertKey:" << canonical;
        Print(line2);
    }
    if (RuleListPtr list = FindModelList(model, key, canonical, have_canonical)) {
        if (!have_canonical && log_threshold) canonical = CanonicalKey(key);
        return CheckRuleList(*list, model, data_id, canonical, key, label, value, signal_index, *states);
    }
    if (b_mode == 1 && key.size() == 12 && CloneLongFormList(data_id, key)) {
        return CheckThreshold(data_id, model, key, label, value, signal_index);
    }
    return 0;
}

// Begin and end delays of each rule: signal ids of 12 characters may carry
// their own. Seeing such an id gives the device its per-signal state. Empty
// when no rule has one (the rules' own timeouts and no end delay).
std::vector<std::pair<int, int>> ThresholdController::SignalDelays(const RuleList& rules,
                                                                   std::uint32_t data_id) {
    std::vector<std::pair<int, int>> delays;
    const bool any = std::any_of(rules.begin(), rules.end(),
                                 [](const ThresholdRule& r) { return r.signal_id.size() == 12; });
    if (!any) return delays;
    delays.resize(rules.size());
    std::lock_guard<std::mutex> lock(signal_state_mutex_);
    AlarmIdState& ids = AlarmIdStateOf(data_id);
    for (std::size_t j = 0; j < rules.size(); ++j) {
        const ThresholdRule& r = rules[j];
        if (r.signal_id.size() != 12) continue;
        auto begin = ids.begin_delay.find(r.signal_id);
        if (begin != ids.begin_delay.end()) {
            delays[j] = {begin->second, DelayEntry(ids.end_delay, r.signal_id)};
        } else {
            delays[j] = {r.timeout, 0};
        }
    }
    return delays;
}

int ThresholdController::CheckRuleList(const RuleList& rules, const std::string& model, std::uint32_t data_id,
                                       const std::string& canonical, const std::string& key,
                                       const std::string& label, float value, int signal_index,
                                       AlertMapState& states) {
    if (log_threshold) {
        std::ostringstream line;
        line << "ThresholdController::CheckThreshold " << data_id << " " << canonical << " key " << key
             << " start";
        Print(line);
    }
    RuleCheck check(*this, rules, model, data_id, key, label, value, signal_index, states);
    check.delays = SignalDelays(rules, data_id);
    int result = 0;
    std::uint64_t generation = 0;
    {
        thread_local std::string state_key;
        std::lock_guard<std::mutex> lock(states.mutex);
        generation = states.generation;
        for (std::size_t i = 0; i < rules.size(); ++i) {
            const ThresholdRule& rule = rules[i];
            StateKey(data_id, key, rule.key, signal_index, state_key);
            if (log_threshold) LogRuleCheck(data_id, state_key, rule, value);
            const bool in_alarm = trq::alarm::RuleInAlarm(rule, value);
            if (in_alarm) result = 1;
            auto it = states.keys.find(state_key);
            if (it != states.keys.end() && it->second.busy) continue;
            if (in_alarm) {
                check.StepInAlarm(i, state_key, it);
            } else {
                check.StepOutOfAlarm(i, state_key, it);
            }
        }
    }
    CallAndApply(states, generation, data_id, check.calls);
    return result;
}

void ThresholdController::LogRuleCheck(std::uint32_t data_id, const std::string& state_key,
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
void ThresholdController::RuleCheck::StepInAlarm(std::size_t i, const std::string& state_key,
                                                 AlertMapState::Keys::iterator it) {
    if (it != states.keys.end()) {
        KeyState& s = it->second;
        if (s.phase == kAlarmBeginDelay) {
            if (ElapsedSeconds(s.since, Now()) >= s.begin_delay) {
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
        if (s.phase != kAlarmNormal) return;
    }
    StartAlarm(i, state_key, it);
}

// A new alarm of rule i: blocked, held for its begin delay, or raised now.
void ThresholdController::RuleCheck::StartAlarm(std::size_t i, const std::string& state_key,
                                                AlertMapState::Keys::iterator it) {
    const ThresholdRule& rule = rules[i];
    std::string sid_text = SignalIdText(rule.signal_id, signal_index);
    if (it == states.keys.end()) it = states.keys.emplace(state_key, KeyState{}).first;
    if (engine.IsAlarmBlocked(data_id, key) || engine.IsAlarmBlocked(data_id, sid_text)) {
        states.SetPhase(it, kAlarmBlocked);
        return;
    }
    KeyState& s = it->second;
    s.level = rule.level;
    s.name_text = ValueNameText(value);
    s.sid_text = std::move(sid_text);
    s.subject = AlarmSubject(model, label, rule.msg, rule.value, value);
    s.index = signal_index;
    if (const int begin = BeginDelay(i); begin != 0) {
        StartDelay(it, kAlarmBeginDelay, begin);
        return;
    }
    states.SetPhase(it, kAlarmNormal);
    s.busy = true;
    PendingCall call = StateCall(s, state_key, true);
    call.on_failure = kAlarmNormal;
    calls.push_back(std::move(call));
}

// The value does not meet rule i: a raised alarm ends (at once or after its
// end delay), a begin delay is dropped, a first sight ends what an earlier
// run may have left open.
void ThresholdController::RuleCheck::StepOutOfAlarm(std::size_t i, const std::string& state_key,
                                                    AlertMapState::Keys::iterator it) {
    if (it == states.keys.end()) {
        FirstSightEnd(i, state_key);
        return;
    }
    KeyState& s = it->second;
    if (s.phase == kAlarmRaised) {
        if (const int end = EndDelay(i); end != 0) {
            StartDelay(it, kAlarmEndDelay, end);
            return;
        }
    } else if (s.phase == kAlarmEndDelay) {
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

void ThresholdController::RuleCheck::StartDelay(AlertMapState::Keys::iterator it, int phase, int seconds) {
    KeyState& s = it->second;
    s.since = Now();
    (phase == kAlarmBeginDelay ? s.begin_delay : s.end_delay) = seconds;
    states.SetPhase(it, phase);
}

// First sight since start-up or a reset: end whatever an earlier run may
// have left open.
void ThresholdController::RuleCheck::FirstSightEnd(std::size_t i, const std::string& state_key) {
    const ThresholdRule& rule = rules[i];
    if (log_threshold) {
        std::ostringstream line;
        line << "第一次进来,没有告警,多做一次恢复" << rule.signal_id;
        Print(line);
    }
    KeyState& s = states.keys.emplace(state_key, KeyState{}).first->second;
    s.busy = true;
    PendingCall call;
    call.level = rule.level;
    call.sid_text = SignalIdText(rule.signal_id, signal_index);
    call.index = signal_index;
    call.state_key = state_key;
    call.on_success = call.on_failure = kAlarmNormal;
    calls.push_back(std::move(call));
}

// Makes the calls decided under the device's state lock, then settles the
// states they marked busy, unless a reset forgot them meanwhile.
void ThresholdController::CallAndApply(AlertMapState& states, std::uint64_t generation, std::uint32_t data_id,
                                       const std::vector<PendingCall>& calls) {
    if (calls.empty()) return;
    std::vector<int> results;
    results.reserve(calls.size());
    for (const PendingCall& call : calls) results.push_back(Call(data_id, call));
    ApplyResults(states, generation, calls, results);
}

void ThresholdController::ApplyResults(AlertMapState& states, std::uint64_t generation,
                                       const std::vector<PendingCall>& calls,
                                       const std::vector<int>& results) {
    std::lock_guard<std::mutex> lock(states.mutex);
    if (states.generation != generation) return;  // reset meanwhile
    for (std::size_t i = 0; i < calls.size(); ++i) {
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

void ThresholdController::SetLinkageCommandLoop(boost::asio::io_context& loop) {
    auto strand = std::make_shared<boost::asio::strand<boost::asio::io_context::executor_type>>(
        boost::asio::make_strand(loop));
    linkage_.SetCommandRunner([strand](std::function<void()> send) {
        boost::asio::post(*strand, [send = std::move(send)] {
            try {
                send();
            } catch (const std::exception& e) {
                trq::PrintLine(std::string("DynamicConfig command exception: ") + e.what());
            }
        });
    });
}

void ThresholdController::CheckTimer() {
    std::lock_guard<std::mutex> pass(pass_mutex_);
    TimerPass();
    timer_->timer.expires_after(std::chrono::seconds(2));
    std::weak_ptr<int> alive = alive_;
    timer_->timer.async_wait([this, alive](const boost::system::error_code& ec) {
        // Aborted: re-armed by a direct call, or the engine is going away.
        if (ec == boost::asio::error::operation_aborted || alive.expired()) return;
        CheckTimer();
    });
}

void ThresholdController::RunTimerPass() {
    std::lock_guard<std::mutex> pass(pass_mutex_);
    TimerPass();
}

void ThresholdController::TimerPass() {
    const Clock::time_point now = trq::MonotonicNow();
    const bool end_all = test_alert != 0;
    TimerPassKeys(now, end_all);
    TimerPassSignals(now, end_all);
    RetryBoolCalls();
}

// Numeric states whose begin or end delay has run out, device by device.
void ThresholdController::TimerPassKeys(Clock::time_point now, bool end_all) {
    std::vector<std::pair<std::uint32_t, std::shared_ptr<AlertMapState>>> devices;
    {
        std::shared_lock<std::shared_mutex> lock(key_state_mutex_);
        devices.reserve(key_states_.size());
        for (const auto& entry : key_states_) devices.emplace_back(entry.first, entry.second);
    }
    std::vector<PendingCall> calls;
    for (const auto& [data_id, states] : devices) {
        std::uint64_t generation = 0;
        calls.clear();
        {
            std::lock_guard<std::mutex> lock(states->mutex);
            generation = states->generation;
            for (const auto& [key_view, entry] : states->delayed) {
                const std::string& state_key = entry->first;
                KeyState& s = entry->second;
                if (s.busy) continue;
                const bool raise = s.phase == kAlarmBeginDelay;
                if (!end_all && ElapsedSeconds(s.since, now) < (raise ? s.begin_delay : s.end_delay))
                    continue;
                s.busy = true;
                calls.push_back(StateCall(s, state_key, raise));
            }
        }
        CallAndApply(*states, generation, data_id, calls);
    }
}

bool ThresholdController::IsAlarmBlocked(std::uint32_t data_id, const std::string& text) const {
    std::lock_guard<std::mutex> lock(block_mutex_);
    auto it = blocks_.find(data_id);
    return it != blocks_.end() && trq::alarm::BlockEntryMatches(it->second, text);
}

void ThresholdController::LoadAlarmBlocks() {
    if (!store_) return;
    std::vector<AlarmBlockRowData> rows = store_->AlarmBlocks();
    std::lock_guard<std::mutex> lock(block_mutex_);
    for (const AlarmBlockRowData& row : rows) blocks_.emplace(row.data_id, row.var_name);  // first row wins
}

int ThresholdController::StatePhase(std::uint32_t data_id, const std::string& state_key) const {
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
