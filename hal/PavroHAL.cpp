/*
 * Reaches all of the board's channels through block transfers on the shared I2cBus. The
 * constructor opens the bus, and if that fails every sampling or write call that needs it answers
 * -1. One status block supplies DIs and DO states together, while AIs come from a block of their
 * own; a failed block read clears the channels it would have filled.
 */
#include "hal/PavroHAL.h"

#include "base/PrintLine.h"
#include "hal/I2cBus.h"

// bus_ is declared before ready_ and so is set first, which the Open call through it needs.
PavroHAL::PavroHAL(I2cBus& bus, const trq::BoardHalEnv& env)
    : FsuBaseHAL("pavro", env), bus_(&bus), ready_(bus_->Open() != -1) {}

PavroHAL::~PavroHAL() {
    // The bus object belongs to the caller; only its descriptor is closed here, and only if
    // opening it worked.
    if (ready_) bus_->Close();
    ready_ = false;
}

int PavroHAL::WriteDO(int index, char value) {
    if (!ready_) {
        trq::PrintLine("PavroHAL I2C Device Not Ready, WriteDO Ignored");
        return -1;
    }
    // The unsigned cast turns a negative index into a huge one, so a single comparison rejects
    // both ends.
    if (static_cast<unsigned>(index) >= static_cast<unsigned>(kDoCount)) return -1;
    // Output number (1-based), value byte, then zeros.
    uint8_t cmd[kDoCommandLength] = {static_cast<uint8_t>(index + 1), static_cast<uint8_t>(value), 0, 0, 0};
    I2cRequest req{kAddress, kDoReg, cmd, kDoCommandLength};
    return bus_->writeWord(req) == 1 ? 0 : -1;
}

int PavroHAL::ReadAllDI() {
    if (!ready_) {
        trq::PrintLine("PavroHAL I2C Device Not Ready, DI Sample Ignored");
        return -1;
    }
    uint8_t block[kBlockLength] = {};
    I2cRequest req{kAddress, kStatusReg, block, kBlockLength};
    if (bus_->readWord(req) != 1) {
        // No fresh states: drop the old ones and let the sampler skip the pass.
        for (int c = 0; c < kDiCount; ++c) ClearDI(c);
        for (int c = 0; c < kDoCount; ++c) ClearDO(c);
        return -1;
    }
    auto bit = [&block](int byte, int b) { return (block[byte] >> b) & 1; };
    // DI 10 is bit 2 of byte 1, with bit 0 the lowest.
    for (int c = 0; c < 32; ++c) SetDI(c, bit(c / 8, c % 8) ? '1' : '0');
    // DO states follow in bytes 4 to 7: DO 9 is bit 1 of byte 5.
    for (int c = 0; c < kDoCount; ++c) SetDO(c, static_cast<int16_t>(bit(4 + c / 8, c % 8)));
    // DI 32 and up continue the same layout from byte 8 on.
    for (int c = 32; c < kDiCount; ++c) SetDI(c, bit(8 + (c - 32) / 8, (c - 32) % 8) ? '1' : '0');
    return 0;
}

int PavroHAL::ReadAllDO() {
    return 0;
}

int PavroHAL::ReadAllAI() {
    if (!ready_) {
        trq::PrintLine("PavroHAL I2C Device Not Ready, AI Sample Ignored");
        return -1;
    }
    uint8_t block[kBlockLength] = {};
    I2cRequest req{kAddress, kAiReg, block, kBlockLength};
    if (bus_->readWord(req) != 1) {
        for (int i = 0; i < kAiCount; ++i) ClearAI(i);
        return -1;
    }
    for (int i = 0; i < kAiCount; ++i) {
        // Low byte first: bytes 0x00, 0x08 give 2048, which becomes 2.5 V on the 5 V scale of 4096
        // steps.
        unsigned count = block[2 * i] | (block[2 * i + 1] << 8);
        SetAI(i, static_cast<float>(count * 5.0 / 4096));
    }
    return 0;
}
