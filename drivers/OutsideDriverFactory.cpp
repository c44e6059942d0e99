#include "drivers/BuiltinDrivers.h"
#include "vdevice/TRQSPDevice.h"

namespace trq {

// The outside-driver device is not built yet: no device for these models.
std::shared_ptr<TRQSPDevice> MakeQueryLibraryDevice(const std::string&, std::unique_ptr<SharedLibrary>*) {
    return nullptr;
}

std::shared_ptr<TRQSPDevice> MakeOutsideDriverDevice(const std::string&) {
    return nullptr;
}

}  // namespace trq
