// The alarm engine's rows read from a real database file through
// DatabaseHelper, as the daemon's engine reads them.
#pragma once

#include "alarm/engine/ThresholdStore.h"
#include "db/DatabaseHelper.h"

namespace trq::test {

// Each override runs its query on the DatabaseHelper and copies the needed fields into plain row
// structs, so callers get no database objects. The store keeps no rows between calls; each call
// asks the helper again.
class DbThresholdStore : public ThresholdStore {
  public:
    explicit DbThresholdStore(DatabaseHelper& db) : db_(db) {}

    std::vector<ThresholdRowData> AllDeviceThresholds() override {
        return Rows(db_.GetAllObjects<device_threshold>(0, -1));
    }
    std::vector<ThresholdRowData> DeviceThresholds(const std::string& model) override {
        return Rows(db_.GetGlobalDeviceTypeThreshold(model));
    }
    std::vector<AlarmBlockRowData> AlarmBlocks() override {
        std::vector<AlarmBlockRowData> rows;
        for (const auto& r : db_.GetAllObjects<alarmblockdescription>(0, -1))
            rows.push_back({r->id, r->data_id, r->var_name});
        return rows;
    }

  private:
    // Shared by both threshold queries, so their rows carry the same four fields; an empty result
    // gives an empty vector.
    static std::vector<ThresholdRowData> Rows(const std::vector<boost::shared_ptr<device_threshold>>& in) {
        std::vector<ThresholdRowData> rows;
        for (const auto& r : in) rows.push_back({r->id, r->dev_type, r->var_name, r->setting});
        return rows;
    }
    // Held by reference, so the helper must outlive this store.
    DatabaseHelper& db_;
};

}  // namespace trq::test
