// The session's port layer in the daemon: the serial ports of DevManager and
// the DOs of the board HAL, for the central server's commands.
#pragma once

#include "north/TRQSessionCommands.h"

class DevManager;
class FsuBaseHAL;

namespace trq {

// Both objects outlive this one (start-up never frees them). A null one
// answers as a board without ports or DOs.
class TRQSessionPorts final : public SessionPortLayer {
  public:
    TRQSessionPorts(DevManager* dev, FsuBaseHAL* hal) : dev_(dev), hal_(hal) {}

    // A port the board file or detection named.
    bool HasSerialPort(int index) override;
    bool HasDoChannel(int index) override;
    bool IsDoGpio(int gpio) override;
    int OpenSP(int index, int bit_rate, int char_size, int stop_bit_size) override;
    void WriteSP(int index, const unsigned char* data, int len, int parity) override;
    int CloseSP(int index) override;
    void DelayData(int index, int n) override;
    int WriteDO(int index, char value) override;
    // Through the HAL, which writes only a GPIO that is one of its DOs.
    int WriteGpioByNum(int gpio, char value) override;

  private:
    DevManager* dev_;
    FsuBaseHAL* hal_;
};

}  // namespace trq
