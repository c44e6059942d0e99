// ThriftServerHandler: the ApiCall methods. One handler serves every
// connection of a server cycle, so its methods run concurrently; only
// DeviceIoControl serialises its calls, for their whole length: a device's
// under control_mutex_, the box actions (data_id 0) under box_mutex_, so
// the exit, a reboot, a relay or the clock never wait behind a device's
// control (which may wait for its line for minutes). The others rely on the
// locks of the services they call.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ApiCall.h"
#include "rpc/OperatorThresholdImport.h"
#include "rpc/RpcServices.h"

class ThriftServerHandler : virtual public trq_api::ApiCallIf {
  public:
    // On the daemon's services over start-up's parts; loads the operator's
    // option dictionary. Defined with those services in
    // ProcessRpcServices.cpp.
    explicit ThriftServerHandler(const trq::rpc::DaemonParts& parts);
    // Without operator import services, box action 108 answers -1.
    explicit ThriftServerHandler(std::shared_ptr<trq::rpc::RpcServices> services,
                                 std::optional<trq::rpc::OperatorImportServices> import = std::nullopt);
    ~ThriftServerHandler() override;

    // Results: 0 done, 1 an id argument was 0, 2 no such row or device, -1 a
    // store failed. A data_id that does not fit in 32 bits names no device.

    // Reloads the device's own thresholds from its row (every key; var_name is
    // not used), then tells every device.
    std::int32_t DeviceThresholdFieldChange(const std::int64_t data_id, const std::string& var_name) override;
    // Reloads (or, when deleted, drops) the model rule row of that id, then
    // tells every device.
    std::int32_t DeviceThresholdChange(const std::int32_t id, const bool deleted) override;
    // Rebuilds the device's linkage rules from the database.
    std::int32_t DeviceDynamicSettingChange(const std::int64_t data_id) override;
    std::int32_t RefreshVDevice(const std::int32_t id) override;
    // One control code to a device, without waiting: a negative result of
    // the device core, else the int the device wrote.
    std::int32_t DoorControl(const std::int64_t data_id, const std::int32_t action) override;
    std::int32_t DriverControl(const std::int32_t type, const std::string& model,
                               const std::int32_t action) override;
    void GetPlugins(std::vector<trq_api::TRQPlugin>& _return, const std::int32_t dev_type) override;
    std::int32_t DoBatchCheckThreshold(const std::int64_t data_id,
                                       const std::vector<trq_api::RuleValue>& rvList) override;
    std::int32_t RefreshNBImei(const std::string& imei) override;
    // A command to a device (data_id not 0) with its result polled, or a box
    // action (data_id 0); codes the box does not handle go to the controller
    // plug-in when loaded, else to the device core. -3 for a data_id that
    // does not fit in 32 bits.
    std::int32_t DeviceIoControl(const std::int64_t data_id, const std::int32_t action,
                                 const std::string& parameter) override;
    // Stores the model's alarm setting for one variable and loads its rules;
    // devices are not told.
    std::int32_t SetDevTypeAlertSetting(const std::string& dev_type, const std::string& var_name,
                                        const std::string& setting) override;
    // The stored alarm setting, one element per rule. A rule that is neither
    // an object nor null, or a member that is an array or object, throws.
    void GetDevTypeAlertSetting(std::vector<trq_api::TRQAlertSetting>& _return, const std::string& dev_type,
                                const std::string& var_name) override;
    // One page of 20 alarms, newest first.
    void GetAlertList(std::vector<trq_api::TRQAlert>& _return, const std::int32_t status,
                      const std::int32_t offset) override;

  private:
    // Box actions of DeviceIoControl.
    std::int32_t ForwardBoxAction(int code, const std::string& parameter, int polls);
    std::int32_t PublishBoardSnapshot();
    std::int32_t WriteRelayOutput(const std::string& parameter);
    std::int32_t SetClock(const std::string& parameter);
    void SetRtc(const std::tm& time);

    std::shared_ptr<trq::rpc::RpcServices> services_;

    std::mutex control_mutex_;  // serialises DeviceIoControl calls to devices
    std::mutex box_mutex_;      // serialises the box actions
    // The operator threshold import with its option dictionary; touched only
    // under box_mutex_ after construction.
    std::unique_ptr<trq::rpc::OperatorThresholdImport> import_;
};
