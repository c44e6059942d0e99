#pragma once
#include <memory>
#include <string>

#include "drivers/HuxConnection.h"

class DatabaseHelper;
class DevManager;
class SharedLibrary;
class TRQSPDevice;
namespace trq {
// Outside-driver device over a legacy "Query" library; library is the registry's slot for it (query_libraries entry),
// ports the port layer that lets go of the device's port before the library opens it (null: none).
std::shared_ptr<TRQSPDevice> MakeQueryLibraryDevice(const std::string& model, std::unique_ptr<SharedLibrary>* library,
                                                    DevManager* ports);
// Outside-driver device for "rx4300-"/"rx4400-" (protocol-parsing service at hux) and "quorvane-" models.
std::shared_ptr<TRQSPDevice> MakeOutsideDriverDevice(const std::string& model, const HuxAddress& hux = {});
// Door-access controller for the model "doorqmb", keeping its users and
// records in db.
std::shared_ptr<TRQSPDevice> MakeDoorController(DatabaseHelper& db);
}
