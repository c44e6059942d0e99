/*
 * Defines the daemon's options and turns the command line and the options file into one Options
 * value. MakeOptionsDescription ties the options that carry a value to fields of an Options
 * object; a store gathers the parsed values and defaults in a variables map, and only the notify
 * after it writes them into the fields. DefaultOptions takes that path with an empty command line,
 * ParseOptions takes it twice, command line first. Switches have no field tied to them, so
 * ParseOptions reads them from the map at the end.
 */
#include "base/Options.h"

#include <boost/program_options/parsers.hpp>
#include <boost/program_options/value_semantic.hpp>
#include <boost/program_options/variables_map.hpp>
#include <fstream>
#include <ostream>

#include "base/CentralDefaults.h"
#include "base/PrintLine.h"

namespace po = boost::program_options;

namespace trq {

namespace {

// The operator's network addresses are site settings; the built-in defaults
// stay on this machine so that an unconfigured unit talks to nobody.
const char* const kDefaultServerAddr = "127.0.0.1";
const char* const kDefaultBrokerAddr = "127.0.0.1";

// An option with one value, kept in *target. The default is put in the map even when the option is
// not given, so vm.count() cannot tell whether the user set it. The options description takes
// ownership of the returned object.
template <class T>
po::typed_value<T>* val(T* target, const T& def) {
    return po::value<T>(target)->default_value(def);
}

// Apart from val() because a literal default would not compile there: T would be std::string from
// the target but a char array from the default.
po::typed_value<std::string>* text(std::string* target, const char* def) {
    return po::value<std::string>(target)->default_value(def);
}

// An option with several values after one name: "--di_vec 1 2 3" gives {1, 2, 3}. It has no
// default, so the vector stays empty when the option is not given. It is not composing either: a
// list from the command line stands whole, and values for it in the options file are not appended.
template <class T>
po::typed_value<std::vector<T>>* list(std::vector<T>* target) {
    return po::value<std::vector<T>>(target)->multitoken();
}

}  // namespace

// The result keeps pointers into o, so o must outlive it and stay in place until the last notify.
// An option with a value needs its field and its entry here; a switch, listed without a value,
// also needs its flag() line in ParseOptions, or its field stays 0.
po::options_description MakeOptionsDescription(Options& o) {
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
        ("server_addr", text(&o.server_addr, kDefaultServerAddr), "Server Addr")
        ("central_server_addr", text(&o.central_server_addr, ""), "Central Server Addr")
        ("cache_prefix", text(&o.cache_prefix, "zhi"), "Cache Prefix")
        ("cache_server_ip", text(&o.cache_server_ip, "127.0.0.1"), "Cache Server IP")
        ("central_cache_server_ip", text(&o.central_cache_server_ip, ""), "Central Cache Server IP")
        ("broker_server_ip", text(&o.broker_server_ip, kDefaultBrokerAddr), "Broker Server IP")
        ("server_port", text(&o.server_port, "12001"), "Server Port")
        // Secrets: their defaults are never shown, not even by --help.
        ("key_pass", po::value<std::string>(&o.key_pass)->default_value(kDefaultKeyPass, "(built-in)"),
            "Device Key Pass Phrase")
        ("broker_key", po::value<std::string>(&o.broker_key)->default_value(kDefaultBrokerKey, "(built-in)"),
            "Broker Check Key")
        ("bind_port", val<unsigned short>(&o.bind_port, 6666), "the local binding port")
        ("thrift_port", val(&o.thrift_port, 9000), "the local binding port")
        // The service has no login: local users only, unless a site names another address.
        ("thrift_bind", text(&o.thrift_bind, "127.0.0.1"), "the local binding address of the RPC service")
        ("thrift_max_clients", val(&o.thrift_max_clients, 64), "RPC connections served at once, more are closed")
        ("thrift_idle_timeout", val(&o.thrift_idle_timeout, 300),
            "Seconds an RPC connection may wait for its next call, 0: no limit")
        ("device_id", val(&o.device_id, 1), "default device id")
        ("pd_count", val(&o.pd_count, 3), "default powermeter channel count")
        ("ai_noise", list(&o.ai_noise), "Set ai_noise adjust")
        ("k_noise", list(&o.k_noise), "Set 818Q AI-K adjust")
        ("b_noise", list(&o.b_noise), "Set 818Q AI-B adjust")
        ("sp_debug", list(&o.sp_debug), "Enable SP debug messages")
        ("sp_sync", list(&o.sp_sync), "Force SP work in sync mode(default async mode)")
        ("di_vec", list(&o.di_vec), "DI Vec")
        ("do_vec", list(&o.do_vec), "DO Vec")
        ("board_version", val(&o.board_version, 1), "Board Version")
        ("pd_debug", val(&o.pd_debug, 0), "Enable Power Debug")
        ("diai_interval", val(&o.diai_interval, 1),
            "Refresh DI/AI Interval,1-99 seconds, 100-1000 microseconds")
        ("refresh_interval", val(&o.refresh_interval, 5), "Refresh Smart Device Interval")
        ("device_call_timeout", val(&o.device_call_timeout, 30),
            "Seconds a device's call may run its own code before its line gives it up and goes on")
        ("device_call_stack", val(&o.device_call_stack, 0),
            "KiB of stack for each serial line's call threads (0: the stack limit, at least 8 MB)")
        ("save_interval", val(&o.save_interval, 600), "Save Data To Device Interval")
        ("sp_loop", list(&o.sp_loop), "Enable SP Loop Call Data")
        ("sp_monitor", list(&o.sp_monitor), "Enable SP Monitor Data")
        ("enable_sp_hook", val(&o.enable_sp_hook, 0), "Enable SP Hook:1:Driver Mode, 2: Library Mode")
        ("clear_sp_hook", val(&o.clear_sp_hook, 0), "Clear All SP Hook")
        ("offline_mode", val(&o.offline_mode, 0), "Enable Offline Driver Mode")
        ("station_name", text(&o.station_name, "博州默认局站"), "SMS Station Name")
        ("recordFile_path", text(&o.recordFile_path, "/media/sd-mmcblk0p1/"), "RecordFile Path")
        ("charger_max_current", val(&o.charger_max_current, 30), "charger max current")
        ("discharger_max_current", val(&o.discharger_max_current, 100), "discharger max current")
        ("fsu_model", text(&o.fsu_model, "trq818q"), "FSU Model")
        ("fsu_version", val(&o.fsu_version, 1), "FSU Version")
        ("controller", text(&o.controller, ""), "Controller:acpowersave")
        ("cache_driver", text(&o.cache_driver, "memcached"), "Cache Driver:memcached redis")
        ("sample_thread_num", val(&o.sample_thread_num, 10), "sample_thread_num")
        ("work_thread_num", val(&o.work_thread_num, 20), "work_thread_num")
        ("web_port", val(&o.web_port, 80), "web_port")
        ("ws_port", val(&o.ws_port, 81), "ws_port")
        ("ws_max_clients", val(&o.ws_max_clients, 64), "Live view clients served at once, more are closed")
        ("ws_idle_timeout", val(&o.ws_idle_timeout, 300), "Seconds a live view client may send nothing, not even the answer to a ping, before it is closed (0: never)")
        ("ws_origin", list(&o.ws_origin), "Web page origins allowed to open the live view (default: this unit at web_port)")
        ("sp_bridge_allow", list(&o.sp_bridge_allow), "Client addresses allowed on the serial bridges, a.b.c.d or a.b.c.d/n (default: any)")
        ("sp_bridge_idle_timeout", val(&o.sp_bridge_idle_timeout, 300), "Seconds a serial bridge's client may neither send nor take traffic before it is dropped (0: never)")
        ("env_mode", val(&o.env_mode, 0), "env_mode")
        ("b_mode", val(&o.b_mode, 1), "b_mode")
        ("b_mode_port", val(&o.b_mode_port, 0), "b_mode_port")
        ("b_mode_worker", val(&o.b_mode_worker, 5), "b_mode_worker")
        ("test_alert", val(&o.test_alert, 0), "test_alert")
        ("hux_server_ip", text(&o.hux_server_ip, "127.0.0.1"), "Protocol Parsing Service IP")
        ("hux_server_port", val(&o.hux_server_port, 9001), "Protocol Parsing Service Port")
        ("b_mode_allow", list(&o.b_mode_allow), "Supervision centre addresses the B interface serves, a.b.c.d or a.b.c.d/n (default: any)")
        ("b_mode_max_clients", val(&o.b_mode_max_clients, 32), "B interface connections served at once, more are closed")
        ("operator_config_path", text(&o.operator_config_path, "/opt/SCHEMECONFIG/DOWNLOAD/"),
            "Folder of the operator's option dictionary and configuration instance")
        ("board_root", text(&o.board_root, "/"), "Board Root: directory of the board's sysfs files and device nodes");
    // clang-format on
    return desc;
}

// Gets the defaults from the option list itself, so they are written down once. The switches keep
// the zeros of a fresh Options.
Options DefaultOptions() {
    Options o;
    const po::options_description desc = MakeOptionsDescription(o);
    po::variables_map vm;
    // The parser skips argv[0], so this command line holds no option and the store below puts
    // nothing but defaults in the map.
    const char* argv0[] = {"TRQDevice"};
    po::store(po::command_line_parser(1, argv0).options(desc).run(), vm);
    // Until this call the defaults are only in the map; without it the fields would stay zero or
    // empty.
    po::notify(vm);
    return o;
}

// Works on a local Options and moves it to the caller at the very end, so on kHelp and kError
// `into` keeps what it held before the call.
OptionsResult ParseOptions(int argc, const char* const* argv, const std::string& conf_path, std::ostream& out,
                           std::ostream& err, Options& into) {
    Options o;
    const po::options_description desc = MakeOptionsDescription(o);
    po::variables_map vm;
    try {
        // Unknown command-line options (and stray words) are collected and ignored.
        po::store(po::command_line_parser(argc, argv).options(desc).allow_unregistered().run(), vm);
        // Writes the command line and the defaults into o. When the options file cannot be opened
        // this is the only notify, so it cannot be left to the one after the file.
        po::notify(vm);

        std::ifstream conf(conf_path);
        // Not an error: the message goes to out, not err, and the parse goes on to kOk or kHelp.
        if (!conf) {
            out << JournalPriority(Priority::kError) << "\x1b[31;40;1m"
                << "错误：TRQDevice.conf配置文件打开失败！"
                << "\x1b[0m\r" << std::endl;
        } else {
            // Options already given on the command line keep their values.
            po::store(po::parse_config_file(conf, desc, false), vm);
            // Writes the fields again, now with the file's values. A stored default gives way to
            // the file, a given value does not: with "ws_port=8081" in the file the field goes
            // from 81 to 8081, but after "--ws_port 90" it stays 90.
            po::notify(vm);
        }
    } catch (const std::exception& e) {
        // Reached from the command line as well as from the file: unknown options are let through
        // there, but a known one with a bad value, such as "--ws_port abc", throws.
        err << e.what() << std::endl;
        return OptionsResult::kError;
    }

    // Looked at only after both sources were parsed, so a bad value or an unknown key in the
    // options file gives kError even when help was asked for.
    if (vm.count("help")) {
        out << desc << std::endl;
        return OptionsResult::kHelp;
    }
    // Switches are registered without a target, so notify never sets their fields; this does.
    // Presence alone counts: a switch named in the options file gives 1 whatever follows its "=",
    // so "log_sp=0" turns that log on.
    const auto flag = [&vm](const char* name) { return vm.count(name) ? 1 : 0; };
    o.help = flag("help");
    o.qws = flag("qws");
    o.version = flag("version");
    o.watchdog = flag("watchdog");
    o.first_time = flag("first_time") != 0;
    o.save_history = flag("save_history");
    o.log_threshold = flag("log_threshold");
    o.log_driver = flag("log_driver");
    o.log_sp = flag("log_sp");
    o.log_dev = flag("log_dev");
    o.log_database = flag("log_database");
    o.log_fial = flag("log_fial");
    // The field says that the watchdog is disabled, not that it runs: 1 prints this notice.
    if (o.watchdog) out << "看门狗被禁止！" << std::endl;
    // desc and vm still point into o, which is now moved from, so no notify may come after this
    // line.
    into = std::move(o);
    return OptionsResult::kOk;
}

}  // namespace trq
