// The RPC service over the daemon itself: the parts start-up hands in, for
// the handler the server thread makes.
#include "rpc/RpcServices.h"

#include "alarm/engine/ThresholdController.h"
#include "core/DriverManager.h"
#include "core/cache/CacheHelper.h"
#include "db/DatabaseHelper.h"
#include "rpc/DaemonRpcServices.h"
#include "rpc/OperatorThresholdImport.h"
#include "rpc/ThriftServerHandler.h"

namespace trq::rpc {

// The links hold the accessors themselves, not what they answer. They run when a request needs
// them, so building the service does not make the database, engine, cache or device core.
std::shared_ptr<RpcServices> ProcessRpcServices(DaemonParts parts) {
    DaemonRpcServices::Links links;
    links.database = parts.database;
    links.engine = parts.engine;
    // Start-up makes the manager while the RPC threads already run; once
    // made, it is never replaced.
    links.devices = [devices = parts.devices] { return devices ? devices().get() : nullptr; };
    links.controller = std::move(parts.controller);
    links.board = [board = parts.board] { return board; };
    // The accessor answers with a reference, so this link never gives null, and parts.cache must
    // be set.
    links.cache = [cache = parts.cache] { return &cache(); };
    links.system = MachineSystemActions();
    // parts.devices may be moved only now, after links.devices took its copy above.
    links.notify_threshold_changed = [devices = std::move(parts.devices)] {
        if (!devices) return;
        // manager keeps the device core alive until the notification returns.
        if (auto manager = devices()) manager->NotifyThresholdChanged();
    };
    return std::make_shared<DaemonRpcServices>(std::move(links));
}

// Each callback holds its own copy of an accessor, and the folder is copied too, so parts may go
// away once this returns.
OperatorImportServices ProcessOperatorImportServices(const DaemonParts& parts) {
    OperatorImportServices s;
    s.config_key = [db = parts.database](const std::string& key) { return db().GetConfigKey(key); };
    s.cache_get = [cache = parts.cache](const std::string& key, std::string& value) {
        return cache().GetCacheValue(key, value);
    };
    s.cache_set_text = [cache = parts.cache](const std::string& key, const std::string& value,
                                             unsigned expiry) {
        return cache().SetCacheText(key, value, expiry);
    };
    s.update_device_threshold = [db = parts.database](const std::string& device_id,
                                                      const std::string& setting) {
        return db().UpdateDeviceThreshold(device_id, setting);
    };
    s.folder = parts.operator_config_path;
    return s;
}

}  // namespace trq::rpc

// parts is copied into the first call, whose moves therefore leave it whole for the second,
// whichever is evaluated first.
ThriftServerHandler::ThriftServerHandler(const trq::rpc::DaemonParts& parts)
    : ThriftServerHandler(trq::rpc::ProcessRpcServices(parts), trq::rpc::ProcessOperatorImportServices(parts)) {}
