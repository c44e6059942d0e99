#include "base/Options.h"

#include <algorithm>
#include <boost/program_options/parsers.hpp>
#include <boost/program_options/value_semantic.hpp>
#include <fstream>
#include <ostream>

#include "base/CentralDefaults.h"

namespace po = boost::program_options;

int help = 0;
int qws = 0;
int version = 0;
int watchdog = 0;
bool gFirstTime = false;
int save_history = 0;
int log_threshold = 0;
int log_driver = 0;
int log_sp = 0;
int log_dev = 0;
int log_database = 0;
int log_fial = 0;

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
std::string key_pass;
std::string broker_key;
std::string hux_server_ip;
std::string operator_config_path;
std::string board_root;

unsigned short bind_port = 0;
int thrift_port = 0;
std::string thrift_bind;
int device_id = 0;
int pd_count = 0;
int board_version = 0;
int pd_debug = 0;
int diai_interval = 0;
int refresh_interval = 0;
int save_interval = 0;
int enable_sp_hook = 0;
int clear_sp_hook = 0;
int offline_mode = 0;
int charger_max_current = 0;
int discharger_max_current = 0;
int fsu_version = 0;
int sample_thread_num = 0;
int work_thread_num = 0;
int web_port = 0;
int ws_port = 0;
int env_mode = 0;
int b_mode = 0;
int b_mode_port = 0;
int b_mode_worker = 0;
int test_alert = 0;
int hux_server_port = 0;
int ws_max_clients = 0;
int ws_idle_timeout = 0;
int b_mode_max_clients = 0;
int thrift_max_clients = 0;
int thrift_idle_timeout = 0;

std::vector<int> ai_noise;
std::vector<double> k_noise;
std::vector<double> b_noise;
std::vector<int> sp_debug;
std::vector<int> sp_sync;
std::vector<int> di_vec;
std::vector<int> do_vec;
std::vector<int> sp_loop;
std::vector<int> sp_monitor;
std::vector<std::string> b_mode_allow;
std::vector<std::string> sp_bridge_allow;
int sp_bridge_idle_timeout = 0;
std::vector<std::string> ws_origin;

