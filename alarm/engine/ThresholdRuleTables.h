// ThresholdRuleTables: the rules the alarm engine checks against. It holds
// the per-device and per-model rule lists, the canonical forms of the keys
// that share one list, and the alarm blocks, and fills them from the store
// (model threshold rows and block rows) and from device settings.
//
// Threads: lookups run on any checking thread; changes on RPC threads and the
// device-building thread. Each table has its own lock; the canonical memo's
// lock may be taken under a rule table's lock, no other two are held
// together, and the store is read with none held.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "alarm/engine/ThresholdRule.h"
#include "alarm/engine/ThresholdStore.h"

class ThresholdRuleTables {
  public:
    // Builds the key patterns, loads the alarm blocks and every model
    // threshold row of the store (null: no rows, no blocks).
    explicit ThresholdRuleTables(std::shared_ptr<ThresholdStore> store);
    ThresholdRuleTables(const ThresholdRuleTables&) = delete;
    ThresholdRuleTables& operator=(const ThresholdRuleTables&) = delete;

    static RuleList ParseRules(const Json::Value& array);
    // Last row of a key wins; rows that do not parse are skipped.
    static std::map<std::string, RuleList> BuildTypeRules(const std::vector<ThresholdRowData>& rows);

    // ---- model rules ----
    // Whether the model's rows are held (read from the store once it has some).
    bool LoadDeviceTypeThresholds(const std::string& model);
    // Whether the setting parsed (and its rules could be read).
    bool LoadGlobalDeviceTypeThreshold(const ThresholdRowData& row);
    int RemoveGlobalDeviceTypeThreshold(const ThresholdRowData& row);

    // ---- device rules ----
    // Loads the device's model and "smart_device" rows, then the lists of the
    // setting's keys (only key_filter's when it is not empty). Always 1.
    int LoadDeviceThreshold(std::uint32_t data_id, const std::string& model, const std::string& setting,
                            const std::string& key_filter);
    void SetDeviceThreshold(std::uint32_t data_id, const std::string& key, const std::string& type, int level,
                            const std::string& signal_id, const std::string& msg, float value);

    // ---- blocks ----
    bool IsAlarmBlocked(std::uint32_t data_id, const std::string& text) const;
    void LoadAlarmBlocks();

    // ---- lookup for a check ----
    // The key's own list, else the list of its canonical form. The canonical
    // form is worked out at most once per check and kept in `canonical`.
    RuleListPtr FindDeviceList(std::uint32_t data_id, const std::string& key, std::string& canonical,
                               bool& have_canonical);
    RuleListPtr FindModelList(const std::string& model, const std::string& key, std::string& canonical,
                              bool& have_canonical);
    // A 12-character key with index 2 or more gets a copy of the device's
    // list of index 001, its signal ids moved to the key's index; null when
    // there is none to copy.
    RuleListPtr CloneLongFormList(std::uint32_t data_id, const std::string& key);
    // The key's canonical form (the key itself when no pattern matches).
    std::string CanonicalKey(const std::string& key);

    // Snapshots for inspection (null when absent).
    RuleListPtr DeviceRules(std::uint32_t data_id, const std::string& key) const;
    RuleListPtr ModelRules(const std::string& model, const std::string& key) const;
    bool HoldsModel(const std::string& model) const;

  private:
    RuleListPtr FindKeyList(const KeyRules& rules, const std::string& key, std::string& canonical,
                            bool& have_canonical);
    void StoreModelList(const std::string& model, const std::string& key, RuleList rules);

    const std::shared_ptr<ThresholdStore> store_;

    // Canonical keys of the five key patterns, remembered per key.
    mutable std::shared_mutex canonical_mutex_;
    std::map<std::string, std::string, std::less<>> canonical_;  // guarded by canonical_mutex_

    mutable std::shared_mutex device_rule_mutex_;
    std::map<std::uint32_t, KeyRules> device_rules_;  // guarded by device_rule_mutex_

    mutable std::shared_mutex model_rule_mutex_;
    std::map<std::string, KeyRules> model_rules_;  // guarded by model_rule_mutex_

    mutable std::mutex block_mutex_;
    std::map<std::uint32_t, std::string> blocks_;  // guarded by block_mutex_
};
