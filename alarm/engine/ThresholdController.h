// ThresholdController: the alarm engine, the device core's AlarmEngine. It
// is the front of four objects and forwards to them: the rule tables
// (ThresholdRuleTables: device and model rules, key forms, alarm blocks), the
// alarm states (AlarmStateMachine: each rule's and boolean signal's phase,
// the 2-second timer pass, the raises and ends through the AlertSink), the
// live devices for value lookup (DeviceValueRegistry) and the linkage rule
// sets (EngineLinkage).
//
// Threads: checks run on any thread (poll strand, sample and work loops,
// device threads); the timer pass on the sample loop; rule changes on RPC
// threads and the device-building thread. Each object guards its own tables;
// no lock is held while an alarm is raised or ended, or while the database
// is read.
#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "alarm/engine/AlarmStateMachine.h"
#include "db/AlertSink.h"
#include "alarm/engine/DeviceValueRegistry.h"
#include "alarm/engine/EngineLinkage.h"
#include "alarm/engine/ThresholdRule.h"
#include "alarm/engine/ThresholdRuleTables.h"
#include "alarm/engine/ThresholdStore.h"
#include "core/AlarmEngine.h"

namespace boost::asio {
class io_context;
}
class DatabaseHelper;
class VDeviceInterface;
struct device_threshold;

class ThresholdController : public AlarmEngine {
  public:
    // Builds the key patterns, loads the alarm blocks and every model
    // threshold row of the store. The timer runs on `loop`. The linkage rule
    // sets read their rows from linkage_db and store their alarms there;
    // null: no device has linkage rules. settings: the options it reads,
    // handed on to the alarm states and the linkage rule sets.
    ThresholdController(boost::asio::io_context& loop, std::shared_ptr<ThresholdStore> store,
                        DatabaseHelper* linkage_db = nullptr, AlarmEngineSettings settings = {});
    // Cancels the timer. The loop must not be running a timer pass of this
    // engine at the time.
    ~ThresholdController() override = default;
    ThresholdController(const ThresholdController&) = delete;
    ThresholdController& operator=(const ThresholdController&) = delete;

    // Where raises and ends go: the database's sink, handed in by start-up.
    // Until one is set every attempt fails (returns 0) and is tried again.
    void SetAlertSink(std::shared_ptr<AlertSink> sink);
    // Alarms of data_id go to the sink under stored_id.
    void SetStoredId(std::uint32_t data_id, std::uint32_t stored_id) override;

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
    // Where the cache is read for a device that is not live; none: no
    // value is found there.
    using CacheReader = DeviceValueRegistry::CacheReader;
    void SetCacheReader(CacheReader reader);

    // ---- linkage rule sets ----
    // Builds the device's linkage rule set afresh from the database and
    // replaces the one registered before (device start; RPC after its rows
    // changed). Never throws for bad row content.
    void LoadDynamicConfig(std::uint32_t data_id) override { linkage_.LoadDynamicConfig(data_id); }
    // One check of the device's linkage rule set: its JSON text, "" without
    // a device row, "没有配置规则" when none is registered.
    std::string RunDynamicConfig(std::uint32_t data_id) override {
        return linkage_.RunDynamicConfig(data_id);
    }
    // Where linkage actions send their device commands (the device manager).
    void RegisterDeviceControl(std::weak_ptr<TRQDeviceIoControl> control) {
        linkage_.SetDeviceControl(std::move(control));
    }
    // Linkage command sends run one at a time, in order, on this loop (the
    // work loop): a send waits for its device's line and its answer, which
    // a check on the device core's loop must not.
    void SetLinkageCommandLoop(boost::asio::io_context& loop);

  private:
    ThresholdRuleTables rules_;
    DeviceValueRegistry values_;
    // Destroyed before values_, whose lookup it uses.
    EngineLinkage linkage_;
    // Last member, so its timer is cancelled first.
    AlarmStateMachine states_;
};
