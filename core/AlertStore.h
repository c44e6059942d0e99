// AlertStore: where a device's alarms are stored, whoever decides them: the
// alarm engine's raises and ends (it is the engine's AlertSink) and the
// alarm slots the devices call. An alarm of an environment sub-device is
// stored under the environment device when env_mode is set.
//
// Threads: any; the database takes its own locks. The device tables are
// held weakly: once the device manager is gone every write fails (0), as an
// engine that outlives it tries again later.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/AlertSink.h"

class DatabaseHelper;
class DeviceTables;

class AlertStore final : public AlertSink {
  public:
    AlertStore(DatabaseHelper& db, std::weak_ptr<const DeviceTables> devices);

    int AddAlert(std::uint32_t data_id, int level, const std::string& signal_name,
                 const std::string& signal_id, const std::string& subject, int signal_index) override;
    int RestoreAlert(std::uint32_t data_id, int level, const std::string& signal_id,
                     int signal_index) override;
    // 1 when the alarm is open (or its raise waits to be stored), else 0.
    int HasAlert(std::uint32_t data_id, int level, const std::string& signal_id, int signal_index);

  private:
    // The data_id the alarm is stored under; none once the tables are gone.
    std::optional<unsigned> StoredId(std::uint32_t data_id) const;

    DatabaseHelper& db_;
    const std::weak_ptr<const DeviceTables> devices_;
};
