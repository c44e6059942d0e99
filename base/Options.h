// The daemon's options. Start-up parses them once (from the command line,
// then "TRQDevice.conf", then the defaults) into one Options value before any
// other thread exists, and hands each part what it uses; nothing reads an
// option by name. Start-up alone overwrites b_mode and device_id afterwards
// from the configuration table.
#pragma once

#include <boost/program_options/options_description.hpp>
#include <iosfwd>
#include <string>
#include <vector>

#include "base/PortList.h"

namespace trq {

// Each field is named after its option; a value made with {} has zeros and
// empty texts, DefaultOptions() the daemon's defaults.
struct Options {
    // Switches: 1 when given.
    int help{};
    int qws{};
    int version{};
    int watchdog{};
    bool first_time{};  // the switch first_time
    int save_history{};
    int log_threshold{};
    int log_driver{};
    int log_sp{};
    int log_dev{};
    int log_database{};
    int log_fial{};

    // Texts.
    std::string server_addr;
    std::string central_server_addr;
    std::string cache_prefix;
    std::string cache_server_ip;
    std::string central_cache_server_ip;
    std::string broker_server_ip;
    std::string server_port;
    std::string station_name;
    std::string recordFile_path;
    std::string fsu_model;
    std::string controller;
    std::string cache_driver;
    std::string key_pass;              // pass phrase of "device.key"; never printed
    std::string broker_key;            // check constant shared with the broker; never printed
    std::string hux_server_ip;         // the local protocol-parsing service
    std::string operator_config_path;  // folder of the operator's threshold files
    // Directory the board's sysfs files and device nodes are resolved under.
    std::string board_root;

    // Numbers.
    unsigned short bind_port{};
    int thrift_port{};
    std::string thrift_bind;  // address the RPC service listens on
    int device_id{};
    int pd_count{};
    int board_version{};
    int pd_debug{};
    int diai_interval{};
    int refresh_interval{};
    int device_call_timeout{};  // seconds
    int device_call_stack{};    // KiB
    int save_interval{};
    int enable_sp_hook{};
    int clear_sp_hook{};
    int offline_mode{};
    int charger_max_current{};
    int discharger_max_current{};
    int fsu_version{};
    int sample_thread_num{};
    int work_thread_num{};
    int web_port{};
    int ws_port{};
    int env_mode{};
    int b_mode{};
    int b_mode_port{};
    int b_mode_worker{};
    int test_alert{};
    int hux_server_port{};
    // Connections each listener serves at once; one more is closed at once.
    int ws_max_clients{};
    int b_mode_max_clients{};
    int thrift_max_clients{};
    // Seconds an RPC connection may wait for its next call before it is closed
    // (0: never).
    int thrift_idle_timeout{};
    // Seconds in which a live view client sends nothing, not even the answer to
    // a ping (sent at half the time), after which it is closed; 0: never.
    int ws_idle_timeout{};

    // Lists.
    std::vector<int> ai_noise;
    std::vector<double> k_noise;
    std::vector<double> b_noise;
    std::vector<int> sp_debug;
    std::vector<int> sp_sync;
    std::vector<int> di_vec;
    std::vector<int> do_vec;
    std::vector<int> sp_loop;
    std::vector<int> sp_monitor;
    std::vector<std::string> b_mode_allow;  // supervision centres the B interface serves; empty: any
    // Client addresses (an address or address/prefix) a serial-over-TCP bridge
    // serves; empty: any client.
    std::vector<std::string> sp_bridge_allow;
    // Seconds in which a bridge's client sends nothing after which the bridge
    // drops it and serves the next; 0: never.
    int sp_bridge_idle_timeout{};
    // Page origins allowed to open the live view ("http://host:port"); empty: the
    // unit's own host at web_port. A handshake without Origin is always allowed.
    std::vector<std::string> ws_origin;
};

// The option list, caption "read config file", in the order of definition,
// storing into `into`.
boost::program_options::options_description MakeOptionsDescription(Options& into);

// Every option at its default value.
Options DefaultOptions();

enum class OptionsResult {
    kOk,
    kHelp,   // the option list was printed; the caller ends with status 0
    kError,  // the parser's text was printed on standard error
};

// Parses argv (unknown options ignored; -h prints the option list), then the
// options file conf_path (unknown keys an error; the command line wins), into
// `into`, which starts from the defaults. A missing file prints the red
// message and the command line and defaults stay in force.
OptionsResult ParseOptions(int argc, const char* const* argv, const std::string& conf_path, std::ostream& out,
                           std::ostream& err, Options& into);

}  // namespace trq
