#include "drivers/BuiltinMakers.h"

#include "drivers/BuiltinDrivers.h"

DriverManager::BuiltinMakers trq::BuiltinDriverMakers(DatabaseHelper& db, DevManager* ports) {
    auto query_library = [ports](const std::string& model, std::unique_ptr<SharedLibrary>* library) {
        return MakeQueryLibraryDevice(model, library, ports);
    };
    return {query_library, &MakeOutsideDriverDevice, [&db] { return MakeDoorController(db); }};
}
