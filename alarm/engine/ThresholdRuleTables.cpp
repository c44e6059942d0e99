/*
 * Keeps the threshold rules of devices and models and the alarm blocks in memory, and finds the
 * rule list for a signal key. The constructor fills blocks and models from the store; later loads
 * and single changes swap in whole new lists, so a reader keeps a consistent one after the lock is
 * released. A lookup tries the exact key, then its canonical form, which is worked out by pattern
 * once and remembered. Device and model lookups hold their table's lock while CanonicalKey takes
 * canonical_mutex_, so code holding canonical_mutex_ must not take a table lock.
 */
#include "alarm/engine/ThresholdRuleTables.h"

#include <json/json.h>

#include <boost/regex.hpp>
#include <cstdlib>
#include <utility>

#include "alarm/engine/AlarmText.h"
#include "base/LogTopics.h"
#include "base/PrintLine.h"

namespace {

// The key patterns, in ascending order of their text; compiled once.
const std::vector<std::pair<boost::regex, std::string>>& KeyPatterns() {
    // The first pattern found wins, so the order matters: "battery_3_value_2" contains "value_2"
    // as well, but becomes "battery_value".
    static const std::vector<std::pair<boost::regex, std::string>> patterns = {
        {boost::regex("battery_(\\d+)_resist"), "battery_resist"},
        {boost::regex("battery_(\\d+)_temperature"), "battery_temperature"},
        {boost::regex("battery_(\\d+)_value"), "battery_value"},
        {boost::regex("humid_(\\d+)"), "value"},
        {boost::regex("value_(\\d+)"), "value"},
    };
    return patterns;
}

// Bounds the memory that remembered keys can take. Once it is reached, a new key is still
// converted, but by a fresh search on each call.
constexpr std::size_t kCanonicalMemoLimit = 100000;

// The rules of one model row; false when its setting is not JSON or a rule
// cannot be read (then one line, `who` first).
bool ReadRowRules(const ThresholdRowData& row, const char* who, RuleList& rules) {
    // The caller's list is assigned after a complete parse, so on false it is as it was passed in.
    // Text that is not JSON is refused without a printed line.
    Json::Value root;
    if (!trq::alarm::ParseJsonText(row.setting, root)) return false;
    try {
        rules = trq::alarm::ParseRules(root);
    } catch (const Json::Exception& e) {
        trq::PrintLine(who, row.dev_type, " var_name:", row.var_name, " unreadable rule: ", e.what());
        return false;
    }
    return true;
}

}  // namespace

ThresholdRuleTables::ThresholdRuleTables(std::shared_ptr<ThresholdStore> store) : store_(std::move(store)) {
    // Compiles the patterns now, so that the first lookup does not pay for it.
    KeyPatterns();
    LoadAlarmBlocks();
    if (store_) {
        // Rows are stored one by one, so among rows with the same model and key the last one that
        // yields rules stays.
        for (const ThresholdRowData& row : store_->AllDeviceThresholds()) LoadGlobalDeviceTypeThreshold(row);
    }
}

RuleList ThresholdRuleTables::ParseRules(const Json::Value& array) {
    return trq::alarm::ParseRules(array);
}

// Collects by var_name without looking at the model, so pass the rows of one model. A row that
// yields no rules leaves the list of an earlier row with the same key standing.
std::map<std::string, RuleList> ThresholdRuleTables::BuildTypeRules(
    const std::vector<ThresholdRowData>& rows) {
    std::map<std::string, RuleList> lists;
    for (const ThresholdRowData& row : rows) {
        RuleList rules;
        if (!ReadRowRules(row, "BuildTypeRules ", rules)) continue;
        if (!rules.empty()) lists[row.var_name] = std::move(rules);
    }
    return lists;
}

