// The alarm engine's rows read through DatabaseHelper.
#pragma once

#include "alarm/engine/ThresholdStore.h"

// Declares a threshold store that answers each request with a fresh database read and shares one
// row conversion between its two threshold queries.
class DatabaseHelper;
struct device_threshold;

class DatabaseThresholdStore : public ThresholdStore {
  public:
    explicit DatabaseThresholdStore(DatabaseHelper& database);
    std::vector<ThresholdRowData> AllDeviceThresholds() override;
    std::vector<ThresholdRowData> DeviceThresholds(const std::string& model) override;
    std::vector<AlarmBlockRowData> AlarmBlocks() override;

    static ThresholdRowData FromRecord(const device_threshold& row);

  private:
    // Not owned: the helper must outlive this store.
    DatabaseHelper& database_;
};
