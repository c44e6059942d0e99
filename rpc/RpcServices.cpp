#include "rpc/RpcServices.h"

namespace trq::rpc {

namespace {

// Placeholder until the database layer, the alarm engine and the device core
// are linked in: finds nothing and reloads nothing.
class ProcessServices : public RpcServices {
  public:
    std::optional<DeviceRow> GetDeviceByDataId(std::uint32_t) override { return {}; }
    std::optional<ThresholdRow> GetDeviceThreshold(std::int32_t) override { return {}; }
    std::optional<ThresholdRow> GetDeviceTypeThresholdVar(const std::string&, const std::string&) override {
        return {};
    }
    std::optional<ThresholdRow> SetDeviceTypeVarThreshold(const std::string&, const std::string&,
                                                          const std::string&) override {
        return {};
    }
    std::vector<AlertRow> GetAlertList(int, int) override { return {}; }
    void LoadDeviceThreshold(std::uint32_t, const std::string&, const std::string&) override {}
    void LoadGlobalDeviceTypeThreshold(const ThresholdRow&) override {}
    void RemoveGlobalDeviceTypeThreshold(const ThresholdRow&) override {}
    void LoadDynamicConfig(std::uint32_t) override {}
    void NotifyThresholdChanged() override {}
};

}  // namespace

std::shared_ptr<RpcServices> ProcessRpcServices() {
    static const std::shared_ptr<RpcServices> services = std::make_shared<ProcessServices>();
    return services;
}

}  // namespace trq::rpc
