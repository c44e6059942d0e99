// PortSlots: the port operations the devices ask for through their
// controller (open, close, delay, write, DO write) and the board's DI and AI
// reads. A device's row names its port: a local serial port goes to the port
// manager, a port above 10000 to its network serial session.
//
// A write and a delay belong to a device call on a line: the call hands
// them to its line and sleeps its own thread meanwhile (LineCall), so no
// loop thread waits and every slot answers what really happened. Called
// outside any call (from a plug-in's own thread, or after the call ended or
// was given up) they write nothing, answer -1 and say so, at most once a
// minute for a device: bytes written between the line's turns would meet
// another device's exchange. Opening and closing the port, DO writes and the
// board's DI and AI reads need no line.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "core/TRQController.h"

class DeviceTables;
class DeviceServices;
class NetworkPorts;

class PortSlots {
  public:
    PortSlots(DeviceServices& services, std::shared_ptr<const DeviceTables> devices,
              std::shared_ptr<NetworkPorts> network);

    int OpenPort(unsigned data_id, int baud, int char_size, int stop_bits);
    int ClosePort(unsigned data_id);
    int SendDelayData(unsigned data_id, int value);
    int SendParityData(unsigned data_id, const unsigned char* data, unsigned len, EnumParity parity);
    // 1 when the output was written, -1 when there is no such output, 0 when
    // the write failed.
    int SendDoData(int channel, char value);
    int ReadDi(int channel) const;
    float ReadAi(int channel) const;

  private:
    template <typename F>
    int OnLocalPort(unsigned data_id, const char* log_text, F&& op);
    // A line slot called outside a device call: -1, and a line at most once
    // a minute for a device.
    int Refuse(const char* slot, unsigned data_id);

    DeviceServices& services_;
    const std::shared_ptr<const DeviceTables> devices_;
    const std::shared_ptr<NetworkPorts> network_;
    std::mutex refused_mu_;
    std::map<unsigned, std::chrono::steady_clock::time_point> refused_;  // refused_mu_: when said last
};
