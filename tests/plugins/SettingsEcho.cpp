// Settings-echo test plug-in: one provider of each kind, so the device
// manager's tests see what each built device received.
//   models: "echo-di", "echo-ai", "echo-sp", "echo-socket", "camera"
//   (socket), "echo" (serial, composite: its children come from "acSetting"
//   and "dcSetting"), "py" (serial).
// I/O-control codes of every device:
//   1  out <- the settings document of Init as compact JSON text;
//   2  ret <- the number of Poll (socket) or RefreshStatus (serial) calls;
//   3  in = a float: the device checks it against its threshold key "temp".
// A serial device's RefreshStatus writes appSetting "request" (text) when it
// has one and returns 1, else returns 0.
#include <json/json.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "core/PluginApi.h"
#include "vdevice/Provider.h"

namespace {

template <typename Base>
class Echo : public Base {
  public:
    explicit Echo(const char* model) { this->device_type = model; }
    int LoadFromBuffer(const char*, int len) override { return len; }
    int Init(std::weak_ptr<TRQController> c, unsigned id, const Json::Value& settings) override {
        Json::StreamWriterBuilder w;
        w["indentation"] = "";
        settings_ = Json::writeString(w, settings);
        request_ = settings["appSetting"].isObject() ? settings["appSetting"]["request"].asString() : "";
        return Base::Init(std::move(c), id, settings);
    }
    int DeviceIoControl(int code, const void* in, int in_len, void* out, int out_len, int& ret) override {
        if (code == 1) {
            if (out_len <= static_cast<int>(settings_.size())) return -1;
            std::memcpy(out, settings_.c_str(), settings_.size() + 1);
            ret = static_cast<int>(settings_.size());
            return 1;
        }
        if (code == 2) {
            ret = calls_;
            return 1;
        }
        if (code == 3 && in_len == sizeof(float)) {
            float v;
            std::memcpy(&v, in, sizeof v);
            ret = this->CheckThreshold("temp", "", v, 0);
            return 1;
        }
        return -2;
    }

  protected:
    std::string settings_;
    std::string request_;
    std::atomic<int> calls_{0};
};

class DiDevice : public Echo<TRQDIDevice> {
  public:
    explicit DiDevice(const char* model) : Echo(model) {}
    int UpdateDiState(char, bool) override { return 1; }
};

class AiDevice : public Echo<TRQAIDevice> {
  public:
    explicit AiDevice(const char* model) : Echo(model) {}
    float UpdateAiValue(uint16_t sample) override { return sample; }
};

class SocketDevice : public Echo<TRQSocketDevice> {
  public:
    explicit SocketDevice(const char* model) : Echo(model) {}
    int Poll() override { return ++calls_; }
};

class SpDevice : public Echo<TRQSPDevice> {
  public:
    explicit SpDevice(const char* model) : Echo(model) {}
    int RefreshStatus() override {
        ++calls_;
        TRQSPDevice::RefreshStatus();
        if (request_.empty()) return 0;
        SendData(reinterpret_cast<const unsigned char*>(request_.data()),
                 static_cast<unsigned>(request_.size()));
        return 1;
    }
    std::vector<std::shared_ptr<TRQVDevice>> GetAllChildVDevices() override { return children_; }
    int Init(std::weak_ptr<TRQController> c, unsigned id, const Json::Value& settings) override {
        const int rc = Echo::Init(c, id, settings);
        for (const char* part : {"acSetting", "dcSetting"}) {
            for (const auto& item : settings[part]) {
                auto child = std::make_shared<SpDevice>("echo-child");
                child->InitV(this, item["data_id"].asUInt(), Json::Value());
                children_.push_back(child);
            }
        }
        return rc;
    }

  private:
    std::vector<std::shared_ptr<TRQVDevice>> children_;
};

template <typename P, typename D, const char* Model>
class Maker : public P {
  public:
    D* create() override { return new D(Model); }
};

constexpr char kDi[] = "echo-di";
constexpr char kAi[] = "echo-ai";
constexpr char kSp[] = "echo-sp";
constexpr char kComposite[] = "echo";
constexpr char kPy[] = "py";
constexpr char kSocket[] = "echo-socket";
constexpr char kCamera[] = "camera";

}  // namespace

extern "C" void get_providers(std::vector<std::shared_ptr<Provider>>& out) {
    out.push_back(std::make_shared<Maker<TRQDIDeviceProvider, DiDevice, kDi>>());
    out.push_back(std::make_shared<Maker<TRQAIDeviceProvider, AiDevice, kAi>>());
    out.push_back(std::make_shared<Maker<TRQSPDeviceProvider, SpDevice, kSp>>());
    out.push_back(std::make_shared<Maker<TRQSPDeviceProvider, SpDevice, kComposite>>());
    out.push_back(std::make_shared<Maker<TRQSPDeviceProvider, SpDevice, kPy>>());
    out.push_back(std::make_shared<Maker<TRQSocketDeviceProvider, SocketDevice, kSocket>>());
    out.push_back(std::make_shared<Maker<TRQSocketDeviceProvider, SocketDevice, kCamera>>());
}
