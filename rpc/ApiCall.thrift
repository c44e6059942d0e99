// The daemon's local management interface, called by the web front end and
// local tools. Field ids and types are the wire contract: never renumber.
namespace cpp trq_api
namespace py trq_api

struct TRQPlugin {
  1: string model,
  2: i32 status,
  3: i32 alert_status
}

// Same fields as the alarm engine's threshold input, but value is a double.
struct RuleValue {
  1: bool isCheckBool,
  2: string key,
  3: string label,
  4: double value,
  5: i32 level,
  6: string signal_id,
  7: string signal_name,
  8: i32 signal_index
}

// signal_name comes before signal_id here, unlike RuleValue.
struct TRQAlertSetting {
  1: string type,
  2: i32 level,
  3: double value,
  4: string msg,
  5: string signal_name,
  6: string signal_id,
  7: i32 timeout
}

struct TRQAlert {
  1: i32 id,
  2: string subject,
  3: string msg,
  4: i32 status,
  5: string added_datetime,
  6: string restore_datetime
}

struct DeviceStatus {
  1: i32 id = 0,
  2: i32 status
}

struct TRQDeviceStatus {
  1: i32 id = 0,
  2: i32 status,
  3: string offline_time,
  4: i32 retry_count,
  5: list<DeviceStatus> devList
}

service ApiCall {
  i32 DeviceThresholdFieldChange(1: i64 data_id, 2: string var_name),
  i32 DeviceThresholdChange(1: i32 id, 2: bool deleted),
  i32 DeviceDynamicSettingChange(1: i64 data_id),
  i32 RefreshVDevice(1: i32 id),
  i32 DoorControl(1: i64 data_id, 2: i32 action),
  i32 DriverControl(1: i32 type, 2: string model, 3: i32 action),
  list<TRQPlugin> GetPlugins(1: i32 dev_type),
  i32 DoBatchCheckThreshold(1: i64 data_id, 2: list<RuleValue> rvList),
  i32 RefreshNBImei(1: string imei),
  i32 DeviceIoControl(1: i64 data_id, 2: i32 action, 3: string parameter),
  i32 SetDevTypeAlertSetting(1: string dev_type, 2: string var_name, 3: string setting),
  list<TRQAlertSetting> GetDevTypeAlertSetting(1: string dev_type, 2: string var_name),
  list<TRQAlert> GetAlertList(1: i32 status, 2: i32 offset)
}
