// RpcServices on the daemon's own parts: DatabaseHelper, the alarm engine
// (ThresholdController) and the device core. Each part is reached through an
// accessor so that the process-wide singletons are made on first use, and
// tests can pass their own instances.
#pragma once

#include <functional>

#include "rpc/RpcServices.h"

class DatabaseHelper;
class ThresholdController;

namespace trq::rpc {

class DaemonRpcServices : public RpcServices {
  public:
    struct Links {
        std::function<DatabaseHelper&()> database;
        std::function<ThresholdController&()> engine;
        // Sends the "thresholds changed" control code to every device.
        std::function<void()> notify_threshold_changed;
    };

    explicit DaemonRpcServices(Links links);

    std::optional<DeviceRow> GetDeviceByDataId(std::uint32_t data_id) override;
    std::optional<ThresholdRow> GetDeviceThreshold(std::int32_t id) override;
    std::optional<ThresholdRow> GetDeviceTypeThresholdVar(const std::string& dev_type,
                                                          const std::string& var_name) override;
    std::optional<ThresholdRow> SetDeviceTypeVarThreshold(const std::string& dev_type,
                                                          const std::string& var_name,
                                                          const std::string& setting) override;
    std::vector<AlertRow> GetAlertList(int status, int offset) override;

    void LoadDeviceThreshold(std::uint32_t data_id, const std::string& model,
                             const std::string& threshold_setting) override;
    void LoadGlobalDeviceTypeThreshold(const ThresholdRow& row) override;
    void RemoveGlobalDeviceTypeThreshold(const ThresholdRow& row) override;
    void LoadDynamicConfig(std::uint32_t data_id) override;
    void NotifyThresholdChanged() override;

  private:
    Links links_;
};

}  // namespace trq::rpc
