// Default bodies of the daemon's device root class. They are compiled into the
// device library so that the daemon and every plug-in share one copy of them
// (and of the class's vtable and type_info).
#include "core/VDeviceInterface.h"

#include <stdexcept>

float VDeviceInterface::Get_Value(unsigned, const std::string&) const {
    throw std::out_of_range("数据未就绪");
}

int VDeviceInterface::LoadFromCache(const std::string& value) {
    return LoadFromBuffer(value.data(), static_cast<int>(value.size()));
}

unsigned VDeviceInterface::DataId() const {
    return data_id;
}

const std::string& VDeviceInterface::DeviceType() const {
    return device_type;
}

int VDeviceInterface::DeviceIoControl(int, const void*, int, void*, int, int&) {
    return -2;
}

void VDeviceInterface::RoundDone() {}

bool VDeviceInterface::UseControllerDb() {
    return use_controller_db;
}
