// The engine's operations that take database records.
#include "alarm/engine/DatabaseThresholdStore.h"
#include "alarm/engine/ThresholdController.h"

// Records become plain row data first, so parsing has a single path for both forms; three records
// of which one is null give two rows.
std::map<std::string, RuleList> ThresholdController::BuildTypeRules(
    const std::vector<boost::shared_ptr<device_threshold>>& rows) {
    std::vector<ThresholdRowData> data;
    for (const auto& row : rows) {
        if (row) data.push_back(DatabaseThresholdStore::FromRecord(*row));
    }
    return BuildTypeRules(data);
}

// The dereference is guarded by the null test, and null reports false.
bool ThresholdController::LoadGlobalDeviceTypeThreshold(const boost::shared_ptr<device_threshold>& row) {
    return row ? LoadGlobalDeviceTypeThreshold(DatabaseThresholdStore::FromRecord(*row)) : false;
}

// Null removes nothing and still returns 1.
int ThresholdController::RemoveGlobalDeviceTypeThreshold(const boost::shared_ptr<device_threshold>& row) {
    return row ? RemoveGlobalDeviceTypeThreshold(DatabaseThresholdStore::FromRecord(*row)) : 1;
}
