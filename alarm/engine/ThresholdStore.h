// The rows the alarm engine reads from the database: model threshold rows
// and alarm blocks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ThresholdRowData {
    std::uint64_t id = 0;
    std::string dev_type;  // model
    std::string var_name;  // signal key
    std::string setting;   // JSON rule array
};

struct AlarmBlockRowData {
    std::uint64_t id = 0;
    std::uint32_t data_id = 0;
    std::string var_name;  // key or signal-id text, or "*"
};

class ThresholdStore {
  public:
    virtual ~ThresholdStore() = default;
    // Every model threshold row, ascending id.
    virtual std::vector<ThresholdRowData> AllDeviceThresholds() = 0;
    // The rows of one model.
    virtual std::vector<ThresholdRowData> DeviceThresholds(const std::string& model) = 0;
    // Every alarm block row, ascending id.
    virtual std::vector<AlarmBlockRowData> AlarmBlocks() = 0;
};