// Returns whether the model is held afterwards. Rows are parsed outside the lock too, so a slow
// store or a long setting does not hold up checks.
bool ThresholdRuleTables::LoadDeviceTypeThresholds(const std::string& model) {
    {
        std::shared_lock<std::shared_mutex> lock(model_rule_mutex_);
        if (model_rules_.count(model)) return true;
    }
    // The database is read without the lock; a model loaded meanwhile wins.
    std::vector<ThresholdRowData> rows;
    if (store_) rows = store_->DeviceThresholds(model);
    // A model without rows leaves no mark, and a later call reads the store again.
    if (rows.empty()) return false;
    std::map<std::string, RuleList> lists = BuildTypeRules(rows);
    std::unique_lock<std::shared_mutex> lock(model_rule_mutex_);
    // Inserts an entry even if lists is empty, so a model whose rows hold no usable rule is not
    // read again.
    auto [entry, inserted] = model_rules_.try_emplace(model);
    // If another thread stored the model meanwhile, perhaps with newer single changes, its lists
    // are left alone.
    if (inserted) {
        for (auto& [key, rules] : lists)
            entry->second[key] = std::make_shared<const RuleList>(std::move(rules));
    }
    return true;
}

// Creates the model's entry when needed. After that LoadDeviceTypeThresholds regards the model as
// loaded, even if this is the one key it holds.
void ThresholdRuleTables::StoreModelList(const std::string& model, const std::string& key, RuleList rules) {
    auto list = std::make_shared<const RuleList>(std::move(rules));
    std::unique_lock<std::shared_mutex> lock(model_rule_mutex_);
    model_rules_[model][key] = std::move(list);
}

bool ThresholdRuleTables::LoadGlobalDeviceTypeThreshold(const ThresholdRowData& row) {
    if (trq::LogOn(trq::LogTopic::kThreshold)) {
        trq::PrintLine("LoadGlobalDeviceTypeThreshold 1 ", row.dev_type, " var_name:", row.var_name,
                       " setting:", row.setting);
    }
    RuleList rules;
    if (!ReadRowRules(row, "LoadGlobalDeviceTypeThreshold ", rules)) return false;
    // An empty rule array is accepted without clearing anything; taking a list away is the job of
    // RemoveGlobalDeviceTypeThreshold.
    if (!rules.empty()) StoreModelList(row.dev_type, row.var_name, std::move(rules));
    return true;
}

int ThresholdRuleTables::RemoveGlobalDeviceTypeThreshold(const ThresholdRowData& row) {
    std::unique_lock<std::shared_mutex> lock(model_rule_mutex_);
    auto entry = model_rules_.find(row.dev_type);
    // Erases the key but keeps the model, so the next LoadDeviceTypeThresholds does not bring the
    // rows back from the store. An unknown model or key is no error.
    if (entry != model_rules_.end()) entry->second.erase(row.var_name);
    return 1;
}

// Loads the model lists first, then parses the setting and merges its lists into the device's
// table. Names missing from the setting, or without a readable rule, keep the list they had. The
// result is 1 whatever happens; problems show in the printed lines.
int ThresholdRuleTables::LoadDeviceThreshold(std::uint32_t data_id, const std::string& model,
                                             const std::string& setting, const std::string& key_filter) {
    LoadDeviceTypeThresholds(model);
    LoadDeviceTypeThresholds("smart_device");

    Json::Value root;
    if (!trq::alarm::ParseJsonText(setting, root)) {
        trq::PrintLine("LoadDeviceThreshold data_id:", data_id, " threshold setting is not JSON");
        return 1;
    }
    std::map<std::string, RuleList> lists;
    // An array has no key names to file rules under, so it yields no lists; a device entry is
    // still made below.
    if (root.isArray()) {
        trq::PrintLine("LoadDeviceThreshold data_id:", data_id, " threshold setting is not an object");
    } else if (root.isObject()) {
        for (const std::string& name : root.getMemberNames()) {
            if (!key_filter.empty() && name != key_filter) continue;
            try {
                // One list per name, each in its own try, so a bad rule under one name does not
                // stop the others.
                RuleList rules = ParseRules(root[name]);
                if (!rules.empty()) lists[name] = std::move(rules);
            } catch (const Json::Exception& e) {
                trq::PrintLine("LoadDeviceThreshold data_id:", data_id, " key:", name,
                               " unreadable rule: ", e.what());
            }
        }
    }
    // Parsing is finished by now, so the lock covers just the storing, and a check sees either the
    // state before or all the new lists.
    std::unique_lock<std::shared_mutex> lock(device_rule_mutex_);
    KeyRules& device = device_rules_[data_id];
    for (auto& [key, rules] : lists) device[key] = std::make_shared<const RuleList>(std::move(rules));
    return 1;
}

