/*
 * Builds the handler's services and the import's callbacks from process-wide instances and
 * globals. The service object is made on the first call and shared by later ones, while its links
 * read the globals anew at each request, so a device core or plug-in that arrives later is found.
 * The import's callbacks reach the singletons in the same late way, but its folder is copied when
 * they are built. The default handler constructor joins the two.
 */
#include "rpc/RpcServices.h"

#include "alarm/engine/ThresholdController.h"
#include "base/Globals.h"
#include "base/Options.h"
#include "core/DriverManager.h"
#include "core/cache/CacheHelper.h"
#include "db/DatabaseHelper.h"
#include "rpc/DaemonRpcServices.h"
#include "rpc/OperatorThresholdImport.h"
#include "rpc/ThriftServerHandler.h"

namespace trq::rpc {

std::shared_ptr<RpcServices> ProcessRpcServices() {
    // A function-local static is initialised once, even when several threads make the first call
    // together.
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
            // The loaded shared_ptr is held for the whole call, so the manager cannot be destroyed
            // during the notification.
            if (auto devices = std::atomic_load(&gDriverManager)) devices->NotifyThresholdChanged();
        };
        return std::make_shared<DaemonRpcServices>(std::move(links));
    }();
    return services;
}

OperatorImportServices ProcessOperatorImportServices() {
    OperatorImportServices s;
    s.config_key = [](const std::string& key) { return DatabaseHelper::Instance().GetConfigKey(key); };
    s.cache_get = [](const std::string& key, std::string& value) {
        return CacheHelper::Instance().GetCacheValue(key, value);
    };
    s.cache_set_text = [](const std::string& key, const std::string& value, unsigned expiry) {
        return CacheHelper::Instance().SetCacheText(key, value, expiry);
    };
    s.update_device_threshold = [](const std::string& device_id, const std::string& setting) {
        return DatabaseHelper::Instance().UpdateDeviceThreshold(device_id, setting);
    };
    s.folder = operator_config_path;
    return s;
}

}  // namespace trq::rpc

ThriftServerHandler::ThriftServerHandler()
    : ThriftServerHandler(trq::rpc::ProcessRpcServices(), trq::rpc::ProcessOperatorImportServices()) {}
