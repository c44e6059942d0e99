#include "drivers/BuiltinMakers.h"

#include "drivers/BuiltinDrivers.h"

DriverManager::BuiltinMakers trq::BuiltinDriverMakers() {
    return {&MakeQueryLibraryDevice, &MakeOutsideDriverDevice, &MakeDoorController};
}
