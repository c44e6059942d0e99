// AlertStore: where the devices' own alarm slots store their alarms. An
// alarm of an environment sub-device is stored under the environment device
// when env_mode is set.
//
// Threads: any; the database takes its own locks. Owned by the device
// manager, after the device tables it reads.
#pragma once

#include <string>

#include "db/AlertSink.h"

class DatabaseHelper;
class DeviceTables;

class AlertStore {
  public:
    AlertStore(DatabaseHelper& db, const DeviceTables& devices);

    // Nonzero: the raise is stored (or the alarm was already open).
    int AddAlert(std::uint32_t data_id, int level, const std::string& signal_name, const std::string& signal_id,
                 const std::string& subject, int signal_index);
    // Nonzero: the alarm is ended.
    int RestoreAlert(std::uint32_t data_id, int level, const std::string& signal_id, int signal_index);
    // 1 when the alarm is open (or its raise waits to be stored), else 0.
    int HasAlert(std::uint32_t data_id, int level, const std::string& signal_id, int signal_index);

  private:
    DatabaseAlertSink db_;
    const DeviceTables& devices_;
};