namespace trq {

bool Listed(const std::vector<int>& list, int index) {
    return std::find(list.begin(), list.end(), index) != list.end();
}

namespace {

// The operator's network addresses are site settings; the built-in defaults
// stay on this machine so that an unconfigured unit talks to nobody.
const char* const kDefaultServerAddr = "127.0.0.1";
const char* const kDefaultBrokerAddr = "127.0.0.1";

template <class T>
po::typed_value<T>* val(T* target, const T& def) {
    return po::value<T>(target)->default_value(def);
}

po::typed_value<std::string>* text(std::string* target, const char* def) {
    return po::value<std::string>(target)->default_value(def);
}

template <class T>
po::typed_value<std::vector<T>>* list(std::vector<T>* target) {
    return po::value<std::vector<T>>(target)->multitoken();
}

}  // namespace

po::options_description MakeOptionsDescription() {
    po::options_description desc("read config file");
    // clang-format off
    desc.add_options()
        ("help,h", "Show Help")
        ("qws", "QT GUI")
        ("version,v", "Show Version")
        ("watchdog,w", "Close watchdog")
        ("first_time", "first time")
        ("save_history", "Enable Save History")
        ("log_threshold", "Show Threshold Controller Log")
        ("log_driver", "Show Driver Manager Log")
        ("log_sp", "Show Serial Port Log")
        ("log_dev", "Show Dev Manager Log")
        ("log_database", "Show Database Log")
        ("log_fial", "Show Fsu IAL log, ostrel_su etc..")
        ("server_addr", text(&server_addr, kDefaultServerAddr), "Server Addr")
        ("central_server_addr", text(&central_server_addr, ""), "Central Server Addr")
        ("cache_prefix", text(&cache_prefix, "zhi"), "Cache Prefix")
        ("cache_server_ip", text(&cache_server_ip, "127.0.0.1"), "Cache Server IP")
        ("central_cache_server_ip", text(&central_cache_server_ip, ""), "Central Cache Server IP")
        ("broker_server_ip", text(&broker_server_ip, kDefaultBrokerAddr), "Broker Server IP")
        ("server_port", text(&server_port, "12001"), "Server Port")
        // Secrets: their defaults are never shown, not even by --help.
        ("key_pass", po::value<std::string>(&key_pass)->default_value(kDefaultKeyPass, "(built-in)"),
            "Device Key Pass Phrase")
        ("broker_key", po::value<std::string>(&broker_key)->default_value(kDefaultBrokerKey, "(built-in)"),
            "Broker Check Key")
        ("bind_port", val<unsigned short>(&bind_port, 6666), "the local binding port")
        ("thrift_port", val(&thrift_port, 9000), "the local binding port")
        // The service has no login: local users only, unless a site names another address.
        ("thrift_bind", text(&thrift_bind, "127.0.0.1"), "the local binding address of the RPC service")
        ("thrift_max_clients", val(&thrift_max_clients, 64), "RPC connections served at once, more are closed")
        ("thrift_idle_timeout", val(&thrift_idle_timeout, 300),
            "Seconds an RPC connection may wait for its next call, 0: no limit")
        ("device_id", val(&device_id, 1), "default device id")
        ("pd_count", val(&pd_count, 3), "default powermeter channel count")
        ("ai_noise", list(&ai_noise), "Set ai_noise adjust")
        ("k_noise", list(&k_noise), "Set 818Q AI-K adjust")
        ("b_noise", list(&b_noise), "Set 818Q AI-B adjust")
        ("sp_debug", list(&sp_debug), "Enable SP debug messages")
        ("sp_sync", list(&sp_sync), "Force SP work in sync mode(default async mode)")
        ("di_vec", list(&di_vec), "DI Vec")
        ("do_vec", list(&do_vec), "DO Vec")
        ("board_version", val(&board_version, 1), "Board Version")
        ("pd_debug", val(&pd_debug, 0), "Enable Power Debug")
        ("diai_interval", val(&diai_interval, 1),
            "Refresh DI/AI Interval,1-99 seconds, 100-1000 microseconds")
        ("refresh_interval", val(&refresh_interval, 5), "Refresh Smart Device Interval")
        ("save_interval", val(&save_interval, 600), "Save Data To Device Interval")
        ("sp_loop", list(&sp_loop), "Enable SP Loop Call Data")
        ("sp_monitor", list(&sp_monitor), "Enable SP Monitor Data")
        ("enable_sp_hook", val(&enable_sp_hook, 0), "Enable SP Hook:1:Driver Mode, 2: Library Mode")
        ("clear_sp_hook", val(&clear_sp_hook, 0), "Clear All SP Hook")
        ("offline_mode", val(&offline_mode, 0), "Enable Offline Driver Mode")
        ("station_name", text(&station_name, "博州默认局站"), "SMS Station Name")
        ("recordFile_path", text(&recordFile_path, "/media/sd-mmcblk0p1/"), "RecordFile Path")
        ("charger_max_current", val(&charger_max_current, 30), "charger max current")
        ("discharger_max_current", val(&discharger_max_current, 100), "discharger max current")
        ("fsu_model", text(&fsu_model, "trq818q"), "FSU Model")
        ("fsu_version", val(&fsu_version, 1), "FSU Version")
        ("controller", text(&controller, ""), "Controller:acpowersave")
        ("cache_driver", text(&cache_driver, "memcached"), "Cache Driver:memcached redis")
        ("sample_thread_num", val(&sample_thread_num, 10), "sample_thread_num")
        ("work_thread_num", val(&work_thread_num, 20), "work_thread_num")
        ("web_port", val(&web_port, 80), "web_port")
        ("ws_port", val(&ws_port, 81), "ws_port")
        ("ws_max_clients", val(&ws_max_clients, 64), "Live view clients served at once, more are closed")
        ("ws_idle_timeout", val(&ws_idle_timeout, 300), "Seconds a live view client may send nothing, not even the answer to a ping, before it is closed (0: never)")
        ("ws_origin", list(&ws_origin), "Web page origins allowed to open the live view (default: this unit at web_port)")
        ("sp_bridge_allow", list(&sp_bridge_allow), "Client addresses allowed on the serial bridges, a.b.c.d or a.b.c.d/n (default: any)")
        ("sp_bridge_idle_timeout", val(&sp_bridge_idle_timeout, 300), "Seconds a serial bridge's client may send nothing before it is dropped (0: never)")
        ("env_mode", val(&env_mode, 0), "env_mode")
        ("b_mode", val(&b_mode, 1), "b_mode")
        ("b_mode_port", val(&b_mode_port, 0), "b_mode_port")
        ("b_mode_worker", val(&b_mode_worker, 5), "b_mode_worker")
        ("test_alert", val(&test_alert, 0), "test_alert")
        ("hux_server_ip", text(&hux_server_ip, "127.0.0.1"), "Protocol Parsing Service IP")
        ("hux_server_port", val(&hux_server_port, 9001), "Protocol Parsing Service Port")
        ("b_mode_allow", list(&b_mode_allow), "Supervision centre addresses the B interface serves, a.b.c.d or a.b.c.d/n (default: any)")
        ("b_mode_max_clients", val(&b_mode_max_clients, 32), "B interface connections served at once, more are closed")
        ("operator_config_path", text(&operator_config_path, "/opt/SCHEMECONFIG/DOWNLOAD/"),
            "Folder of the operator's option dictionary and configuration instance")
        ("board_root", text(&board_root, "/"), "Board Root: directory of the board's sysfs files and device nodes");
    // clang-format on
    return desc;
}

void ResetOptionsToDefaults() {
    const po::options_description desc = MakeOptionsDescription();
    po::variables_map vm;
    const char* argv0[] = {"TRQDevice"};
    po::store(po::command_line_parser(1, argv0).options(desc).run(), vm);
    po::notify(vm);
    for (auto* v : {&ai_noise, &sp_debug, &sp_sync, &di_vec, &do_vec, &sp_loop, &sp_monitor}) v->clear();
    k_noise.clear();
    b_mode_allow.clear();
    b_noise.clear();
    sp_bridge_allow.clear();
    ws_origin.clear();
    help = qws = version = watchdog = save_history = 0;
    log_threshold = log_driver = log_sp = log_dev = log_database = log_fial = 0;
    gFirstTime = false;
}

OptionsResult ParseOptions(int argc, const char* const* argv, const std::string& conf_path, std::ostream& out,
                           std::ostream& err) {
    ResetOptionsToDefaults();
    const po::options_description desc = MakeOptionsDescription();
    po::variables_map vm;
    try {
        // Unknown command-line options (and stray words) are collected and ignored.
        po::store(po::command_line_parser(argc, argv).options(desc).allow_unregistered().run(), vm);
        po::notify(vm);

        std::ifstream conf(conf_path);
        if (!conf) {
            out << "\x1b[31;40;1m"
                << "错误：TRQDevice.conf配置文件打开失败！"
                << "\x1b[0m\r" << std::endl;
        } else {
            // Options already given on the command line keep their values.
            po::store(po::parse_config_file(conf, desc, false), vm);
            po::notify(vm);
        }
    } catch (const std::exception& e) {
        err << e.what() << std::endl;
        return OptionsResult::kError;
    }

    if (vm.count("help")) {
        out << desc << std::endl;
        return OptionsResult::kHelp;
    }
    const auto flag = [&vm](const char* name) { return vm.count(name) ? 1 : 0; };
    help = flag("help");
    qws = flag("qws");
    version = flag("version");
    watchdog = flag("watchdog");
    gFirstTime = flag("first_time") != 0;
    save_history = flag("save_history");
    log_threshold = flag("log_threshold");
    log_driver = flag("log_driver");
    log_sp = flag("log_sp");
    log_dev = flag("log_dev");
    log_database = flag("log_database");
    log_fial = flag("log_fial");
    if (watchdog) out << "看门狗被禁止！" << std::endl;
    return OptionsResult::kOk;
}

}  // namespace trq
