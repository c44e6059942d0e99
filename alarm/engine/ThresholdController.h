// ThresholdController: the alarm engine. It checks the values that devices
// report against per-device and per-model rule lists, runs each rule's alarm
// state (normal, begin delay, raised, end delay, blocked), finishes delays on
// a 2-second timer pass, and raises and ends alarms through the registered
// AlertSink. It also keeps the registry of live devices for value lookup.
// It is the device core's AlarmEngine.
//
// Threads: checks run on any thread (poll strand, sample and work loops,
// device threads); the timer pass on the sample loop; rule changes on RPC
// threads and the device-building thread. Every table is guarded (see the
// members); no lock is held while an alarm is raised or ended, or while the
// database is read.
#pragma once

#include <boost/shared_ptr.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "alarm/engine/AlertSink.h"
#include "alarm/engine/ThresholdRule.h"
#include "alarm/engine/ThresholdStore.h"
#include "alarm/linkage/LinkageRegistry.h"
#include "base/Clock.h"
#include "core/AlarmEngine.h"

namespace boost::asio {
class io_context;
}
class VDeviceInterface;
class TRQController;
struct device_threshold;

// Phase of one numeric rule state or one boolean signal.
enum AlarmPhase : int {
    kAlarmNormal = 0,
    kAlarmBeginDelay = 1,
    kAlarmRaised = 2,
    kAlarmEndDelay = 3,
    kAlarmBlocked = 4,
};

class ThresholdController : public AlarmEngine {
  public:
    // The process-wide engine, created on first use on gSampleIoContext and
    // reading the database; never destroyed (worker threads use it to the end).
    static ThresholdController& Instance();

    // Builds the key patterns, loads the alarm blocks and every model
    // threshold row of the store. The timer runs on `loop`.
    ThresholdController(boost::asio::io_context& loop, std::shared_ptr<ThresholdStore> store);
    // Cancels the timer. The loop must not be running a timer pass of this
    // engine at the time.
    ~ThresholdController() override;
    ThresholdController(const ThresholdController&) = delete;
    ThresholdController& operator=(const ThresholdController&) = delete;

    // Raises and ends go to this controller's AddAlert and RestoreAlert
    // (start-up registers the device manager). Until one is registered, or
    // once it is gone, every attempt fails (returns 0) and is tried again.
    void RegisterController(std::weak_ptr<TRQController> controller);
    // The same through a sink of the caller's own.
    void SetAlertSink(std::shared_ptr<AlertSink> sink);

    // ---- checks ----
    // 1 when the rule list that applies holds a rule whose condition the
    // value meets (a blocked rule included), else 0.
    int CheckThreshold(std::uint32_t data_id, const std::string& model, const std::string& key,
                       const std::string& label, float value, int signal_index) override;
    // 1 only when a device without per-signal state had the raise or end
    // stored at once; 0 otherwise.
    int CheckThresholdBool(std::uint32_t data_id, const std::string& ignored, int level,
                           const std::string& key, const std::string& signal_id,
                           const std::string& signal_name, const std::string& label, int value,
                           unsigned short signal_index) override;
    // One timer pass, then the timer re-armed for 2 seconds later.
    void CheckTimer();
    // One timer pass without touching the timer (what CheckTimer runs).
    void RunTimerPass();
    bool IsAlarmBlocked(std::uint32_t data_id, const std::string& text) const;
    void LoadAlarmBlocks();

    // ---- rule sets ----
    static RuleList ParseRules(const Json::Value& array);
    // Last row of a key wins; rows that do not parse are skipped.
    static std::map<std::string, RuleList> BuildTypeRules(const std::vector<ThresholdRowData>& rows);
    static std::map<std::string, RuleList> BuildTypeRules(
        const std::vector<boost::shared_ptr<device_threshold>>& rows);
    bool LoadDeviceTypeThresholds(const std::string& model);
    // Whether the setting parsed (and its rules could be read).
    bool LoadGlobalDeviceTypeThreshold(const ThresholdRowData& row);
    bool LoadGlobalDeviceTypeThreshold(const boost::shared_ptr<device_threshold>& row);
    int RemoveGlobalDeviceTypeThreshold(const ThresholdRowData& row);
    int RemoveGlobalDeviceTypeThreshold(const boost::shared_ptr<device_threshold>& row);
    int LoadDeviceThreshold(std::uint32_t data_id, const std::string& model, const std::string& setting,
                            const std::string& key_filter) override;
    void SetDeviceThreshold(std::uint32_t data_id, const std::string& key, const std::string& type, int level,
                            const std::string& signal_id, const std::string& msg, float value) override;
    void SetAlarmIdBDelay(std::uint32_t data_id, const std::string& signal_id, float seconds) override;
    void SetAlarmIdEDelay(std::uint32_t data_id, const std::string& signal_id, float seconds) override;

