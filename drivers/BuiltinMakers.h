// The device manager's makers of the serial drivers built into the daemon:
// what start-up passes to DriverManager::SetBuiltinMakers, and the tests that
// build those drivers through the manager pass the same.
#pragma once

#include "core/DriverManager.h"

namespace trq {
DriverManager::BuiltinMakers BuiltinDriverMakers();
}
