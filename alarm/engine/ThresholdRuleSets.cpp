// Filling and changing the device and model rule tables.
#include <json/json.h>


#include "alarm/engine/ThresholdController.h"
#include "alarm/engine/ThresholdStates.h"
#include "base/Options.h"
#include "base/PrintLine.h"

RuleList ThresholdController::ParseRules(const Json::Value& array) {
    return trq::alarm::ParseRules(array);
}

// Lists are keyed by var_name alone and dev_type appears just in the log line, so the rows passed
// in should belong to one model; rows of two models would overwrite each other's keys.
std::map<std::string, RuleList> ThresholdController::BuildTypeRules(
    const std::vector<ThresholdRowData>& rows) {
    std::map<std::string, RuleList> lists;
    for (const ThresholdRowData& row : rows) {
        Json::Value root;
        if (!trq::alarm::ParseJsonText(row.setting, root)) continue;
        RuleList rules;
        try {
            // One unreadable rule throws out of the whole list, so its row is dropped entirely and
            // no half-read list is stored.
            rules = ParseRules(root);
        } catch (const Json::Exception& e) {
            trq::PrintLine("BuildTypeRules ", row.dev_type, " var_name:", row.var_name,
                           " unreadable rule: ", e.what());
            continue;
        }
        // An empty list does not replace an earlier one: rows "temp" with one rule and then "temp"
        // with [] leave the one rule.
        if (!rules.empty()) lists[row.var_name] = std::move(rules);
    }
    return lists;
}

// Checks under the shared lock, reads the store unlocked, then inserts under the exclusive lock.
// Two threads may both read the same model; the first to insert decides.
bool ThresholdController::LoadDeviceTypeThresholds(const std::string& model) {
    {
        std::shared_lock<std::shared_mutex> lock(model_rule_mutex_);
        if (model_rules_.count(model)) return true;
    }
    // The database is read without the lock; a model loaded meanwhile wins.
    std::vector<ThresholdRowData> rows;
    if (store_) rows = store_->DeviceThresholds(model);
    // Nothing is recorded for a model without rows, so the next call asks the store again.
    if (rows.empty()) return false;
    std::map<std::string, RuleList> lists = BuildTypeRules(rows);
    std::unique_lock<std::shared_mutex> lock(model_rule_mutex_);
    // The entry is made even when no row held a rule, which marks the model as loaded and spares
    // later reads.
    auto [entry, inserted] = model_rules_.try_emplace(model);
    if (inserted) {
        for (auto& [key, rules] : lists)
            entry->second[key] = std::make_shared<const RuleList>(std::move(rules));
    }
    return true;
}

// The list is built before the lock is taken, which keeps the exclusive section short. A check
// still using the old list keeps it alive through its own pointer.
void ThresholdController::StoreModelList(const std::string& model, const std::string& key, RuleList rules) {
    auto list = std::make_shared<const RuleList>(std::move(rules));
    std::unique_lock<std::shared_mutex> lock(model_rule_mutex_);
    model_rules_[model][key] = std::move(list);
}

bool ThresholdController::LoadGlobalDeviceTypeThreshold(const ThresholdRowData& row) {
    if (log_threshold) {
        trq::PrintLine("LoadGlobalDeviceTypeThreshold 1 ", row.dev_type, " var_name:", row.var_name,
                       " setting:", row.setting);
    }
    Json::Value root;
    if (!trq::alarm::ParseJsonText(row.setting, root)) return false;
    RuleList rules;
    try {
        rules = ParseRules(root);
    } catch (const Json::Exception& e) {
        trq::PrintLine("LoadGlobalDeviceTypeThreshold ", row.dev_type, " var_name:", row.var_name,
                       " unreadable rule: ", e.what());
        return false;
    }
    // A setting that parses to no rules counts as success but leaves the list stored before in
    // place.
    if (!rules.empty()) StoreModelList(row.dev_type, row.var_name, std::move(rules));
    return true;
}

int ThresholdController::RemoveGlobalDeviceTypeThreshold(const ThresholdRowData& row) {
    std::unique_lock<std::shared_mutex> lock(model_rule_mutex_);
    auto entry = model_rules_.find(row.dev_type);
    // The model's entry stays even when its last key goes, so HoldsModel remains true and
    // LoadDeviceTypeThresholds does not read the removed rows back.
    if (entry != model_rules_.end()) entry->second.erase(row.var_name);
    return 1;
}

