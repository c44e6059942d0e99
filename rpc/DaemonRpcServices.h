// RpcServices on the daemon's own parts: DatabaseHelper, the alarm engine
// (ThresholdController), the device core (DriverManager), the controller
// plug-in, the board (FsuBaseHAL), CacheHelper and the system actions. Each
// part is reached through an accessor: start-up hands links to the objects
// it owns (made on their first use when a request comes before start-up's
// own step), tests their own instances.
#pragma once

#include <functional>

#include "rpc/RpcServices.h"

class DatabaseHelper;
class ThresholdController;
class DriverManager;
class TRQ3rdController;
class FsuBaseHAL;
class CacheHelper;

namespace trq::rpc {

class DaemonRpcServices : public RpcServices {
  public:
    struct Links {
        std::function<DatabaseHelper&()> database;
        std::function<ThresholdController&()> engine;
        // Sends the "thresholds changed" control code to every device.
        std::function<void()> notify_threshold_changed;
        // Each may answer null: not started, not loaded, no board.
        std::function<DriverManager*()> devices;
        std::function<TRQ3rdController*()> controller;
        std::function<FsuBaseHAL*()> board;
        std::function<CacheHelper*()> cache;
        // Null: actions that do nothing and fail.
        std::shared_ptr<SystemActions> system;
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
    int DeviceIoControlWait(std::uint32_t data_id, int code, const std::string& parameter,
                            int polls) override;
    int DeviceIoControl(std::uint32_t data_id, int code, std::int32_t& output) override;
    void PublishDriverList() override;
    bool HasController() override;
    int ControllerIoControl(std::int64_t data_id, int code, const std::string& parameter) override;
    std::string BoardName() override;
    std::string ChannelSnapshot() override;
    int WriteDO(int index, char value) override;
    void SetCacheText(const std::string& key, const std::string& text, unsigned expiry) override;
    SystemActions& System() override;

  private:
    template <typename T>
    static T* Get(const std::function<T*()>& link) {
        return link ? link() : nullptr;
    }
    Links links_;
};

}  // namespace trq::rpc
