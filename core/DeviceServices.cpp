#include "core/DeviceServices.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "core/AlarmEngine.h"

namespace {

// No alarm engine wired: no rule applies, nothing is stored, and no device
// value is online.
class NoAlarmEngine final : public AlarmEngine {
  public:
    int CheckThreshold(std::uint32_t, const std::string&, const std::string&, const std::string&, float,
                       int) override {
        return 0;
    }
    int CheckThresholdBool(std::uint32_t, const std::string&, int, const std::string&, const std::string&,
                           const std::string&, const std::string&, int, unsigned short) override {
        return 0;
    }
    int LoadDeviceThreshold(std::uint32_t, const std::string&, const std::string&,
                            const std::string&) override {
        return 0;
    }
    void SetDeviceThreshold(std::uint32_t, const std::string&, const std::string&, int, const std::string&,
                            const std::string&, float) override {}
    void SetAlarmIdBDelay(std::uint32_t, const std::string&, float) override {}
    void SetAlarmIdEDelay(std::uint32_t, const std::string&, float) override {}
    void RegisterDevice(std::uint32_t, std::weak_ptr<VDeviceInterface>) override {}
    void SetStoredId(std::uint32_t, std::uint32_t) override {}
    // Throws instead of returning a number, so that a missing value cannot pass for a real
    // reading.
    float GetValue(std::uint32_t data_id, const std::string&) override {
        throw std::out_of_range(std::to_string(data_id) + "数据未在线");
    }
    void LoadDynamicConfig(std::uint32_t) override {}
    std::string RunDynamicConfig(std::uint32_t) override { return ""; }
};

}  // namespace

DeviceServices::DeviceServices(Env env) : env_(std::move(env)), engine_(env_.engine) {
    if (!env_.db || !env_.cache) throw std::invalid_argument("the device core needs a database and a cache");
}

AlarmEngine& DeviceServices::Engine() const {
    static NoAlarmEngine none;
    // The atomic is read once, so the test and the use see the same pointer even if SetEngine runs
    // in between.
    AlarmEngine* engine = engine_;
    return engine ? *engine : none;
}
