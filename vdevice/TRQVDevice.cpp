/*
 * Sets a device up from its settings and passes its operations to the controller. Init stores the
 * weak controller and the data_id that the helpers use, so it has to come first. Some helpers add
 * data_id to the call, while the channel, cache and Get_SP_Value helpers pass only what the caller
 * names.
 */
#include "vdevice/TRQVDevice.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>

#include "vdevice/JsonInt.h"
#include "vdevice/ControllerSeat.h"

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
    // Calls the virtual Init, so a derived class's own settings are read for a child as well. A
    // null parent gives an empty controller pointer, and the child's helpers then take their
    // failure paths.
    return Init(parent ? parent->controller : std::weak_ptr<TRQController>(), id, settings);
}

int TRQVDevice::Init(std::weak_ptr<TRQController> ctrl, unsigned id, const Json::Value& settings) {
    controller = std::move(ctrl);
    data_id = id;
    // Settings that are no object, or lack appSetting, give a null value here; the reads below
    // then fail and the members keep what they held.
    const Json::Value& app = settings.isObject() ? settings["appSetting"] : Json::Value::nullSingleton();
    int n = 0;
    // n is shared by the reads, so it counts only where its own read succeeded: after a baud of
    // 9600, a parity of 9 is refused and n still holds 9600.
    if (vdevice::ReadIntSetting(app, "addr", 0, 255, n)) address = static_cast<unsigned char>(n);
    // Only a rate a serial port can be set to; any other keeps the driver's own.
    if (vdevice::ReadIntSetting(app, "baud", 1, 4000000, n) && IsLineRate(n)) baud = n;
    if (vdevice::ReadIntSetting(app, "parity", 0, 4, n)) parity = n;
    if (vdevice::ReadIntSetting(app, "stop_bits", 1, 2, n)) stop_bits = n;
    if (vdevice::ReadIntSetting(app, "char_size", 5, 8, n)) char_size = n;
    // Last, so that a driver's override finds the controller, data_id and serial parameters
    // already set.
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
    return vdevice::WithController(controller, 0, [&](TRQController& c) {
        return c.SendSP(data_id, type, data, len, flag);
    });
}

int TRQVDevice::SendDelayData(int value) {
    return vdevice::WithController(controller, 0, [&](TRQController& c) {
        return c.SendDelayData(data_id, value);
    });
}

int TRQVDevice::SendDoData(int channel, char value) {
    return vdevice::WithController(controller, 0, [&](TRQController& c) {
        // The channel alone names the output, so no data_id goes along; channel 0 goes out as 1.
        return c.SendDoData(channel + 1, value);
    });
}

int TRQVDevice::ReadDi(int channel) {
    return vdevice::WithController(controller, -1, [&](TRQController& c) {
        return c.ReadDi(channel + 1);
    });
}

float TRQVDevice::ReadAi(int channel) {
    return vdevice::WithController(controller, -1.0f, [&](TRQController& c) {
        return c.ReadAi(channel + 1);
    });
}

float TRQVDevice::Get_SP_Value(unsigned id, const std::string& key) {
    // id is the caller's choice, not this device's data_id. The fallback is a function because it
    // must throw only when the controller is gone; its float return type is spelled out since a
    // body that only throws would be deduced as void.
    return vdevice::WithControllerOr(
        controller, [&](TRQController& c) { return c.Get_SP_Value(id, key); },
        []() -> float { throw std::out_of_range("数据未就绪"); });
}

int TRQVDevice::CheckThreshold(const std::string& key, const std::string&, float value, int signal_index) {
    return vdevice::WithController(controller, 0, [&](TRQController& c) {
        return c.DoCheckThreshold(data_id, key, value, signal_index);
    });
}

int TRQVDevice::DoBatchCheckThreshold(const std::vector<rule_value>& batch) {
    return vdevice::WithController(controller, 0, [&](TRQController& c) {
        return c.DoBatchCheckThreshold(data_id, batch);
    });
}

void TRQVDevice::CheckThresholdWork(std::function<void()> job) {
    // When the controller is gone the job is dropped without having run, and the caller gets no
    // sign of it.
    vdevice::WithControllerOr(
        controller, [&](TRQController& c) { c.CheckThresholdWork(std::move(job)); }, [] {});
}

int TRQVDevice::SaveDeviceHistory(const unsigned char* data, unsigned len) {
    return vdevice::WithController(controller, 0, [&](TRQController& c) {
        return c.SaveDeviceHistory(data_id, device_type, data, len);
    });
}

int TRQVDevice::SaveCache(const std::string& key, const char* data, unsigned len, unsigned expiry) {
    return vdevice::WithController(controller, 0, [&](TRQController& c) {
        return c.SaveCache(key, data, len, expiry);
    });
}

int TRQVDevice::SaveCache(const std::string& key, const std::string& value, unsigned expiry) {
    return vdevice::WithController(controller, 0, [&](TRQController& c) {
        return c.SaveCache(key, value, expiry);
    });
}

int TRQVDevice::GetCacheValue(const std::string& key, std::string& out) {
    // A result of 0 can mean a missing key or no controller; in the second case out is untouched.
    return vdevice::WithController(controller, 0, [&](TRQController& c) {
        return c.GetCacheValue(key, out);
    });
}

int TRQVDevice::GetCacheInt(const std::string& key, int& out) {
    return vdevice::WithController(controller, 0, [&](TRQController& c) {
        return c.GetCacheInt(key, out);
    });
}
