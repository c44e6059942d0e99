/*
 * Bundles three callables that build devices on demand; the door maker holds db by reference, so
 * db must outlive the returned makers, while hux is copied and ports is kept as a plain pointer.
 */
#include "drivers/BuiltinMakers.h"

#include "drivers/BuiltinDrivers.h"

DriverManager::BuiltinMakers trq::BuiltinDriverMakers(DatabaseHelper& db, DevManager* ports,
                                                      const HuxAddress& hux) {
    auto query_library = [ports](const std::string& model, std::unique_ptr<SharedLibrary>* library) {
        return MakeQueryLibraryDevice(model, library, ports);
    };
    auto outside_driver = [hux](const std::string& model) { return MakeOutsideDriverDevice(model, hux); };
    return {query_library, outside_driver, [&db] { return MakeDoorController(db); }};
}
