// AlarmStateMachine: the alarm state of every rule and boolean signal. It
// checks reported values against the rules that apply (from the rule
// tables), runs each numeric rule state and each boolean signal through its
// phases (normal, begin delay, raised, end delay, blocked), finishes delays
// on a 2-second timer pass, retries the refused raises and ends of devices
// without per-signal state, and raises and ends alarms through the AlertSink.
//
// Threads: checks run on any thread (poll strand, sample and work loops,
// device threads); the timer pass on the timer's loop; per-signal delays are
// set from the device-building thread and RPC threads. Lock order:
// key_state_mutex_ -> a device's state mutex (reset); the per-signal lock
// alone; the rule tables' locks are taken with none of these held, except
// the block table's under a device's state mutex or the per-signal lock. No
// lock is held while an alarm is raised or ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "db/AlertSink.h"
#include "alarm/engine/ThresholdRule.h"
#include "base/Clock.h"

namespace boost::asio {
class io_context;
}
class ThresholdRuleTables;

// Phase of one numeric rule state or one boolean signal.
enum AlarmPhase : int {
    kAlarmNormal = 0,
    kAlarmBeginDelay = 1,
    kAlarmRaised = 2,
    kAlarmEndDelay = 3,
    kAlarmBlocked = 4,
};

// The options the alarm engine reads; start-up settles them before the
// engine is made. The defaults are the options' defaults.
struct AlarmEngineSettings {
    // 1: a 12-character key without rules of its own gets a copy of the
    // device's list of index 001 (ThresholdRuleTables::CloneLongFormList);
    // 3: alarms carry the bare signal id. The linkage rule sets' command
    // form depends on it too.
    int b_mode = 1;
    // Not 0: every timer pass ends every begin and end delay at once.
    int test_alert = 0;
};

class AlarmStateMachine {
  public:
    // The timer runs on `loop`; rules are looked up in `rules`, which
    // outlives this object.
    AlarmStateMachine(boost::asio::io_context& loop, ThresholdRuleTables& rules,
                      AlarmEngineSettings settings = {});
    // Cancels the timer. The loop must not be running a timer pass of this
    // object at the time.
    ~AlarmStateMachine();
    AlarmStateMachine(const AlarmStateMachine&) = delete;
    AlarmStateMachine& operator=(const AlarmStateMachine&) = delete;

    // Where raises and ends go. Until one is set, every attempt fails
    // (returns 0) and is tried again.
    void SetAlertSink(std::shared_ptr<AlertSink> sink);
    // Alarms of data_id go to the sink under stored_id; a device not named
    // here stores under its own data_id.
    void SetStoredId(std::uint32_t data_id, std::uint32_t stored_id);

    // 1 when the rule list that applies holds a rule whose condition the
    // value meets (a blocked rule included), else 0.
    int CheckThreshold(std::uint32_t data_id, const std::string& model, const std::string& key,
                       const std::string& label, float value, int signal_index);
    // 1 only when a device without per-signal state had the raise or end
    // stored at once; 0 otherwise.
    int CheckThresholdBool(std::uint32_t data_id, int level, const std::string& key,
                           const std::string& signal_id, const std::string& signal_name,
                           const std::string& label, int value, unsigned short signal_index);
    // One timer pass, then the timer re-armed for 2 seconds later.
    void CheckTimer();
    // One timer pass without touching the timer (what CheckTimer runs).
    void RunTimerPass();

    void SetAlarmIdBDelay(std::uint32_t data_id, const std::string& signal_id, float seconds);
    void SetAlarmIdEDelay(std::uint32_t data_id, const std::string& signal_id, float seconds);
    // A device's rules are being loaded: its numeric states are kept, or with
    // `reset` started afresh (calls in flight then leave the new states alone).
    void DeviceLoading(std::uint32_t data_id, bool reset);

    // Phase of a numeric state key, -1 when never seen.
    int StatePhase(std::uint32_t data_id, const std::string& state_key) const;
    // Phase of a boolean signal, -1 when never seen or the device has no
    // per-signal state.
    int SignalPhase(std::uint32_t data_id, const std::string& signal_id) const;

  private:
    struct PendingCall;
    struct KeyState;
    struct AlertMapState;
    struct SignalState;
    struct AlarmIdState;
    struct BoolRetry;
    struct Timer;
    struct RuleCheck;
    struct BoolCheck;

    using Clock = trq::MonoClock;

    std::shared_ptr<AlertMapState> KeyStatesOf(std::uint32_t data_id);
    static PendingCall StateCall(const KeyState& s, const std::string& state_key, bool raise);
    // ---- numeric checks ----
    // `canonical` only shows in the progress lines.
    int CheckRuleList(const RuleList& rules, const std::string& model, std::uint32_t data_id,
                      const std::string& canonical, const std::string& key, const std::string& label,
                      float value, int signal_index, AlertMapState& states);
    std::vector<std::pair<int, int>> SignalDelays(const RuleList& rules, std::uint32_t data_id);
    static void LogRuleCheck(std::uint32_t data_id, const std::string& state_key, const ThresholdRule& rule,
                             float value);
    // Calls made outside the state lock, then the busy states settled.
    void CallAndApply(AlertMapState& states, std::uint64_t generation, std::uint32_t data_id,
                      const std::vector<PendingCall>& calls);
    void ApplyResults(AlertMapState& states, std::uint64_t generation, const std::vector<PendingCall>& calls,
                      const std::vector<int>& results);

    // ---- boolean checks; the per-signal lock held unless said ----
    static PendingCall SignalCall(std::uint32_t data_id, const std::string& signal_id, const SignalState& s,
                                  bool raise);
    void SettleSignal(const PendingCall& call, int stored);
    int ImmediateBoolCall(const BoolCheck& check);  // no lock held

    // The raise or end itself, through the sink; no lock held.
    int Call(std::uint32_t data_id, const PendingCall& call);

    // ---- timer pass ----
    void TimerPass();  // pass_mutex_ held
    void TimerPassKeys(Clock::time_point now, bool end_all);
    void TimerPassSignals(Clock::time_point now, bool end_all);
    bool SignalDue(std::uint32_t data_id, const AlarmIdState& ids, const std::string& signal_id,
                   const SignalState& s, Clock::time_point now, bool end_all) const;
    void RetryBoolCalls();
    AlarmIdState& AlarmIdStateOf(std::uint32_t data_id);  // per-signal lock held

    ThresholdRuleTables& rules_;
    const AlarmEngineSettings settings_;
    std::unique_ptr<Timer> timer_;
    std::mutex pass_mutex_;  // one timer pass at a time

    std::mutex sink_mutex_;
    std::shared_ptr<AlertSink> sink_;                       // guarded by sink_mutex_
    std::map<std::uint32_t, std::uint32_t> stored_ids_;  // guarded by sink_mutex_

    mutable std::shared_mutex key_state_mutex_;
    std::map<std::uint32_t, std::shared_ptr<AlertMapState>> key_states_;  // guarded by key_state_mutex_

    mutable std::mutex signal_state_mutex_;
    std::map<std::uint32_t, std::unique_ptr<AlarmIdState>> signal_states_;  // guarded by signal_state_mutex_

    std::mutex retry_mutex_;
    std::map<std::string, BoolRetry> bool_retries_;  // guarded by retry_mutex_
    std::uint64_t retry_serial_ = 0;                 // guarded by retry_mutex_

    std::shared_ptr<int> alive_;  // timer handlers hold it weakly
};
