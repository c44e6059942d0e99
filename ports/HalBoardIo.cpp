/*
 * Forwards each board operation unchanged to the HAL, adding no lock, cache or check of the index,
 * so results and failures reach the sampler and the ports as the HAL gives them.
 */
#include "hal/FsuBaseHAL.h"
#include "ports/BoardIo.h"

namespace trq {

std::string HalBoardIo::BoardName() {
    return hal_.board_name;
}
std::string HalBoardIo::GetSerialDevice(int index) {
    return hal_.GetSerialDevice(index);
}
int HalBoardIo::ReadAllDI() {
    return hal_.ReadAllDI();
}
int HalBoardIo::ReadAllAI() {
    return hal_.ReadAllAI();
}
signed char HalBoardIo::GetDI(int index) {
    // Keeps the "no value" mark at -1 even where plain char is unsigned.
    return static_cast<signed char>(hal_.GetDI(index));
}
float HalBoardIo::GetAI(int index) {
    return hal_.GetAI(index);
}
int HalBoardIo::WriteDO(int index, char value) {
    return hal_.WriteDO(index, value);
}
SampleLayout HalBoardIo::SamplingLayout() {
    return hal_.SamplingLayout();
}

}  // namespace trq