    // Snapshots for inspection (null when absent).
    RuleListPtr DeviceRules(std::uint32_t data_id, const std::string& key) const;
    RuleListPtr ModelRules(const std::string& model, const std::string& key) const;
    bool HoldsModel(const std::string& model) const;
    // Phase of a numeric state key, -1 when never seen.
    int StatePhase(std::uint32_t data_id, const std::string& state_key) const;
    // Phase of a boolean signal, -1 when never seen or the device has no
    // per-signal state.
    int SignalPhase(std::uint32_t data_id, const std::string& signal_id) const;

    // ---- device registry and value lookup ----
    void RegisterDevice(std::uint32_t data_id, std::weak_ptr<VDeviceInterface> device) override;
    void CopyDeviceRegistration(std::uint32_t from, std::uint32_t to);
    // Throws std::out_of_range(data_id + "数据未在线") when no value is found;
    // a live device's own exceptions pass through.
    float GetValue(std::uint32_t data_id, const std::string& key) override;
    // Where the cache is read (default: the process-wide CacheHelper).
    using CacheReader = std::function<bool(const std::string& key, std::string& out)>;
    void SetCacheReader(CacheReader reader);

    // ---- linkage rule sets ----
    // Builds the device's linkage rule set afresh from the database and
    // replaces the one registered before (device start; RPC after its rows
    // changed). Never throws for bad row content.
    void LoadDynamicConfig(std::uint32_t data_id) override { linkage_.LoadDynamicConfig(data_id); }
    // One check of the device's linkage rule set: its JSON text, "" without
    // a device row, "没有配置规则" when none is registered.
    std::string RunDynamicConfig(std::uint32_t data_id) override { return linkage_.RunDynamicConfig(data_id); }
    // Where linkage actions send their device commands (the device manager).
    void RegisterDeviceControl(std::weak_ptr<TRQDeviceIoControl> control) {
        linkage_.SetDeviceControl(std::move(control));
    }
    // Linkage command sends run one at a time, in order, on this loop (the
    // work loop): a send waits for its device's line and its answer, which
    // a check on the device core's loop must not.
    void SetLinkageCommandLoop(boost::asio::io_context& loop);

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
    std::string CanonicalKey(const std::string& key);
    // The list of the exact key, else of the canonical key (computed on
    // demand into `canonical`).
    RuleListPtr FindKeyList(const KeyRules& rules, const std::string& key, std::string& canonical,
                            bool& have_canonical);
    RuleListPtr FindDeviceList(std::uint32_t data_id, const std::string& key, std::string& canonical,
                               bool& have_canonical);
    RuleListPtr FindModelList(const std::string& model, const std::string& key, std::string& canonical,
                              bool& have_canonical);
    RuleListPtr CloneLongFormList(std::uint32_t data_id, const std::string& key);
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

    void StoreModelList(const std::string& model, const std::string& key, RuleList rules);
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

    boost::asio::io_context& loop_;
    std::shared_ptr<ThresholdStore> store_;
    std::unique_ptr<Timer> timer_;
    std::mutex pass_mutex_;  // one timer pass at a time

    std::mutex sink_mutex_;
    std::shared_ptr<AlertSink> sink_;  // guarded by sink_mutex_

    // Canonical keys of the five key patterns, remembered per key.
    mutable std::shared_mutex canonical_mutex_;
    std::map<std::string, std::string, std::less<>> canonical_;  // guarded by canonical_mutex_

    // Lock order: key_state_mutex_ and device/model rule locks are never held
    // together with a device's state mutex or the per-signal lock, except
    // key_state_mutex_ -> a device's state mutex (reset), device or model rule
    // lock -> nothing.
    mutable std::shared_mutex key_state_mutex_;
    std::map<std::uint32_t, std::shared_ptr<AlertMapState>> key_states_;  // guarded by key_state_mutex_

    mutable std::mutex signal_state_mutex_;
    std::map<std::uint32_t, std::unique_ptr<AlarmIdState>> signal_states_;  // guarded by signal_state_mutex_

    mutable std::shared_mutex device_rule_mutex_;
    std::map<std::uint32_t, KeyRules> device_rules_;  // guarded by device_rule_mutex_

    mutable std::shared_mutex model_rule_mutex_;
    std::map<std::string, KeyRules> model_rules_;  // guarded by model_rule_mutex_

    mutable std::mutex block_mutex_;
    std::map<std::uint32_t, std::string> blocks_;  // guarded by block_mutex_

    std::mutex retry_mutex_;
    std::map<std::string, BoolRetry> bool_retries_;  // guarded by retry_mutex_
    std::uint64_t retry_serial_ = 0;                 // guarded by retry_mutex_

    mutable std::mutex registry_mutex_;
    std::map<std::uint32_t, std::weak_ptr<VDeviceInterface>> devices_;  // guarded by registry_mutex_
    std::mutex cache_reader_mutex_;
    CacheReader cache_reader_;  // guarded by cache_reader_mutex_

    std::shared_ptr<int> alive_;  // timer handlers hold it weakly

    // Guards itself. Last member, so it is destroyed first, while the tables
    // GetValue reads still exist.
    LinkageRegistry linkage_{
        [this](std::uint32_t data_id, const std::string& key) { return GetValue(data_id, key); }};
};
