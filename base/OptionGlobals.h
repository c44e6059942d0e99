// Transitional: the option variables of the parts not yet handed their
// options. Start-up publishes the parsed Options into them once.
#pragma once

#include <string>
#include <vector>

#include "base/Options.h"

// Switches: 1 when given.
extern int help;
extern int qws;
extern int version;
extern int watchdog;
extern bool gFirstTime;  // the switch first_time
extern int save_history;

// Texts.
extern std::string server_addr;
extern std::string central_server_addr;
extern std::string cache_prefix;
extern std::string cache_server_ip;
extern std::string central_cache_server_ip;
extern std::string broker_server_ip;
extern std::string server_port;
extern std::string station_name;
extern std::string recordFile_path;
extern std::string fsu_model;
extern std::string controller;
extern std::string cache_driver;
extern std::string key_pass;              // pass phrase of "device.key"; never printed
extern std::string broker_key;            // check constant shared with the broker; never printed
extern std::string hux_server_ip;         // the local protocol-parsing service
extern std::string operator_config_path;  // folder of the operator's threshold files
// Directory the board's sysfs files and device nodes are resolved under.
extern std::string board_root;

// Numbers.
extern unsigned short bind_port;
extern int thrift_port;
extern std::string thrift_bind;  // address the RPC service listens on
extern int device_id;
extern int pd_count;
extern int board_version;
extern int pd_debug;
extern int diai_interval;
extern int refresh_interval;
extern int save_interval;
extern int enable_sp_hook;
extern int clear_sp_hook;
extern int offline_mode;
extern int charger_max_current;
extern int discharger_max_current;
extern int fsu_version;
extern int sample_thread_num;
extern int work_thread_num;
extern int web_port;
extern int ws_port;
extern int env_mode;
extern int b_mode;
extern int b_mode_port;
extern int b_mode_worker;
extern int test_alert;
extern int hux_server_port;
// Connections each listener serves at once; one more is closed at once.
extern int ws_max_clients;
extern int b_mode_max_clients;
extern int thrift_max_clients;
// Seconds an RPC connection may wait for its next call before it is closed
// (0: never).
extern int thrift_idle_timeout;
// Seconds in which a live view client sends nothing, not even the answer to
// a ping (sent at half the time), after which it is closed; 0: never.
extern int ws_idle_timeout;

// Lists.
extern std::vector<int> ai_noise;
extern std::vector<double> k_noise;
extern std::vector<double> b_noise;
extern std::vector<int> sp_debug;
extern std::vector<int> sp_sync;
extern std::vector<int> di_vec;
extern std::vector<int> do_vec;
extern std::vector<int> sp_loop;
extern std::vector<int> sp_monitor;
extern std::vector<std::string> b_mode_allow;  // supervision centres the B interface serves; empty: any
// Client addresses (an address or address/prefix) a serial-over-TCP bridge
// serves; empty: any client.
extern std::vector<std::string> sp_bridge_allow;
// Seconds in which a bridge's client sends nothing after which the bridge
// drops it and serves the next; 0: never.
extern int sp_bridge_idle_timeout;
// Page origins allowed to open the live view ("http://host:port"); empty: the
// unit's own host at web_port. A handshake without Origin is always allowed.
extern std::vector<std::string> ws_origin;

namespace trq {

// Copies every option into the variables above, and turns the log switches on
// as the options say.
void PublishOptionGlobals(const Options& o);
// Puts every variable back to its default value, and every log switch off
// (for tests that parse twice).
void ResetOptionsToDefaults();

}  // namespace trq
