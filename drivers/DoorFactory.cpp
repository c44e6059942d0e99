#include "db/DatabaseHelper.h"
#include "drivers/BuiltinDrivers.h"
#include "drivers/door/DoorQMB.h"

namespace trq {

std::shared_ptr<TRQSPDevice> MakeDoorController() {
    return std::make_shared<DoorQMB>(DatabaseHelper::Instance());
}

}  // namespace trq
