#include "rpc/RpcServices.h"

#include "alarm/engine/ThresholdController.h"
#include "base/Globals.h"
#include "core/DriverManager.h"
#include "core/cache/CacheHelper.h"
#include "db/DatabaseHelper.h"
#include "rpc/DaemonRpcServices.h"

namespace trq::rpc {

std::shared_ptr<RpcServices> ProcessRpcServices() {
    static const std::shared_ptr<RpcServices> services = [] {
        DaemonRpcServices::Links links;
        links.database = []() -> DatabaseHelper& { return DatabaseHelper::Instance(); };
        links.engine = []() -> ThresholdController& { return ThresholdController::Instance(); };
        // Start-up publishes the manager while the RPC threads already run.
        links.devices = [] { return std::atomic_load(&gDriverManager).get(); };
        links.controller = [] { return g3rdController.load(); };
        links.board = [] { return gBoardHAL; };
        links.cache = [] { return &CacheHelper::Instance(); };
        links.system = MachineSystemActions();
        links.notify_threshold_changed = [] {
            if (auto devices = std::atomic_load(&gDriverManager)) devices->NotifyThresholdChanged();
        };
        return std::make_shared<DaemonRpcServices>(std::move(links));
    }();
    return services;
}

}  // namespace trq::rpc
