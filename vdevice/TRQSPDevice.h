// TRQSPDevice: a device on a serial port (local or network), polled by the
// device core's refresh cycle: RefreshStatus writes a request, each received
// chunk goes to process, Reset ends the round.
//
// Binary contract: slots 23 to 30 in the order declared here.
#pragma once

#include <chrono>

#include "vdevice/TRQVDevice.h"

class TRQSPDevice : public TRQVDevice {
public:
    static constexpr unsigned kReceiveBufferSize = 4096;

    TRQSPDevice();
    ~TRQSPDevice() override;

    void Reset() override;
    int Init(std::weak_ptr<TRQController> controller, unsigned data_id, const Json::Value& settings) override;

    // 23: starts a round. Non-zero means a request was just written and its
    // answer is awaited. The base only marks the device busy, empties the
    // receive buffer and returns 0.
    virtual int RefreshStatus();
    // 24: one received chunk. Non-zero means the exchange goes on; 0 ends the
    // device's turn. The base only notes the time and returns 0.
    virtual int process(unsigned char* data, unsigned len);
    // 25: a round is in progress.
    virtual bool IsProcessing();
    // 26: a round has been in progress for longer than the answer time-out
    // ("timeout" in appSetting, seconds; 10 by default).
    virtual bool IsStalled();
    // 27 to 30: the controller's operations for this device's port.
    virtual int SendData(const unsigned char* data, unsigned len);
    virtual int SendParityData(const unsigned char* data, unsigned len, EnumParity parity);
    virtual int OpenPort();  // with this device's baud, char size and stop bits
    virtual int ClosePort();

protected:
    unsigned char recv_buffer[kReceiveBufferSize] = {};
    unsigned recv_len = 0;  // bytes held in recv_buffer
    bool busy = false;
    bool outside_port = false;  // the port is driven by an outside library
    int answer_timeout = 10;    // seconds
    std::chrono::steady_clock::time_point round_started{};
    std::chrono::steady_clock::time_point last_receive{};
};
