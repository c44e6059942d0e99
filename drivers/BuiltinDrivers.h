// Makers of the daemon's built-in serial drivers, chosen by the serial
// builder after the driver plug-ins and the legacy libraries.
#pragma once
#include <memory>
#include <string>
class SharedLibrary;
class TRQSPDevice;
namespace trq {
// Outside-driver device over a legacy "Query" library; library is the registry's slot for it (query_libraries
// entry).
std::shared_ptr<TRQSPDevice> MakeQueryLibraryDevice(const std::string& model,
                                                    std::unique_ptr<SharedLibrary>* library);
// Outside-driver device for "rx4300-"/"rx4400-" (protocol-parsing service) and "quorvane-" models.
std::shared_ptr<TRQSPDevice> MakeOutsideDriverDevice(const std::string& model);
// Door-access controller for the model "doorqmb".
std::shared_ptr<TRQSPDevice> MakeDoorController();
}  // namespace trq
