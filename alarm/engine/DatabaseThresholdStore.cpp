/*
 * Reads threshold and alarm block rows through DatabaseHelper and copies them into plain row
 * structs, so callers hold no database records. Each call queries again; nothing is cached here.
 */
#include "alarm/engine/DatabaseThresholdStore.h"

#include "db/DatabaseHelper.h"

DatabaseThresholdStore::DatabaseThresholdStore(DatabaseHelper& database) : database_(database) {}

ThresholdRowData DatabaseThresholdStore::FromRecord(const device_threshold& row) {
    // Filled by position: the order must match the fields of ThresholdRowData.
    return {row.id, row.dev_type, row.var_name, row.setting};
}

std::vector<ThresholdRowData> DatabaseThresholdStore::AllDeviceThresholds() {
    std::vector<ThresholdRowData> out;
    for (const auto& row : database_.GetAllObjects<device_threshold>(0, -1)) {
        // Null records are skipped, so the result can be shorter than the list the query returned.
        if (row) out.push_back(FromRecord(*row));
    }
    return out;
}

std::vector<ThresholdRowData> DatabaseThresholdStore::DeviceThresholds(const std::string& model) {
    std::vector<ThresholdRowData> out;
    for (const auto& row : database_.GetGlobalDeviceTypeThreshold(model)) {
        if (row) out.push_back(FromRecord(*row));
    }
    return out;
}

std::vector<AlarmBlockRowData> DatabaseThresholdStore::AlarmBlocks() {
    std::vector<AlarmBlockRowData> out;
    for (const auto& row : database_.GetAllObjects<alarmblockdescription>(0, -1)) {
        if (row) out.push_back({row->id, row->data_id, row->var_name});
    }
    return out;
}
