/*
 * Forwards the session's port calls to DevManager and its relay calls to the board HAL. Either
 * pointer may be null, so each method tests what it uses and otherwise returns a fixed answer or
 * does nothing.
 */
#include "north/TRQSessionPorts.h"

#include "hal/FsuBaseHAL.h"
#include "ports/DevManager.h"

namespace trq {

bool TRQSessionPorts::HasSerialPort(int index) {
    // The HAL knows which ports exist and DevManager operates them, so a port counts only when
    // both are there.
    return hal_ != nullptr && dev_ != nullptr && hal_->SerialNodes().count(index) > 0;
}

bool TRQSessionPorts::HasDoChannel(int index) {
    return hal_ != nullptr && hal_->DOPaths().count(index) > 0;
}

bool TRQSessionPorts::IsDoGpio(int gpio) {
    return hal_ != nullptr && hal_->IsDoGpio(gpio);
}

int TRQSessionPorts::OpenSP(int index, int bit_rate, int char_size, int stop_bit_size) {
    return dev_ ? dev_->OpenSP(index, bit_rate, char_size, stop_bit_size) : 0;
}

void TRQSessionPorts::WriteSP(int index, const unsigned char* data, int len, int parity) {
    if (dev_) dev_->WriteSP(index, data, len, parity);
}

int TRQSessionPorts::CloseSP(int index) {
    return dev_ ? dev_->CloseSP(index) : 0;
}

void TRQSessionPorts::DelayData(int index, int n) {
    if (dev_) dev_->DelayData(index, n);
}

int TRQSessionPorts::WriteDO(int index, char value) {
    // Without a HAL the answer is -1, unlike the serial calls, which answer 0 without a
    // DevManager.
    return hal_ ? hal_->WriteDO(index, value) : -1;
}

int TRQSessionPorts::WriteGpioByNum(int gpio, char value) {
    return hal_ ? hal_->WriteRelayGpio(gpio, value) : -1;
}

}  // namespace trq
