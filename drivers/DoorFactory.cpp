#include "drivers/BuiltinDrivers.h"
#include "vdevice/TRQSPDevice.h"

namespace trq {

// The door-access controller is not built yet: no device for "doorqmb".
std::shared_ptr<TRQSPDevice> MakeDoorController() {
    return nullptr;
}

}  // namespace trq
