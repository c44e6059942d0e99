/*
 * Passes the device core's threshold checks, rule and delay settings, value lookups, event alerts
 * and history records on to the alarm engine or the database, both reached through the shared
 * DeviceServices. The two check paths first look the device up in the device table, because the
 * engine wants the model from its row. The other calls go ahead without that lookup. Nothing is
 * cached here between calls, and what the engine or database returns becomes the result, sometimes
 * reduced to 0 or 1.
 */
#include "base/LogTopics.h"
#include "core/AlarmSlots.h"

#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/PrintLine.h"
#include "core/AlarmEngine.h"
#include "core/DeviceServices.h"
#include "core/DeviceTables.h"
#include "db/DatabaseHelper.h"

AlarmSlots::AlarmSlots(DeviceServices& services, std::shared_ptr<const DeviceTables> devices)
    : services_(services), devices_(std::move(devices)) {}

int AlarmSlots::DoCheckThreshold(unsigned data_id, const std::string& key, float value, int signal_index) {
    const auto* row = devices_->FindRow(data_id);
    // An unknown device gives 0, which a caller can't tell from a value that met no rule.
    if (!row) return 0;
    return services_.Engine().CheckThreshold(data_id, (*row)->model, key, "", value, signal_index);
}

namespace {

// A boolean signal's value as the int its check compares with 0, truncated
// toward zero. NaN carries no reading: false, and the rule is not checked,
// so an alarm neither starts nor ends on it. Beyond int's range (infinities
// too) it saturates, which keeps the sign and the "set" reading truncation
// would have given in a wider int.
bool BoolSignalValue(float value, int& out) {
    if (std::isnan(value)) return false;
    // An out-of-range float-to-int cast is undefined, so the bounds are tested first. 2147483647
    // has no exact float, hence >= against 2^31; -2^31 is exact and fits an int, hence the strict
    // < below.
    if (value >= 2147483648.0f) {
        out = std::numeric_limits<int>::max();
    } else if (value < -2147483648.0f) {
        out = std::numeric_limits<int>::min();
    } else {
        // Truncation makes 0.9 and -0.5 both 0, while 1.7 becomes 1.
        out = static_cast<int>(value);
    }
    return true;
}

}  // namespace

int AlarmSlots::DoBatchCheckThreshold(unsigned data_id, const std::vector<rule_value>& rules) {
    if (trq::LogOn(trq::LogTopic::kDriver))
        trq::PrintLine("DriverManager::DoBatchCheckThreshold data_id:", data_id, " size:", rules.size());
    const auto* row = devices_->FindRow(data_id);
    if (!row) return 0;
    if (trq::LogOn(trq::LogTopic::kDriver)) trq::PrintLine("DriverManager::DoBatchCheckThreshold in data_id:", data_id);
    if (rules.empty()) return 0;
    unsigned char any = 0;
    for (const rule_value& r : rules) {
        if (trq::LogOn(trq::LogTopic::kDriver))
            trq::PrintLine("in DriverManager::DoBatchCheckThreshold data_id:", data_id, " ",
                           (r.isCheckBool ? 1 : 0), " ", r.signal_id, " value:", r.value);
        // Stays 0 when a boolean rule's value is NaN, so that rule adds nothing to the batch
        // result.
        int result = 0;
        int bool_value = 0;
        if (!r.isCheckBool)
            result = services_.Engine().CheckThreshold(data_id, (*row)->model, r.key, r.label, r.value,
                                                       r.signal_index);
        else if (BoolSignalValue(r.value, bool_value))
            result = services_.Engine().CheckThresholdBool(data_id, "", r.level, r.key, r.signal_id,
                                                           r.signal_name, r.label, bool_value,
                                                           static_cast<unsigned short>(r.signal_index));
        // Results are gathered without stopping at the first hit, since each check may itself
        // raise or end an alarm. Results 0, 1, 0 give 1.
        any |= static_cast<unsigned char>(result);
    }
    if (trq::LogOn(trq::LogTopic::kDriver)) trq::PrintLine("DriverManager::DoBatchCheckThreshold out data_id:", data_id);
    return any != 0 ? 1 : 0;
}

int AlarmSlots::AddEventAlert(unsigned data_id, const std::string& signal_name, const std::string& subject) {
    return services_.Db().AddEventAlert(data_id, signal_name, subject);
}

int AlarmSlots::SaveDeviceHistory(unsigned data_id, const unsigned char* data, unsigned len) {
    // With history switched off this returns 0, the same as when the database call yields 0.
    if (!services_.Settings().save_history) return 0;
    device_history record;
    record.data_id = data_id;
    // The field holds at most its own size; the rest of a longer record is cut.
    if (data) std::memcpy(record.original_data.data(), data, std::min<std::size_t>(len, kHistoryDataSize));
    // Local time in whole seconds, so records saved within one second carry the same stamp. Null
    // data still reaches this point and is saved, without any bytes copied.
    record.added_datetime = boost::posix_time::second_clock::local_time();
    return services_.Db().SaveHistoryObject(record) != 0 ? 1 : 0;
}

void AlarmSlots::SetDeviceThreshold(unsigned data_id, const std::string& key, const std::string& type,
                                    int level, const std::string& signal_id, const std::string& msg,
                                    float value) {
    services_.Engine().SetDeviceThreshold(data_id, key, type, level, signal_id, msg, value);
}

void AlarmSlots::SetAlarmIdBDelay(unsigned data_id, const std::string& signal_id, float seconds) {
    services_.Engine().SetAlarmIdBDelay(data_id, signal_id, seconds);
}

void AlarmSlots::SetAlarmIdEDelay(unsigned data_id, const std::string& signal_id, float seconds) {
    services_.Engine().SetAlarmIdEDelay(data_id, signal_id, seconds);
}

float AlarmSlots::Get_SP_Value(unsigned data_id, const std::string& key) {
    // The engine's std::out_of_range for a value the device lacks passes through to the caller.
    return services_.Engine().GetValue(data_id, key);
}
