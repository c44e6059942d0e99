/*
 * Keeps the state of one polling round and passes port operations to the controller. RefreshStatus
 * sets busy, empties the buffer and stamps the start; busy then lasts until Reset, and IsStalled
 * measures the round's age.
 */
#include "vdevice/TRQSPDevice.h"

#include "vdevice/JsonInt.h"
#include "vdevice/ControllerSeat.h"

TRQSPDevice::TRQSPDevice() = default;

TRQSPDevice::~TRQSPDevice() = default;

void TRQSPDevice::Reset() {
    TRQVDevice::Reset();
    busy = false;
    recv_len = 0;
}

int TRQSPDevice::Init(std::weak_ptr<TRQController> ctrl, unsigned id, const Json::Value& settings) {
    const Json::Value& app = settings.isObject() ? settings["appSetting"] : Json::Value::nullSingleton();
    // Read before the base Init, which ends in InitSetting, so a driver's override there already
    // sees the time-out.
    vdevice::ReadIntSetting(app, "timeout", 0, 86400, answer_timeout);
    return TRQVDevice::Init(std::move(ctrl), id, settings);
}

int TRQSPDevice::RefreshStatus() {
    busy = true;
    recv_len = 0;
    round_started = std::chrono::steady_clock::now();
    return 0;
}

int TRQSPDevice::process(unsigned char*, unsigned) {
    last_receive = std::chrono::steady_clock::now();
    return 0;
}

bool TRQSPDevice::IsProcessing() {
    return busy;
}

bool TRQSPDevice::IsStalled() {
    // Counts from the round's start, not from last_receive, so incoming chunks do not extend it:
    // with a time-out of 10, a round begun at second 100 is stalled from 110.
    return busy && std::chrono::steady_clock::now() - round_started >= std::chrono::seconds(answer_timeout);
}

int TRQSPDevice::SendData(const unsigned char* data, unsigned len) {
    return vdevice::WithController(controller, 0, [&](TRQController& c) {
        return c.SendData(data_id, data, len);
    });
}

int TRQSPDevice::SendParityData(const unsigned char* data, unsigned len, EnumParity p) {
    return vdevice::WithController(controller, 0, [&](TRQController& c) {
        return c.SendParityData(data_id, data, len, p);
    });
}

int TRQSPDevice::OpenPort() {
    return vdevice::WithController(controller, 0, [&](TRQController& c) {
        // Parity is not passed here; it goes with each SendParityData write.
        return c.OpenPort(data_id, baud, char_size, stop_bits);
    });
}

int TRQSPDevice::ClosePort() {
    return vdevice::WithController(controller, 0, [&](TRQController& c) {
        return c.ClosePort(data_id);
    });
}
