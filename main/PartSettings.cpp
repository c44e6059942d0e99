/*
 * Cuts the program's options into one settings object per part, so each part receives only the
 * values passed on here. The functions are independent, keep no state and can be called in any
 * order. Most values are copied as they are; limits and units are applied in the few places noted
 * below. A field not assigned keeps what its type starts with.
 */
#include "main/PartSettings.h"

#include <algorithm>

namespace trq {

CoreSettings CoreSettingsFrom(const Options& o) {
    CoreSettings s;
    s.b_mode = o.b_mode;
    s.save_interval = o.save_interval;
    s.env_mode = o.env_mode;
    s.save_history = o.save_history;
    s.refresh_interval = o.refresh_interval;
    // At least a second; a stack of at most 1 GiB, so its size fits any size_t.
    s.device_call_timeout = std::max(o.device_call_timeout, 1);
    // The value counts KiB: a negative one becomes 0 and 2000000 becomes 1048576.
    s.device_call_stack = std::clamp(o.device_call_stack, 0, 1024 * 1024);
    s.enable_sp_hook = o.enable_sp_hook;
    // DevManagerEnvFrom hands on the same option, so both parts must keep taking it from here to
    // agree.
    s.sp_monitor = o.sp_monitor;
    return s;
}

CacheHelper::Config CacheConfigFrom(const Options& o) {
    // Filled by position, driver first and then server address, so the order must follow the
    // members of Config.
    return CacheHelper::Config{o.cache_driver, o.cache_server_ip};
}

AlarmEngineSettings AlarmEngineSettingsFrom(const Options& o) {
    AlarmEngineSettings s;
    s.b_mode = o.b_mode;
    s.test_alert = o.test_alert;
    return s;
}

DevManager::Env DevManagerEnvFrom(const Options& o) {
    DevManager::Env env;
    // ConnectionSettingsFrom passes the same revision to the session, which keeps the two in step.
    env.board_version = o.board_version;
    env.diai_interval = o.diai_interval;
    env.sp_sync = o.sp_sync;
    env.sp_debug = o.sp_debug;
    env.sp_monitor = o.sp_monitor;
    return env;
}

HuxAddress HuxAddressFrom(const Options& o) {
    HuxAddress a;
    a.host = o.hux_server_ip;
    a.port = o.hux_server_port;
    return a;
}

b::BParts BPartsFrom(const Options& o) {
    b::BParts p;
    // The same mode also goes to the core and alarm engine settings; a change to how it is derived
    // belongs in all three.
    p.b_mode = o.b_mode;
    p.b_mode_port = o.b_mode_port;
    p.b_mode_worker = o.b_mode_worker;
    p.b_mode_allow = o.b_mode_allow;
    p.b_mode_max_clients = o.b_mode_max_clients;
    return p;
}

LiveViewSettings LiveViewSettingsFrom(const Options& o) {
    LiveViewSettings s;
    s.ws_max_clients = o.ws_max_clients;
    s.ws_idle_timeout = o.ws_idle_timeout;
    s.ws_origin = o.ws_origin;
    s.web_port = o.web_port;
    return s;
}

BridgeSettings BridgeSettingsFrom(const Options& o) {
    BridgeSettings s;
    s.sp_bridge_allow = o.sp_bridge_allow;
    s.sp_bridge_idle_timeout = o.sp_bridge_idle_timeout;
    return s;
}

ConnectionSettings ConnectionSettingsFrom(const Options& o) {
    ConnectionSettings s;
    s.broker_ip = o.broker_server_ip;
    s.broker_key = o.broker_key;
    s.server_addr = o.server_addr;
    s.server_port = o.server_port;
    // The device id and revision sit one level down, in the session's own settings, apart from the
    // broker and server addresses.
    s.session.device_id = o.device_id;
    s.session.board_version = o.board_version;
    return s;
}

rpc::ServerSettings RpcServerSettingsFrom(const Options& o) {
    rpc::ServerSettings s;
    s.port = o.thrift_port;
    s.bind_address = o.thrift_bind;
    s.max_clients = o.thrift_max_clients;
    // The option is a plain number of seconds; the explicit conversion gives it its unit, so 60
    // means one minute.
    s.idle_timeout = std::chrono::seconds(o.thrift_idle_timeout);
    s.parts.operator_config_path = o.operator_config_path;
    return s;
}

}  // namespace trq
