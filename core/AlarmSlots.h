// AlarmSlots: what a device asks of the alarm engine and the database
// through its controller: threshold checks of its values (only for a device
// with a row), its rules and delays, its events, its history records and the
// values of other devices. Its alarms go to the AlertStore, as the engine's
// do.
//
// Threads: any; the engine and the database take their own locks.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/TRQController.h"

class DeviceTables;
class DeviceServices;

class AlarmSlots {
  public:
    AlarmSlots(DeviceServices& services, std::shared_ptr<const DeviceTables> devices);

    int DoCheckThreshold(unsigned data_id, const std::string& key, float value, int signal_index);
    int DoBatchCheckThreshold(unsigned data_id, const std::vector<rule_value>& rules);
    int AddEventAlert(unsigned data_id, const std::string& signal_name, const std::string& subject);
    int SaveDeviceHistory(unsigned data_id, const unsigned char* data, unsigned len);
    void SetDeviceThreshold(unsigned data_id, const std::string& key, const std::string& type, int level,
                            const std::string& signal_id, const std::string& msg, float value);
    void SetAlarmIdBDelay(unsigned data_id, const std::string& signal_id, float seconds);
    void SetAlarmIdEDelay(unsigned data_id, const std::string& signal_id, float seconds);
    float Get_SP_Value(unsigned data_id, const std::string& key);

  private:
    DeviceServices& services_;
    const std::shared_ptr<const DeviceTables> devices_;
};
