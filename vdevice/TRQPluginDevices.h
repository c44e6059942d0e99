// Device classes that DI, AI and socket driver plug-ins derive from. The
// daemon calls their first own slot (23) by position.
#pragma once

#include <cstdint>
#include <string>

#include "vdevice/TRQVDevice.h"

// A device on one digital input.
class TRQDIDevice : public TRQVDevice {
public:
    ~TRQDIDevice() override;
    // 23: a sampled state ('1' or '0'); first is set on the channel's first
    // delivery. The result is the driver's.
    virtual int UpdateDiState(char state, bool first) = 0;
};

// A device on one analogue input.
class TRQAIDevice : public TRQVDevice {
public:
    ~TRQAIDevice() override;
    // 23: a raw 16-bit sample; returns the value the device derives from it.
    virtual float UpdateAiValue(uint16_t sample) = 0;
};

// A device reached over its own network socket, polled by a thread of its
// socket port.
class TRQSocketDevice : public TRQVDevice {
public:
    ~TRQSocketDevice() override;
    // 23 to 25: the controller's socket operations for this device.
    virtual int StartSocket(std::string host, unsigned short port);
    virtual int CloseSocket(int socket);
    virtual int SendSocketData(int socket, const unsigned char* data, unsigned len);
    // 26: one poll.
    virtual int Poll() = 0;
};
