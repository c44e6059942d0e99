// The RPC service over the daemon itself: the process-wide singletons and
// the parts start-up hands in, for the handler the server thread makes.
#include "rpc/RpcServices.h"

#include "alarm/engine/ThresholdController.h"
#include "base/Options.h"
#include "core/DriverManager.h"
#include "core/cache/CacheHelper.h"
#include "db/DatabaseHelper.h"
#include "rpc/DaemonRpcServices.h"
#include "rpc/OperatorThresholdImport.h"
#include "rpc/ThriftServerHandler.h"

namespace trq::rpc {

std::shared_ptr<RpcServices> ProcessRpcServices(DaemonParts parts) {
    DaemonRpcServices::Links links;
    links.database = []() -> DatabaseHelper& { return DatabaseHelper::Instance(); };
    links.engine = []() -> ThresholdController& { return ThresholdController::Instance(); };
    // Start-up makes the manager while the RPC threads already run; once
    // made, it is never replaced.
    links.devices = [devices = parts.devices] { return devices ? devices().get() : nullptr; };
    links.controller = std::move(parts.controller);
    links.board = [board = parts.board] { return board; };
    links.cache = [] { return &CacheHelper::Instance(); };
    links.system = MachineSystemActions();
    links.notify_threshold_changed = [devices = std::move(parts.devices)] {
        if (!devices) return;
        if (auto manager = devices()) manager->NotifyThresholdChanged();
    };
    return std::make_shared<DaemonRpcServices>(std::move(links));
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

ThriftServerHandler::ThriftServerHandler(const trq::rpc::DaemonParts& parts)
    : ThriftServerHandler(trq::rpc::ProcessRpcServices(parts), trq::rpc::ProcessOperatorImportServices()) {}
