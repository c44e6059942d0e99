// Start-up's settings of each part, filled from the options: a struct made
// with {} holds what the parsed defaults give it (so a default changed in one
// place only shows here), and every option reaches its field. One row per
// struct; each row names the fields its From function fills.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "main/PartSettings.h"

namespace {

using Fields = std::map<std::string, std::string>;

// The Text overloads put values of different types into one string form, so a single map can hold
// and compare them. A number is written bare: 7 gives 7.
std::string Text(int v) {
    return std::to_string(v);
}
// The quotes keep a string apart from a number with the same digits: the string 12002 does not
// equal the int 12002 once both are text. An empty string shows as a pair of quotes, so it stays
// visible in a failure message.
std::string Text(const std::string& v) {
    return '"' + v + '"';
}
// The unit is part of the text, so a duration of zero gives 0ms and does not match an int field's
// plain 0.
std::string Text(std::chrono::milliseconds v) {
    return std::to_string(v.count()) + "ms";
}
// A space follows each element, the last one too: {4, 10003} gives "[4 10003 ]" and an empty list
// gives "[]". The expected values in Rows are written in this form. An overload for a further
// element type such as int or std::string belongs above this template, since the call inside does
// not find one declared below it.
template <class T>
std::string Text(const std::vector<T>& list) {
    std::ostringstream out;
    out << '[';
    for (const auto& v : list) out << Text(v) << ' ';
    out << ']';
    return out.str();
}

// The option-filled fields of each struct, as text.
Fields Of(const trq::CoreSettings& s) {
    // The keys here must be the same set as the keys of the row's changed map, or
    // EveryOptionReachesItsField stops at that row. A struct field left out of this list is
    // compared by neither test.
    return {{"b_mode", Text(s.b_mode)},
            {"save_interval", Text(s.save_interval)},
            {"env_mode", Text(s.env_mode)},
            {"save_history", Text(s.save_history)},
            {"refresh_interval", Text(s.refresh_interval)},
            {"enable_sp_hook", Text(s.enable_sp_hook)},
            {"sp_monitor", Text(s.sp_monitor)}};
}
Fields Of(const CacheHelper::Config& c) {
    return {{"driver", Text(c.driver)}, {"server_ip", Text(c.server_ip)}};
}
Fields Of(const AlarmEngineSettings& s) {
    return {{"b_mode", Text(s.b_mode)}, {"test_alert", Text(s.test_alert)}};
}
Fields Of(const DevManager::Env& e) {
    return {{"board_version", Text(e.board_version)},
            {"diai_interval", Text(e.diai_interval)},
            {"sp_sync", Text(e.sp_sync)},
            {"sp_debug", Text(e.sp_debug)},
            {"sp_monitor", Text(e.sp_monitor)}};
}
Fields Of(const trq::HuxAddress& a) {
    // Keys are the struct's field names, not the option names: hux_server_ip arrives as host and
    // hux_server_port as port.
    return {{"host", Text(a.host)}, {"port", Text(a.port)}};
}
Fields Of(const trq::b::BParts& p) {
    return {{"b_mode", Text(p.b_mode)},
            {"b_mode_port", Text(p.b_mode_port)},
            {"b_mode_worker", Text(p.b_mode_worker)},
            {"b_mode_allow", Text(p.b_mode_allow)},
            {"b_mode_max_clients", Text(p.b_mode_max_clients)}};
}
Fields Of(const trq::LiveViewSettings& s) {
    return {{"ws_max_clients", Text(s.ws_max_clients)},
            {"ws_idle_timeout", Text(s.ws_idle_timeout)},
            {"ws_origin", Text(s.ws_origin)},
            {"web_port", Text(s.web_port)}};
}
Fields Of(const trq::BridgeSettings& s) {
    return {{"sp_bridge_allow", Text(s.sp_bridge_allow)},
            {"sp_bridge_idle_timeout", Text(s.sp_bridge_idle_timeout)}};
}
Fields Of(const trq::ConnectionSettings& s) {
    // A dotted key stands for a field of a nested struct, which keeps it apart from an outer field
    // of the same name and shows in a failure where the value sits.
    return {{"broker_ip", Text(s.broker_ip)},
            {"broker_key", Text(s.broker_key)},
            {"server_addr", Text(s.server_addr)},
            {"server_port", Text(s.server_port)},
            {"session.device_id", Text(s.session.device_id)},
            {"session.board_version", Text(s.session.board_version)}};
}
Fields Of(const trq::rpc::ServerSettings& s) {
    return {{"port", Text(s.port)},
            {"bind_address", Text(s.bind_address)},
            {"max_clients", Text(s.max_clients)},
            {"idle_timeout", Text(s.idle_timeout)},
            {"parts.operator_config_path", Text(s.parts.operator_config_path)}};
}

// What both tests need to know about one settings struct. The rows are filled by position, so the
// order of these members is also the order of the initializers in Rows.
struct Row {
    // Names the struct in failure messages; nothing is looked up by it.
    const char* part;
    Fields made;                                      // Of(X{})
    std::function<Fields(const trq::Options&)> from;  // Of(XFrom(options))
    // Fields whose {} value differs from the parsed default on purpose, with
    // what the parsed default gives them.
    Fields on_purpose;
    // Gets a copy of the default options to alter, so one row's changes do not reach the next.
    std::function<void(trq::Options&)> change;  // every option of the row off its default
    // Needs a text for each key that Of gives, different from the parsed default and from the
    // other texts in the row.
    Fields changed;                             // what change gives each field
};

// Wraps a From function so that rows with different struct types share one function type. T is
// named by the caller and selects the Of overload; From is deduced and copied into the lambda. An
// Of overload for a new struct must be declared above this point to be found.
template <class T, class From>
std::function<Fields(const trq::Options&)> Via(From from) {
    return [from](const trq::Options& o) { return Of(T(from(o))); };
}

// Built once, on the first call, and shared by both tests as const. An empty fourth initializer
// means that no field may differ from its parsed default.
const std::vector<Row>& Rows() {
    static const std::vector<Row> rows = {
        {"CoreSettings",
         Of(trq::CoreSettings{}),
         Via<trq::CoreSettings>(trq::CoreSettingsFrom),
         {},
         [](trq::Options& o) {
             o.b_mode = 3;
             o.save_interval = 61;
             o.env_mode = 4;
             o.save_history = 1;
             o.refresh_interval = 7;
             o.enable_sp_hook = 2;
             o.sp_monitor = {4, 10003};  // DevManager::Env's row: the same option
         },
         {{"b_mode", "3"},
          {"save_interval", "61"},
          {"env_mode", "4"},
          {"save_history", "1"},
          {"refresh_interval", "7"},
          {"enable_sp_hook", "2"},
          {"sp_monitor", "[4 10003 ]"}}},
        {"CacheHelper::Config",
         Of(CacheHelper::Config{}),
         Via<CacheHelper::Config>(trq::CacheConfigFrom),
         {},
         [](trq::Options& o) {
             o.cache_driver = "redis";
             o.cache_server_ip = "::1";
         },
         {{"driver", "\"redis\""}, {"server_ip", "\"::1\""}}},
        {"AlarmEngineSettings",
         Of(AlarmEngineSettings{}),
         Via<AlarmEngineSettings>(trq::AlarmEngineSettingsFrom),
         {},
         [](trq::Options& o) {
             // Several rows set b_mode, here to 2 and in CoreSettings to 3. Values have to be
             // distinct within a row, not across rows.
             o.b_mode = 2;
             o.test_alert = 1;
         },
         {{"b_mode", "2"}, {"test_alert", "1"}}},
        {"DevManager::Env",
         Of(DevManager::Env{}),
         Via<DevManager::Env>(trq::DevManagerEnvFrom),
         {},
         [](trq::Options& o) {
             o.board_version = 11;
             o.diai_interval = 250;
             o.sp_sync = {1, 2};
             o.sp_debug = {3};
             o.sp_monitor = {4, 10003};  // CoreSettings' row: the same option
         },
         {{"board_version", "11"},
          {"diai_interval", "250"},
          {"sp_sync", "[1 2 ]"},
          {"sp_debug", "[3 ]"},
          {"sp_monitor", "[4 10003 ]"}}},
        {"HuxAddress",
         Of(trq::HuxAddress{}),
         Via<trq::HuxAddress>(trq::HuxAddressFrom),
         {},
         [](trq::Options& o) {
             o.hux_server_ip = "10.0.0.9";
             o.hux_server_port = 9101;
         },
         {{"host", "\"10.0.0.9\""}, {"port", "9101"}}},
        {"BParts",
         Of(trq::b::BParts{}),
         Via<trq::b::BParts>(trq::BPartsFrom),
         {},
         [](trq::Options& o) {
             o.b_mode = 2;
             o.b_mode_port = 8080;
             o.b_mode_worker = 7;
             o.b_mode_allow = {"10.0.0.0/8"};
             o.b_mode_max_clients = 3;
         },
         {{"b_mode", "2"},
          {"b_mode_port", "8080"},
          {"b_mode_worker", "7"},
          {"b_mode_allow", "[\"10.0.0.0/8\" ]"},
          {"b_mode_max_clients", "3"}}},
        {"LiveViewSettings",
         Of(trq::LiveViewSettings{}),
         Via<trq::LiveViewSettings>(trq::LiveViewSettingsFrom),
         {},
         [](trq::Options& o) {
             o.ws_max_clients = 5;
             // Zero serves as a changed value while the parsed default is something else; if the
             // default became 0, the test would report it and this row would need another number.
             o.ws_idle_timeout = 0;
             o.ws_origin = {"http://a:1"};
             o.web_port = 8088;
         },
         {{"ws_max_clients", "5"},
          {"ws_idle_timeout", "0"},
          {"ws_origin", "[\"http://a:1\" ]"},
          {"web_port", "8088"}}},
        {"BridgeSettings",
         Of(trq::BridgeSettings{}),
         Via<trq::BridgeSettings>(trq::BridgeSettingsFrom),
         {},
         [](trq::Options& o) {
             o.sp_bridge_allow = {"10.1.2.3"};
             o.sp_bridge_idle_timeout = 9;
         },
         {{"sp_bridge_allow", "[\"10.1.2.3\" ]"}, {"sp_bridge_idle_timeout", "9"}}},
        {"ConnectionSettings",
         Of(trq::ConnectionSettings{}),
         Via<trq::ConnectionSettings>(trq::ConnectionSettingsFrom),
         {},
         [](trq::Options& o) {
             o.broker_server_ip = "10.0.0.2";
             o.broker_key = "other key";
             o.server_addr = "10.0.0.3";
             // This port is a string, so the expected text below carries quotes, unlike the
             // numeric ports of other rows.
             o.server_port = "12002";
             o.device_id = 42;
             o.board_version = 11;
         },
         {{"broker_ip", "\"10.0.0.2\""},
          {"broker_key", "\"other key\""},
          {"server_addr", "\"10.0.0.3\""},
          {"server_port", "\"12002\""},
          {"session.device_id", "42"},
          {"session.board_version", "11"}}},
        // port: {} lets the system pick, so a server made on its own never
        // takes the daemon's port.
        {"rpc::ServerSettings",
         Of(trq::rpc::ServerSettings{}),
         Via<trq::rpc::ServerSettings>(trq::RpcServerSettingsFrom),
         {{"port", "9000"}},
         [](trq::Options& o) {
             // Must differ from 9000, the parsed default named in on_purpose above, as well as
             // from the row's other values.
             o.thrift_port = 9100;
             o.thrift_bind = "0.0.0.0";
             o.thrift_max_clients = 2;
             o.thrift_idle_timeout = 0;
             o.operator_config_path = "/srv/operator/";
         },
         {{"port", "9100"},
          {"bind_address", "\"0.0.0.0\""},
          {"max_clients", "2"},
          {"idle_timeout", "0ms"},
          {"parts.operator_config_path", "\"/srv/operator/\""}}},
    };
    return rows;
}

// A map iterates in key order, so two results are equal exactly when the key sets are, however the
// initializers were ordered. Comparing names alone makes a failure list the missing or extra
// field.
std::vector<std::string> Names(const Fields& fields) {
    std::vector<std::string> names;
    for (const auto& [name, value] : fields) names.push_back(name);
    return names;
}

// Compares made, taken from a struct built with {}, with the result of the From function on
// untouched defaults, field by field as text.
TEST(PartSettings, AnEmptyValueHoldsWhatTheParsedDefaultsGive) {
    const trq::Options defaults = trq::DefaultOptions();
    for (const Row& row : Rows()) {
        const Fields parsed = row.from(defaults);
        // Must come before the loop: with equal key sets, parsed.at(name) cannot throw. A mismatch
        // ends the whole test, so later rows are not checked in that run.
        ASSERT_EQ(Names(parsed), Names(row.made)) << row.part;
        for (const auto& [name, made] : row.made) {
            const auto purpose = row.on_purpose.find(name);
            if (purpose == row.on_purpose.end()) {
                EXPECT_EQ(made, parsed.at(name)) << row.part << "::" << name;
            } else {
                // An exempted field is checked from both sides. For the RPC port the parsed
                // default must still give 9000, and the {} value must still be something else, so
                // an exemption that is no longer needed fails here.
                EXPECT_EQ(parsed.at(name), purpose->second) << row.part << "::" << name;
                EXPECT_NE(made, purpose->second) << row.part << "::" << name << " no longer differs";
            }
        }
    }
}

// Alters the row's options on a fresh copy of the defaults, runs the From function and expects the
// altered text in each field.
TEST(PartSettings, EveryOptionReachesItsField) {
    const trq::Options defaults = trq::DefaultOptions();
    for (const Row& row : Rows()) {
        trq::Options o = defaults;
        row.change(o);
        const Fields got = row.from(o);
        // Taken from the unaltered defaults, as the baseline for the check that a changed value
        // really is a change.
        const Fields before = row.from(defaults);
        // Catches a field added to an Of function without an entry in changed, and keeps the at()
        // calls below from throwing.
        ASSERT_EQ(Names(row.changed), Names(got)) << row.part << ": a field without a changed option";
        // Each field of a row gets a value of its own, so two options
        // swapped in a From function cannot pass.
        std::set<std::string> values;
        for (const auto& [name, want] : row.changed)
            EXPECT_TRUE(values.insert(want).second) << row.part << "::" << name << " shares its value";
        for (const auto& [name, want] : row.changed) {
            // Without this, an expected value equal to the default would pass even if the From
            // function ignored the option.
            EXPECT_NE(want, before.at(name)) << row.part << "::" << name << " is its default";
            EXPECT_EQ(got.at(name), want) << row.part << "::" << name;
        }
    }
}

}  // namespace
