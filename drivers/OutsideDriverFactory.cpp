/*
 * Builds both kinds of outside device from one class, TRQ3rdDriver: the constructor picked by the
 * arguments decides between a library's query function and the modes chosen by model name.
 */
#include "drivers/BuiltinDrivers.h"
#include "drivers/TRQ3rdDriver.h"

namespace trq {

std::shared_ptr<TRQSPDevice> MakeQueryLibraryDevice(const std::string& model, std::unique_ptr<SharedLibrary>* library,
                                                    DevManager* ports) {
    return std::make_shared<TRQ3rdDriver>(model, library, ports);
}

std::shared_ptr<TRQSPDevice> MakeOutsideDriverDevice(const std::string& model, const HuxAddress& hux) {
    return std::make_shared<TRQ3rdDriver>(model, hux);
}

}  // namespace trq
