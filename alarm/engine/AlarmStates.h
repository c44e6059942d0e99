// Private state records of AlarmStateMachine, shared by its sources.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "alarm/engine/AlarmStateMachine.h"
#include "base/PrintLine.h"

namespace trq::alarm {

// One progress line.
inline void Print(const std::ostringstream& line) {
    trq::PrintLine(line.str());
}

// Whole seconds from since to now, truncated (negative when the clock went back).
inline long long ElapsedSeconds(trq::MonoClock::time_point since, trq::MonoClock::time_point now) {
    return std::chrono::duration_cast<std::chrono::microseconds>(now - since).count() / 1000000;
}

// A per-signal delay setting, 0 when none is set.
inline int DelayEntry(const std::map<std::string, int>& table, const std::string& signal_id) {
    auto it = table.find(signal_id);
    return it == table.end() ? 0 : it->second;
}

}  // namespace trq::alarm

// One alarm call decided under a state lock and made after it is released.
struct AlarmStateMachine::PendingCall {
    std::uint32_t data_id = 0;
    bool raise = false;  // AddAlert, else RestoreAlert
    int level = 0;
    std::string signal_name;
    std::string sid_text;
    std::string subject;
    int index = 1;
    std::string state_key;          // numeric: the state key; boolean: the signal id
    int on_success = kAlarmNormal;  // phase after a nonzero result
    int on_failure = -1;            // phase after a zero result; -1 leaves it
};

// The state of one numeric rule (one state key). While `busy`, an alarm call
// for the key is in flight and no other check or pass touches it.
struct AlarmStateMachine::KeyState {
    int phase = kAlarmNormal;
    int level = 0;
    int begin_delay = 0;
    int end_delay = 0;
    std::string name_text;
    std::string sid_text;
    std::string subject;
    int index = 1;
    Clock::time_point since{};
    bool busy = false;
};

// Every numeric rule state of one device.
struct AlarmStateMachine::AlertMapState {
    // Hashed: state keys share long prefixes, which makes ordered lookups slow.
    using Keys = std::unordered_map<std::string, KeyState>;

    // Sets a phase and keeps `delayed` in step, so the timer pass visits only
    // the keys whose delay runs.
    void SetPhase(Keys::iterator it, int phase) {
        it->second.phase = phase;
        if (phase == kAlarmBeginDelay || phase == kAlarmEndDelay) {
            delayed.emplace(it->first, &*it);
        } else {
            delayed.erase(it->first);
        }
    }
    void Reset() {
        keys.clear();
        delayed.clear();
        ++generation;
    }

    std::mutex mutex;
    Keys keys;  // guarded by mutex; absent: never seen
    // Guarded by mutex: the entries in phase 1 or 3, by their (stable) keys.
    std::map<std::string_view, Keys::value_type*> delayed;
    std::uint64_t generation = 0;  // guarded by mutex; a reset bumps it
};

// The state of one boolean signal.
struct AlarmStateMachine::SignalState {
    int phase = kAlarmNormal;
    int level = 0;
    std::string signal_name;
    std::string sid_text;
    std::string label;
    Clock::time_point since{};
    bool busy = false;
};

// Boolean signal states and per-signal delays of one device, keyed by
// signal id. Guarded by signal_state_mutex_.
struct AlarmStateMachine::AlarmIdState {
    std::map<std::string, SignalState> phase;  // absent: never seen
    std::map<std::string, int> begin_delay;
    std::map<std::string, int> end_delay;
};

// A boolean raise or end of a device without per-signal state that failed;
// the timer pass tries it again.
struct AlarmStateMachine::BoolRetry {
    PendingCall call;
    int tries_left = 0;
    std::uint64_t serial = 0;
};

// One numeric check of one rule list: its inputs, each rule's delays, the
// alarm calls it decides, and the clock, read only when a delay starts or is
// looked at. The phase machine steps run under the device's state lock.
struct AlarmStateMachine::RuleCheck {
    RuleCheck(AlarmStateMachine& engine, const RuleList& rules, const std::string& model,
              std::uint32_t data_id, const std::string& key, const std::string& label, float value,
              int signal_index, AlertMapState& states)
        : engine(engine),
          rules(rules),
          model(model),
          data_id(data_id),
          key(key),
          label(label),
          value(value),
          signal_index(signal_index),
          states(states) {}

    // The value meets rule i, or does not.
    void StepInAlarm(std::size_t i, const std::string& state_key, AlertMapState::Keys::iterator it);
    void StepOutOfAlarm(std::size_t i, const std::string& state_key, AlertMapState::Keys::iterator it);

    int BeginDelay(std::size_t i) const { return delays.empty() ? rules[i].timeout : delays[i].first; }
    int EndDelay(std::size_t i) const { return delays.empty() ? 0 : delays[i].second; }
    Clock::time_point Now() {
        if (!have_now) {
            now = trq::MonotonicNow();
            have_now = true;
        }
        return now;
    }

    AlarmStateMachine& engine;
    const RuleList& rules;
    const std::string& model;
    const std::uint32_t data_id;
    const std::string& key;
    const std::string& label;
    const float value;
    const int signal_index;
    AlertMapState& states;
    // Per rule (begin, end) where signal ids carry their own; empty: the
    // rules' timeouts and no end delay.
    std::vector<std::pair<int, int>> delays;
    std::vector<PendingCall> calls;

  private:
    void StartAlarm(std::size_t i, const std::string& state_key, AlertMapState::Keys::iterator it);
    void FirstSightEnd(std::size_t i, const std::string& state_key);
    // A begin or end delay of `seconds` starts now.
    void StartDelay(AlertMapState::Keys::iterator it, int phase, int seconds);

    Clock::time_point now{};
    bool have_now = false;
};

// One boolean check of one signal. Decide runs the signal's phase machine
// under the per-signal lock: whether a call is to be made, filled into
// `call`, with the signal then marked busy.
struct AlarmStateMachine::BoolCheck {
    BoolCheck(AlarmStateMachine& engine, std::uint32_t data_id, int level, const std::string& key,
              const std::string& signal_id, const std::string& signal_name, const std::string& label,
              int value, std::string sid_text, Clock::time_point now)
        : engine(engine),
          data_id(data_id),
          level(level),
          key(key),
          signal_id(signal_id),
          signal_name(signal_name),
          label(label),
          value(value),
          sid_text(std::move(sid_text)),
          now(now) {}

    bool Decide(AlarmIdState& ids, PendingCall& call) const;

    AlarmStateMachine& engine;
    const std::uint32_t data_id;
    const int level;
    const std::string& key;
    const std::string& signal_id;
    const std::string& signal_name;
    const std::string& label;
    const int value;
    const std::string sid_text;
    const Clock::time_point now;

  private:
    using Phases = std::map<std::string, SignalState>;
    bool Cleared(AlarmIdState& ids, Phases::iterator it, PendingCall& call) const;
    bool Set(AlarmIdState& ids, Phases::iterator it, PendingCall& call) const;
    bool Start(AlarmIdState& ids, SignalState& s, PendingCall& call) const;
};

struct AlarmStateMachine::Timer {
    explicit Timer(boost::asio::io_context& loop) : timer(loop) {}
    boost::asio::steady_timer timer;
};
