// The "pavro" board: every DI, DO and AI sits behind one I/O controller at
// I2C address 0x22 on "/dev/i2c-0"; DOs are written by a command to it. Every
// transfer goes through the board's one I2cBus (handed over by the board
// step) and its lock, so sampling passes and DO writes run one after another.
#pragma once

#include <cstdint>

#include "hal/FsuBaseHAL.h"

class I2cBus;

class PavroHAL : public FsuBaseHAL {
  public:
    // Opens the bus, which outlives the HAL; env as FsuBaseHAL's (its GPIO
    // writer required).
    PavroHAL(I2cBus& bus, const trq::BoardHalEnv& env);
    ~PavroHAL() override;

    int WriteDO(int index, char value) override;
    int ReadAllDI() override;  // DIs and the DO read-back, from the status block
    int ReadAllDO() override;  // nothing: the DO states come with the DI pass
    int ReadAllAI() override;

    bool ready() const { return ready_; }
    // The bus its transfers go through (the board step's).
    I2cBus& bus() const { return *bus_; }

    static constexpr uint8_t kAddress = 0x22;
    static constexpr uint16_t kStatusReg = 0x0020;
    static constexpr uint16_t kAiReg = 0x0030;
    static constexpr uint16_t kDoReg = 0x0040;
    static constexpr int kBlockLength = 17;
    static constexpr int kDoCommandLength = 5;
    static constexpr int kDoCount = 32;
    static constexpr int kDiCount = 42;  // 0..31 in bytes 0-3, 32..41 in bytes 8-9
    static constexpr int kAiCount = 8;

  private:
    I2cBus* bus_;
    bool ready_;
};
