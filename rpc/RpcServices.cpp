#include "rpc/RpcServices.h"

#include "alarm/engine/ThresholdController.h"
#include "base/Globals.h"
#include "core/cache/CacheHelper.h"
#include "db/DatabaseHelper.h"
#include "rpc/DaemonRpcServices.h"

namespace trq::rpc {

std::shared_ptr<RpcServices> ProcessRpcServices() {
    static const std::shared_ptr<RpcServices> services = [] {
        DaemonRpcServices::Links links;
        links.database = []() -> DatabaseHelper& { return DatabaseHelper::Instance(); };
        links.engine = []() -> ThresholdController& { return ThresholdController::Instance(); };
        links.devices = [] { return gDriverManager.get(); };
        links.controller = [] { return g3rdController; };
        links.board = [] { return gBoardHAL; };
        links.cache = [] { return &CacheHelper::Instance(); };
        links.system = MachineSystemActions();
        // Not connected yet: the device core's "thresholds changed" broadcast.
        return std::make_shared<DaemonRpcServices>(std::move(links));
    }();
    return services;
}

}  // namespace trq::rpc