// Merges the setting into the device's table: names with at least one readable rule replace their
// list, other keys keep what they had. A non-empty key_filter limits this to one name. Each path
// returns 1.
int ThresholdController::LoadDeviceThreshold(std::uint32_t data_id, const std::string& model,
                                             const std::string& setting, const std::string& key_filter) {
    std::shared_ptr<AlertMapState> states = KeyStatesOf(data_id);
    if (key_filter.empty()) {
        // A full reload starts every numeric rule of the device afresh; calls
        // in flight see the new generation and leave the new state alone.
        std::lock_guard<std::mutex> lock(states->mutex);
        states->Reset();
    }
    // Model rules are fetched before the setting is parsed, so they are available even when the
    // device's own setting is unusable.
    LoadDeviceTypeThresholds(model);
    LoadDeviceTypeThresholds("smart_device");

    Json::Value root;
    if (!trq::alarm::ParseJsonText(setting, root)) {
        trq::PrintLine("LoadDeviceThreshold data_id:", data_id, " threshold setting is not JSON");
        return 1;
    }
    std::map<std::string, RuleList> lists;
    if (root.isArray()) {
        trq::PrintLine("LoadDeviceThreshold data_id:", data_id, " threshold setting is not an object");
    } else if (root.isObject()) {
        for (const std::string& name : root.getMemberNames()) {
            if (!key_filter.empty() && name != key_filter) continue;
            // Caught per name, so an unreadable rule costs its own key's list and the other names
            // still load.
            try {
                RuleList rules = ParseRules(root[name]);
                if (!rules.empty()) lists[name] = std::move(rules);
            } catch (const Json::Exception& e) {
                trq::PrintLine("LoadDeviceThreshold data_id:", data_id, " key:", name,
                               " unreadable rule: ", e.what());
            }
        }
    }
    // Taken after all parsing, so checks wait just for the swap of the lists.
    std::unique_lock<std::shared_mutex> lock(device_rule_mutex_);
    KeyRules& device = device_rules_[data_id];
    for (auto& [key, rules] : lists) device[key] = std::make_shared<const RuleList>(std::move(rules));
    return 1;
}

// Replaces or adds one rule by copying the key's list, changing the copy and storing it. The
// exclusive lock spans copy and store, so two calls for the same key cannot lose each other's
// rule.
void ThresholdController::SetDeviceThreshold(std::uint32_t data_id, const std::string& key,
                                             const std::string& type, int level, const std::string& signal_id,
                                             const std::string& msg, float value) {
    {
        std::unique_lock<std::shared_mutex> lock(device_rule_mutex_);
        RuleListPtr& slot = device_rules_[data_id][key];
        auto rules = slot ? std::make_shared<RuleList>(*slot) : std::make_shared<RuleList>();
        for (auto it = rules->begin(); it != rules->end(); ++it) {
            // A rule is the same one when signal id, type and level agree: setting "upper" level 2
            // from 50 to 60 replaces it, while level 3 is added beside it.
            if (it->signal_id == signal_id && it->type == type && it->level == level) {
                rules->erase(it);
                break;
            }
        }
        ThresholdRule rule;
        rule.key = type + "_" + std::to_string(level);
        rule.type = type;
        rule.level = level;
        rule.value = value;
        rule.msg = msg;
        rule.signal_id = signal_id;
        // No begin delay, where a parsed rule without "timeout" gets 30 seconds.
        rule.timeout = 0;
        rules->push_back(std::move(rule));
        // From here the list is shared as const; readers that fetched the former one go on with it
        // unchanged.
        slot = std::move(rules);
    }
    trq::PrintLine("ThresholdController::SetDeviceThreshold", data_id, "keyId:", key, "type:", type, "signal_id",
                   signal_id);
}

// Null means that either the device or this exact key has no entry. The pointer returned shares
// ownership, so the list may be used after the lock is gone.
RuleListPtr ThresholdController::DeviceRules(std::uint32_t data_id, const std::string& key) const {
    std::shared_lock<std::shared_mutex> lock(device_rule_mutex_);
    auto device = device_rules_.find(data_id);
    if (device == device_rules_.end()) return nullptr;
    auto it = device->second.find(key);
    return it == device->second.end() ? nullptr : it->second;
}

// Uses find rather than operator[], so asking for an unknown model does not create an entry that
// would mark it as loaded.
RuleListPtr ThresholdController::ModelRules(const std::string& model, const std::string& key) const {
    std::shared_lock<std::shared_mutex> lock(model_rule_mutex_);
    auto entry = model_rules_.find(model);
    if (entry == model_rules_.end()) return nullptr;
    auto it = entry->second.find(key);
    return it == entry->second.end() ? nullptr : it->second;
}

// Tests for the entry, not for rules in it.
bool ThresholdController::HoldsModel(const std::string& model) const {
    std::shared_lock<std::shared_mutex> lock(model_rule_mutex_);
    return model_rules_.count(model) != 0;
}
