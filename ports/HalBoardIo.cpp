#include "hal/FsuBaseHAL.h"
#include "ports/BoardIo.h"

namespace trq {

std::string HalBoardIo::BoardName() {
    return hal_ ? hal_->board_name : std::string();
}
std::string HalBoardIo::GetSerialDevice(int index) {
    return hal_ ? hal_->GetSerialDevice(index) : std::string();
}
int HalBoardIo::ReadAllDI() {
    return hal_ ? hal_->ReadAllDI() : -1;
}
int HalBoardIo::ReadAllAI() {
    return hal_ ? hal_->ReadAllAI() : -1;
}
signed char HalBoardIo::GetDI(int index) {
    return hal_ ? static_cast<signed char>(hal_->GetDI(index)) : -1;
}
float HalBoardIo::GetAI(int index) {
    return hal_ ? hal_->GetAI(index) : -1.0f;
}
int HalBoardIo::WriteDO(int index, char value) {
    return hal_ ? hal_->WriteDO(index, value) : -1;
}
SampleLayout HalBoardIo::SamplingLayout() {
    return hal_ ? hal_->SamplingLayout() : SampleLayoutOfRevision(board_version_);
}

}  // namespace trq
