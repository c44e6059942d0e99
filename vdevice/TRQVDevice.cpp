#include "vdevice/TRQVDevice.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>

#include "vdevice/JsonInt.h"

namespace {

// The rates a Linux serial port takes (the termios speeds).
bool IsLineRate(int baud) {
    static const int kRates[] = {50,      75,      110,     134,     150,     200,    300,     600,
                                 1200,    1800,    2400,    4800,    9600,    19200,  38400,   57600,
                                 115200,  230400,  460800,  500000,  576000,  921600, 1000000, 1152000,
                                 1500000, 2000000, 2500000, 3000000, 3500000, 4000000};
    return std::find(std::begin(kRates), std::end(kRates), baud) != std::end(kRates);
}

}  // namespace

TRQVDevice::TRQVDevice() = default;

TRQVDevice::~TRQVDevice() = default;

void TRQVDevice::Reset() {}

int TRQVDevice::InitV(TRQVDevice* parent, unsigned id, const Json::Value& settings) {
    return Init(parent ? parent->controller : std::weak_ptr<TRQController>(), id, settings);
}

int TRQVDevice::Init(std::weak_ptr<TRQController> ctrl, unsigned id, const Json::Value& settings) {
    controller = std::move(ctrl);
    data_id = id;
    const Json::Value& app = settings.isObject() ? settings["appSetting"] : Json::Value::nullSingleton();
    int n = 0;
    if (vdevice::ReadIntSetting(app, "addr", 0, 255, n)) address = static_cast<unsigned char>(n);
    // Only a rate a serial port can be set to; any other keeps the driver's own.
    if (vdevice::ReadIntSetting(app, "baud", 1, 4000000, n) && IsLineRate(n)) baud = n;
    if (vdevice::ReadIntSetting(app, "parity", 0, 4, n)) parity = n;
    if (vdevice::ReadIntSetting(app, "stop_bits", 1, 2, n)) stop_bits = n;
    if (vdevice::ReadIntSetting(app, "char_size", 5, 8, n)) char_size = n;
    InitSetting(settings);
    return 1;
}

int TRQVDevice::InitSetting(const Json::Value&) {
    return 1;
}

bool TRQVDevice::IsSupportDevice(const std::string& model) const {
    return model == device_type;
}

std::shared_ptr<TRQVDevice> TRQVDevice::GetChildVDevice(unsigned) {
    return {};
}

std::vector<std::shared_ptr<TRQVDevice>> TRQVDevice::GetAllChildVDevices() {
    return {};
}

int TRQVDevice::SendSP(int type, const unsigned char* data, unsigned len, bool flag) {
    auto c = controller.lock();
    return c ? c->SendSP(data_id, type, data, len, flag) : 0;
}

int TRQVDevice::SendDelayData(int value) {
    auto c = controller.lock();
    return c ? c->SendDelayData(data_id, value) : 0;
}

int TRQVDevice::SendDoData(int channel, char value) {
    auto c = controller.lock();
    return c ? c->SendDoData(channel + 1, value) : 0;
}

int TRQVDevice::ReadDi(int channel) {
    auto c = controller.lock();
    return c ? c->ReadDi(channel + 1) : -1;
}

float TRQVDevice::ReadAi(int channel) {
    auto c = controller.lock();
    return c ? c->ReadAi(channel + 1) : -1.0f;
}

float TRQVDevice::Get_SP_Value(unsigned id, const std::string& key) {
    auto c = controller.lock();
    if (!c) throw std::out_of_range("数据未就绪");
    return c->Get_SP_Value(id, key);
}

int TRQVDevice::CheckThreshold(const std::string& key, const std::string&, float value, int signal_index) {
    auto c = controller.lock();
    return c ? c->DoCheckThreshold(data_id, key, value, signal_index) : 0;
}

int TRQVDevice::DoBatchCheckThreshold(const std::vector<rule_value>& batch) {
    auto c = controller.lock();
    return c ? c->DoBatchCheckThreshold(data_id, batch) : 0;
}

void TRQVDevice::CheckThresholdWork(std::function<void()> job) {
    if (auto c = controller.lock()) c->CheckThresholdWork(std::move(job));
}

int TRQVDevice::SaveDeviceHistory(const unsigned char* data, unsigned len) {
    auto c = controller.lock();
    return c ? c->SaveDeviceHistory(data_id, device_type, data, len) : 0;
}

int TRQVDevice::SaveCache(const std::string& key, const char* data, unsigned len, unsigned expiry) {
    auto c = controller.lock();
    return c ? c->SaveCache(key, data, len, expiry) : 0;
}

int TRQVDevice::SaveCache(const std::string& key, const std::string& value, unsigned expiry) {
    auto c = controller.lock();
    return c ? c->SaveCache(key, value, expiry) : 0;
}

int TRQVDevice::GetCacheValue(const std::string& key, std::string& out) {
    auto c = controller.lock();
    return c ? c->GetCacheValue(key, out) : 0;
}

int TRQVDevice::GetCacheInt(const std::string& key, int& out) {
    auto c = controller.lock();
    return c ? c->GetCacheInt(key, out) : 0;
}
