// PortSlots: the port operations the devices ask for through their
// controller (open, close, delay, write, DO write) and the board's DI and AI
// reads. A device's row names its port: a local serial port goes to the port
// manager, a port above 10000 to its network serial session.
//
// During a device call on a line the call waits where an operation must
// (a pause, the line's turn and the pause before a write, a frame still
// going out), its line's thread asleep (SerialLine::Call), so no loop
// thread waits and every slot answers what really happened. Outside any
// call on a line they run on the caller's thread, pauses included.
#pragma once

#include <memory>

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

    DeviceServices& services_;
    const std::shared_ptr<const DeviceTables> devices_;
    const std::shared_ptr<NetworkPorts> network_;
};
