// The parts of the daemon that start-up makes and hands to the RPC service.
// The database, the value cache and the alarm engine are required: start-up
// makes each at its own step, and hands links that make one on its first use
// should a request need it sooner. The others may be absent: the service
// starts before the device core is made, the controller plug-in is loaded
// last (when a site names one), and a handler made alone has no board.
#pragma once

#include <functional>
#include <memory>
#include <string>

class CacheHelper;
class DatabaseHelper;
class DriverManager;
class TRQ3rdController;
class FsuBaseHAL;
class ThresholdController;

namespace trq::rpc {

struct DaemonParts {
    std::function<DatabaseHelper&()> database;
    std::function<CacheHelper&()> cache;
    std::function<ThresholdController&()> engine;
    // The device core once start-up has made it; null before (or empty).
    std::function<std::shared_ptr<DriverManager>()> devices;
    // The controller plug-in once loaded; null before and without one.
    std::function<TRQ3rdController*()> controller;
    // The board HAL; outlives the service.
    FsuBaseHAL* board = nullptr;
    // The option operator_config_path: the folder of the operator's
    // threshold files.
    std::string operator_config_path = "/opt/SCHEMECONFIG/DOWNLOAD/";
};

}  // namespace trq::rpc
