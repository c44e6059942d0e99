// The device manager's makers of the serial drivers built into the daemon:
// what start-up passes to DriverManager::SetBuiltinMakers, and the tests that
// build those drivers through the manager pass the same.
#pragma once

#include "core/DriverManager.h"
#include "drivers/HuxConnection.h"

class DatabaseHelper;
class DevManager;

namespace trq {
// db: where the door controller keeps its users and records. ports: the port
// layer whose port a "Query" library device lets go of before its library
// opens it (start-up's device manager); null: none is. hux: where the
// outside drivers reach the protocol-parsing service (start-up's options).
DriverManager::BuiltinMakers BuiltinDriverMakers(DatabaseHelper& db, DevManager* ports = nullptr,
                                                 const HuxAddress& hux = {});
}