// Copies the key's list, replaces the matching rule and stores the copy, since running checks may
// be reading the old one. A missing device or key is created.
void ThresholdRuleTables::SetDeviceThreshold(std::uint32_t data_id, const std::string& key,
                                             const std::string& type, int level, const std::string& signal_id,
                                             const std::string& msg, float value) {
    {
        std::unique_lock<std::shared_mutex> lock(device_rule_mutex_);
        RuleListPtr& slot = device_rules_[data_id][key];
        auto rules = slot ? std::make_shared<RuleList>(*slot) : std::make_shared<RuleList>();
        for (auto it = rules->begin(); it != rules->end(); ++it) {
            // Signal id, type and level together identify a rule; its threshold and message may
            // differ. The new rule goes to the end, so a replaced rule loses its former place in
            // the list.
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
        // Begins without delay; the default of 30 seconds is for parsed rules that give no
        // timeout.
        rule.timeout = 0;
        rules->push_back(std::move(rule));
        slot = std::move(rules);
    }
    trq::PrintLine("ThresholdController::SetDeviceThreshold", data_id, "keyId:", key, "type:", type,
                   "signal_id", signal_id);
}

// A device without a block row is not blocked; otherwise its stored text decides whether this
// alarm text matches.
bool ThresholdRuleTables::IsAlarmBlocked(std::uint32_t data_id, const std::string& text) const {
    std::lock_guard<std::mutex> lock(block_mutex_);
    auto it = blocks_.find(data_id);
    return it != blocks_.end() && trq::alarm::BlockEntryMatches(it->second, text);
}

void ThresholdRuleTables::LoadAlarmBlocks() {
    if (!store_) return;
    // Read before the lock, so IsAlarmBlocked does not wait for the store.
    std::vector<AlarmBlockRowData> rows = store_->AlarmBlocks();
    std::lock_guard<std::mutex> lock(block_mutex_);
    // On a repeated load, devices new to the table are added, while one already present keeps its
    // text.
    for (const AlarmBlockRowData& row : rows) blocks_.emplace(row.data_id, row.var_name);  // first row wins
}

// Maps numbered keys to the shared form that rules may be stored under: "battery_12_value" gives
// "battery_value", "humid_3" gives "value", and a key that fits no pattern gives itself. Results
// are remembered, so most calls need just the shared lock.
std::string ThresholdRuleTables::CanonicalKey(const std::string& key) {
    {
        std::shared_lock<std::shared_mutex> lock(canonical_mutex_);
        auto it = canonical_.find(key);
        if (it != canonical_.end()) return it->second;
    }
    // Searches run one at a time: they are rare (once per key) and the
    // regex library's scratch memory is then handed between threads in order.
    std::unique_lock<std::shared_mutex> lock(canonical_mutex_);
    // Looked up again because another thread may have added the key between the release of the
    // shared lock and this one.
    auto it = canonical_.find(key);
    if (it != canonical_.end()) return it->second;
    std::string canonical = key;
    for (const auto& [pattern, replacement] : KeyPatterns()) {
        // A search, not a full match, and the whole key is replaced: "room_value_7" becomes
        // "value", without its prefix.
        if (boost::regex_search(key, pattern)) {
            canonical = replacement;
            break;
        }
    }
    if (canonical_.size() < kCanonicalMemoLimit) canonical_.emplace(key, canonical);
    return canonical;
}

// An exact entry beats the canonical one, so a list for "battery_3_value" overrides
// "battery_value" for that key. canonical and have_canonical belong to the caller: passing the
// same pair to the next lookup of the same key avoids converting it twice.
RuleListPtr ThresholdRuleTables::FindKeyList(const KeyRules& rules, const std::string& key,
                                             std::string& canonical, bool& have_canonical) {
    auto exact = rules.find(key);
    if (exact != rules.end()) return exact->second;
    if (!have_canonical) {
        canonical = CanonicalKey(key);
        have_canonical = true;
    }
    // An empty key matches no pattern and stays empty, so there is no second form to try.
    if (canonical.empty()) return nullptr;
    auto by_canonical = rules.find(canonical);
    return by_canonical == rules.end() ? nullptr : by_canonical->second;
}

// Null for an unknown device leaves the canonical form uncomputed; a model lookup that follows
// then works it out if it needs to.
RuleListPtr ThresholdRuleTables::FindDeviceList(std::uint32_t data_id, const std::string& key,
                                                std::string& canonical, bool& have_canonical) {
    std::shared_lock<std::shared_mutex> lock(device_rule_mutex_);
    auto device = device_rules_.find(data_id);
    if (device == device_rules_.end()) return nullptr;
    return FindKeyList(device->second, key, canonical, have_canonical);
}

// Expects the model's rows to be loaded already: an unknown model gives null, without asking the
// store.
RuleListPtr ThresholdRuleTables::FindModelList(const std::string& model, const std::string& key,
                                               std::string& canonical, bool& have_canonical) {
    std::shared_lock<std::shared_mutex> lock(model_rule_mutex_);
    auto entry = model_rules_.find(model);
    if (entry == model_rules_.end()) return nullptr;
    return FindKeyList(entry->second, key, canonical, have_canonical);
}

// Derives the list of a numbered key from that of its "001" sibling. For "123456789003" the suffix
// is "003" and the source "123456789001"; a signal id "987654321001" becomes "987654321003" in the
// copy. The key must have at least 9 characters, or substr throws std::out_of_range.
RuleListPtr ThresholdRuleTables::CloneLongFormList(std::uint32_t data_id, const std::string& key) {
    const std::string suffix = key.substr(9, 3);
    // "001" would be its own source, and a suffix that is not a number reads as 0, so both give
    // null.
    if (std::atoi(suffix.c_str()) < 2) return nullptr;
    // Exclusive from the start, because the copy is stored in the same table that the source is
    // read from.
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
    // Stored under the full key, so the next lookup finds it directly. It is a list of its own: a
    // later change to the "001" list does not reach it.
    device->second[key] = copies;
    return copies;
}

// Unlike FindDeviceList, looks under the exact key alone, so null does not mean that a check would
// find no rules.
RuleListPtr ThresholdRuleTables::DeviceRules(std::uint32_t data_id, const std::string& key) const {
    std::shared_lock<std::shared_mutex> lock(device_rule_mutex_);
    auto device = device_rules_.find(data_id);
    if (device == device_rules_.end()) return nullptr;
    auto it = device->second.find(key);
    return it == device->second.end() ? nullptr : it->second;
}

// Exact key as well; a model list stored under a canonical key has to be asked for by that form.
RuleListPtr ThresholdRuleTables::ModelRules(const std::string& model, const std::string& key) const {
    std::shared_lock<std::shared_mutex> lock(model_rule_mutex_);
    auto entry = model_rules_.find(model);
    if (entry == model_rules_.end()) return nullptr;
    auto it = entry->second.find(key);
    return it == entry->second.end() ? nullptr : it->second;
}

// True as soon as an entry exists, with or without lists, which is the same test that
// LoadDeviceTypeThresholds uses to skip the store.
bool ThresholdRuleTables::HoldsModel(const std::string& model) const {
    std::shared_lock<std::shared_mutex> lock(model_rule_mutex_);
    return model_rules_.count(model) != 0;
}
