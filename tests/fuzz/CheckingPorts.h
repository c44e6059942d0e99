// A port layer for the central-session fuzz targets: every port and relay
// exists, and each call checks the bounds the command table must keep.
#pragma once

#include "north/TRQSessionCommands.h"
#include "north/TRQSessionFrame.h"

namespace trq::fuzz {

class CheckingPorts : public trq::SessionPortLayer {
  public:
    bool HasSerialPort(int) override { return true; }
    bool HasDoChannel(int) override { return true; }
    bool IsDoGpio(int) override { return true; }
    int OpenSP(int, int bit_rate, int, int) override {
        if (bit_rate < 0 || bit_rate > 0xFFFF) __builtin_trap();  // the baud field is unsigned 16-bit
        return 1;
    }
    void WriteSP(int, const unsigned char* data, int len, int) override {
        if (len < 0 || len > static_cast<int>(trq::kMaxBodyLength)) __builtin_trap();
        volatile unsigned char sink = 0;
        for (int i = 0; i < len; ++i) sink ^= data[i];
        static_cast<void>(sink);
    }
    int CloseSP(int) override { return 1; }
    void DelayData(int, int n) override {
        if (n < 0 || n > static_cast<int>(trq::kMaxDelayCount)) __builtin_trap();
    }
    int WriteDO(int index, char) override { return index < 0 ? __builtin_trap(), -1 : 0; }
    int WriteGpioByNum(int, char) override { return 0; }
};

}  // namespace trq::fuzz
