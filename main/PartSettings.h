// Start-up's one place where the parsed options become each part's settings.
// Each function fills the fields of its struct that come from options and
// leaves every other field (the objects start-up hands in) as {} made it; a
// struct made with {} holds the daemon's defaults unless its field says
// otherwise (tests/main/part_settings_test.cpp holds the two to each other).
#pragma once

#include "alarm/engine/AlarmStateMachine.h"
#include "base/Options.h"
#include "core/CoreSettings.h"
#include "core/cache/CacheHelper.h"
#include "drivers/HuxConnection.h"
#include "north/ConnectionManager.h"
#include "north/LiveViewSettings.h"
#include "north/Tcp2SpSession.h"
#include "north/b/BSoapServer.h"
#include "ports/DevManager.h"
#include "rpc/ThriftServer.h"

namespace trq {

// b_mode, save_interval, env_mode, save_history, refresh_interval,
// enable_sp_hook, sp_monitor. first_time is start-up's flag, not an option
// value: start-up hands its address.
CoreSettings CoreSettingsFrom(const Options& o);
// cache_driver, cache_server_ip.
CacheHelper::Config CacheConfigFrom(const Options& o);
// b_mode, test_alert.
AlarmEngineSettings AlarmEngineSettingsFrom(const Options& o);
// board_version, diai_interval, sp_sync, sp_debug, sp_monitor.
DevManager::Env DevManagerEnvFrom(const Options& o);
// hux_server_ip, hux_server_port.
HuxAddress HuxAddressFrom(const Options& o);
// b_mode, b_mode_port, b_mode_worker, b_mode_allow, b_mode_max_clients.
b::BParts BPartsFrom(const Options& o);
// ws_max_clients, ws_idle_timeout, ws_origin, web_port.
LiveViewSettings LiveViewSettingsFrom(const Options& o);
// sp_bridge_allow, sp_bridge_idle_timeout.
BridgeSettings BridgeSettingsFrom(const Options& o);
// broker_server_ip, broker_key, server_addr, server_port, and the sessions'
// device_id and board_version.
ConnectionSettings ConnectionSettingsFrom(const Options& o);
// thrift_port, thrift_bind, thrift_max_clients, thrift_idle_timeout, and the
// service's operator_config_path.
rpc::ServerSettings RpcServerSettingsFrom(const Options& o);

}  // namespace trq
