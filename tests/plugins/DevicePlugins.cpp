// Test driver plug-in: one provider of each kind. Which kinds and models it
// offers is chosen at build time, so one source gives the test folders their
// libraries:
//   PLUGIN_KINDS   bit set: 1 DI, 2 AI, 4 serial, 8 socket
//   PLUGIN_MODEL   model text of the devices (its case is kept)
//   PLUGIN_QUERY   also export "Query"
//   PLUGIN_NULL    add a null provider and one whose create returns null
//   PLUGIN_TAG     what I/O-control code 100 answers, to tell libraries apart
//
// Each device counts its live instances in the plug-in, readable through
// "live_devices", so tests see that the loader deletes its samples. DI and AI
// devices store what they are handed in the cache under their decimal
// data_id (the state byte, the sample as decimal text).
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/PluginApi.h"
#include "vdevice/Provider.h"

namespace {

std::atomic<int> g_live{0};

template <typename Base>
class Counted : public Base {
  public:
    Counted() {
        ++g_live;
        this->device_type = PLUGIN_MODEL;
    }
    ~Counted() override { --g_live; }
    int LoadFromBuffer(const char*, int len) override { return len; }
    int DeviceIoControl(int code, const void*, int, void*, int, int&) override {
        return code == 100 ? PLUGIN_TAG : -2;
    }
};

class DiDevice : public Counted<TRQDIDevice> {
  public:
    int UpdateDiState(char state, bool first) override {
        SaveCache(std::to_string(DataId()), std::string(1, state), 0);
        return (state == '1' ? 1 : 0) + (first ? 10 : 0);
    }
};

class AiDevice : public Counted<TRQAIDevice> {
  public:
    float UpdateAiValue(uint16_t sample) override {
        SaveCache(std::to_string(DataId()), std::to_string(sample), 0);
        return sample / 10.0f;
    }
};

class SpDevice : public Counted<TRQSPDevice> {
  public:
    int RefreshStatus() override {
        TRQSPDevice::RefreshStatus();
        const unsigned char req[] = {0x01, 0x03};
        return SendData(req, sizeof req);
    }
};

class SocketDevice : public Counted<TRQSocketDevice> {
  public:
    int Poll() override { return 7; }
};

class DiProvider : public TRQDIDeviceProvider {
  public:
    TRQDIDevice* create() override { return new DiDevice; }
};
class AiProvider : public TRQAIDeviceProvider {
  public:
    TRQAIDevice* create() override { return new AiDevice; }
};
class SpProvider : public TRQSPDeviceProvider {
  public:
    TRQSPDevice* create() override { return new SpDevice; }
};
class SocketProvider : public TRQSocketDeviceProvider {
  public:
    TRQSocketDevice* create() override { return new SocketDevice; }
};
class NullProvider : public TRQSPDeviceProvider {
  public:
    TRQSPDevice* create() override { return nullptr; }
};

}  // namespace

extern "C" void get_providers(std::vector<std::shared_ptr<Provider>>& out) {
#ifdef PLUGIN_NULL
    out.push_back(nullptr);
    out.push_back(std::make_shared<NullProvider>());
#endif
    if (PLUGIN_KINDS & 1) out.push_back(std::make_shared<DiProvider>());
    if (PLUGIN_KINDS & 2) out.push_back(std::make_shared<AiProvider>());
    if (PLUGIN_KINDS & 4) out.push_back(std::make_shared<SpProvider>());
    if (PLUGIN_KINDS & 8) out.push_back(std::make_shared<SocketProvider>());
}

extern "C" int live_devices() {
    return g_live.load();
}

#ifdef PLUGIN_QUERY
extern "C" int Query(void*, unsigned char, QueryValueCallback, void*) {
    return 1;
}
#endif
