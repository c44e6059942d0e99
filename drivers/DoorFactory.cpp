/*
 * Builds the door controller as a shared DoorQMB over the given database helper.
 */
#include "db/DatabaseHelper.h"
#include "drivers/BuiltinDrivers.h"
#include "drivers/door/DoorQMB.h"

namespace trq {

std::shared_ptr<TRQSPDevice> MakeDoorController(DatabaseHelper& db) {
    return std::make_shared<DoorQMB>(db);
}

}  // namespace trq
