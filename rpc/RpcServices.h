// What the RPC handler uses of the rest of the daemon: the database layer,
// the alarm engine, the device core, the controller plug-in, the board, the
// cache and the process-level actions, behind one narrow interface in plain
// values, so that the handler's result and mapping rules are testable alone.
#pragma once

#include <boost/date_time/posix_time/ptime.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rpc/DaemonParts.h"
#include "rpc/SystemActions.h"

namespace trq::rpc {

// The fields of a device row that the handler reads.
struct DeviceRow {
    std::string model;
    std::string threshold_setting;
};

// A model threshold row ("device_threshold").
struct ThresholdRow {
    std::uint32_t id = 0;
    std::string dev_type;
    std::string var_name;
    std::string setting;
};

// The fields of an alarm row that the handler reads.
struct AlertRow {
    std::uint32_t id = 0;
    std::string signal_name;
    std::string subject;
    std::int32_t status = 0;
    boost::posix_time::ptime added_datetime;  // not-a-date-time when the column is null
    std::optional<boost::posix_time::ptime> restore_datetime;
};

class RpcServices {
  public:
    virtual ~RpcServices() = default;

    // Database. Lookups are retried by the database layer; empty after its
    // tries.
    virtual std::optional<DeviceRow> GetDeviceByDataId(std::uint32_t data_id) = 0;
    virtual std::optional<ThresholdRow> GetDeviceThreshold(std::int32_t id) = 0;
    virtual std::optional<ThresholdRow> GetDeviceTypeThresholdVar(const std::string& dev_type,
                                                                  const std::string& var_name) = 0;
    // Updates or inserts the (model, variable) row; the row, or empty when the
    // store failed.
    virtual std::optional<ThresholdRow> SetDeviceTypeVarThreshold(const std::string& dev_type,
                                                                  const std::string& var_name,
                                                                  const std::string& setting) = 0;
    // At most 20 alarms from offset, newest first; status not 0: only those
    // whose status is 0.
    virtual std::vector<AlertRow> GetAlertList(int status, int offset) = 0;

    // Alarm engine reloads. They may throw on a setting the engine cannot
    // read; the call then gets an exception reply.
    virtual void LoadDeviceThreshold(std::uint32_t data_id, const std::string& model,
                                     const std::string& threshold_setting) = 0;
    virtual void LoadGlobalDeviceTypeThreshold(const ThresholdRow& row) = 0;
    virtual void RemoveGlobalDeviceTypeThreshold(const ThresholdRow& row) = 0;
    virtual void LoadDynamicConfig(std::uint32_t data_id) = 0;

    // Device core: every device gets the "thresholds changed" control code.
    virtual void NotifyThresholdChanged() = 0;
    // A command to one device (0: the device core itself), its result polled
    // up to polls times: -1 while the device core has not started.
    virtual int DeviceIoControlWait(std::uint32_t data_id, int code, const std::string& parameter,
                                    int polls) = 0;
    // One control code, no input, a 4-byte output: the call's result, and
    // in output the int the device wrote (0 when it wrote nothing).
    virtual int DeviceIoControl(std::uint32_t data_id, int code, std::int32_t& output) = 0;
    // The loaded drivers under the cache key "s109".
    virtual void PublishDriverList() = 0;

    // Controller plug-in.
    virtual bool HasController() = 0;
    virtual int ControllerIoControl(std::int64_t data_id, int code, const std::string& parameter) = 0;

    // Board: its name, its channel snapshot text, a DO write (the board's
    // answer: 0 written; -1 no such relay, 1 its file could not be written).
    virtual std::string BoardName() = 0;
    virtual std::string ChannelSnapshot() = 0;
    virtual int WriteDO(int index, char value) = 0;

    // Cache text write; failures are not reported.
    virtual void SetCacheText(const std::string& key, const std::string& text, unsigned expiry) = 0;

    virtual SystemActions& System() = 0;
};

// The daemon's services: the parts start-up hands in.
std::shared_ptr<RpcServices> ProcessRpcServices(DaemonParts parts);

}  // namespace trq::rpc
