// The forwarding of the alarm engine's functions to the objects that hold
// their tables.
#include "alarm/engine/ThresholdController.h"

#include <boost/asio/io_context.hpp>

// Members are built in their declaration order: rules_, values_, linkage_, states_. The lambda
// therefore finds values_ already built when linkage_ makes a lookup, and states_ is handed a
// filled rules_. The lambda holds this, so the engine must stay at its address, which the deleted
// copy operations ensure.
ThresholdController::ThresholdController(boost::asio::io_context& loop, std::shared_ptr<ThresholdStore> store,
                                         DatabaseHelper* linkage_db, AlarmEngineSettings settings)
    : rules_(std::move(store)),
      linkage_(
          [this](std::uint32_t data_id, const std::string& key) { return values_.GetValue(data_id, key); },
          linkage_db, settings.b_mode),
      states_(loop, rules_, settings) {}

void ThresholdController::SetAlertSink(std::shared_ptr<AlertSink> sink) {
    states_.SetAlertSink(std::move(sink));
}

void ThresholdController::SetStoredId(std::uint32_t data_id, std::uint32_t stored_id) {
    states_.SetStoredId(data_id, stored_id);
}

int ThresholdController::CheckThreshold(std::uint32_t data_id, const std::string& model,
                                        const std::string& key, const std::string& label, float value,
                                        int signal_index) {
    return states_.CheckThreshold(data_id, model, key, label, value, signal_index);
}

// The unnamed string is part of the AlarmEngine signature and goes no further; the remaining
// arguments reach the alarm states unchanged.
int ThresholdController::CheckThresholdBool(std::uint32_t data_id, const std::string& /*ignored*/, int level,
                                            const std::string& key, const std::string& signal_id,
                                            const std::string& signal_name, const std::string& label,
                                            int value, unsigned short signal_index) {
    return states_.CheckThresholdBool(data_id, level, key, signal_id, signal_name, label, value,
                                      signal_index);
}

void ThresholdController::CheckTimer() {
    states_.CheckTimer();
}

void ThresholdController::RunTimerPass() {
    states_.RunTimerPass();
}

// Answers from the block table that LoadAlarmBlocks filled, so a row added to the store later has
// no effect here before the next load.
bool ThresholdController::IsAlarmBlocked(std::uint32_t data_id, const std::string& text) const {
    return rules_.IsAlarmBlocked(data_id, text);
}

void ThresholdController::LoadAlarmBlocks() {
    rules_.LoadAlarmBlocks();
}

RuleList ThresholdController::ParseRules(const Json::Value& array) {
    return ThresholdRuleTables::ParseRules(array);
}

std::map<std::string, RuleList> ThresholdController::BuildTypeRules(
    const std::vector<ThresholdRowData>& rows) {
    return ThresholdRuleTables::BuildTypeRules(rows);
}

// True at once when the model is already held; otherwise its rows are read from the store, and
// false means that there were none.
bool ThresholdController::LoadDeviceTypeThresholds(const std::string& model) {
    return rules_.LoadDeviceTypeThresholds(model);
}

bool ThresholdController::LoadGlobalDeviceTypeThreshold(const ThresholdRowData& row) {
    return rules_.LoadGlobalDeviceTypeThreshold(row);
}

int ThresholdController::RemoveGlobalDeviceTypeThreshold(const ThresholdRowData& row) {
    return rules_.RemoveGlobalDeviceTypeThreshold(row);
}

// An empty key_filter means the whole setting: "" passes true to the states, while a filter such
// as "temp" passes false and loads that one key. The result is 1 on each path, also for a setting
// that cannot be parsed, so callers cannot read success from it.
int ThresholdController::LoadDeviceThreshold(std::uint32_t data_id, const std::string& model,
                                             const std::string& setting, const std::string& key_filter) {
    // A full reload starts every numeric rule of the device afresh.
    states_.DeviceLoading(data_id, key_filter.empty());
    // The states are told first, so the new lists go into the table after the old phases are dealt
    // with.
    return rules_.LoadDeviceThreshold(data_id, model, setting, key_filter);
}

// Changes the rule table alone; the alarm states are not told. The rule gets a begin delay of 0,
// unlike a parsed rule, which gets 30 when it names none.
void ThresholdController::SetDeviceThreshold(std::uint32_t data_id, const std::string& key,
                                             const std::string& type, int level, const std::string& signal_id,
                                             const std::string& msg, float value) {
    rules_.SetDeviceThreshold(data_id, key, type, level, signal_id, msg, value);
}

void ThresholdController::SetAlarmIdBDelay(std::uint32_t data_id, const std::string& signal_id,
                                           float seconds) {
    states_.SetAlarmIdBDelay(data_id, signal_id, seconds);
}

void ThresholdController::SetAlarmIdEDelay(std::uint32_t data_id, const std::string& signal_id,
                                           float seconds) {
    states_.SetAlarmIdEDelay(data_id, signal_id, seconds);
}

// Looks under the exact key; the pattern forms that a check may fall back on are not tried. The
// list returned stays valid after a later change, because changes store a new list.
RuleListPtr ThresholdController::DeviceRules(std::uint32_t data_id, const std::string& key) const {
    return rules_.DeviceRules(data_id, key);
}

RuleListPtr ThresholdController::ModelRules(const std::string& model, const std::string& key) const {
    return rules_.ModelRules(model, key);
}

// Also true for a model that is held without any list, for instance after its last key was
// removed.
bool ThresholdController::HoldsModel(const std::string& model) const {
    return rules_.HoldsModel(model);
}

int ThresholdController::StatePhase(std::uint32_t data_id, const std::string& state_key) const {
    return states_.StatePhase(data_id, state_key);
}

int ThresholdController::SignalPhase(std::uint32_t data_id, const std::string& signal_id) const {
    return states_.SignalPhase(data_id, signal_id);
}

// The weak pointer leaves ownership with the caller: being registered does not keep a device
// alive.
void ThresholdController::RegisterDevice(std::uint32_t data_id, std::weak_ptr<VDeviceInterface> device) {
    values_.RegisterDevice(data_id, std::move(device));
}

void ThresholdController::CopyDeviceRegistration(std::uint32_t from, std::uint32_t to) {
    values_.CopyDeviceRegistration(from, to);
}

// The same lookup that the linkage rules reach through the constructor's lambda, so both see the
// same live devices and the same cache reader.
float ThresholdController::GetValue(std::uint32_t data_id, const std::string& key) {
    return values_.GetValue(data_id, key);
}

void ThresholdController::SetCacheReader(CacheReader reader) {
    values_.SetCacheReader(std::move(reader));
}

// The strand made from the loop does not own it, so the loop must outlive the sends posted to it.
void ThresholdController::SetLinkageCommandLoop(boost::asio::io_context& loop) {
    linkage_.SetCommandLoop(loop);
}
