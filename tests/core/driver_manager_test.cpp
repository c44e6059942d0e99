// The device manager's start on a real site: rows of every kind land in their
// tables with their settings documents, composites, env_mode,
// the driver choice of the serial builder, and the pass-through slots.
#include <json/json.h>

#include <chrono>
#include <cstring>
#include <iterator>
#include <limits>
#include <map>

#include "base/LogTopics.h"
#include "db/AlertSink.h"
#include "core/DeviceSettings.h"
#include "core/cache/CacheKey.h"
#include "drivers/BuiltinDrivers.h"
#include "tests/core/LineState.h"
#include "tests/core/ManagerFixture.h"
#include "tests/core/NetworkPeers.h"
#include "tests/core/PluginFixture.h"
#include "tests/support/OutputCapture.h"
#include "tests/support/SimClock.h"
#include "tests/support/SteppedClock.h"

namespace {

using trq::test::Awaits;
using trq::test::ManagerTest;
using trq::test::Outstanding;

Json::Value Parse(const std::string& text) {
    Json::Value v;
    EXPECT_TRUE(trq::ParseSettingText(text, v)) << text;
    return v;
}

template <typename Map>
std::shared_ptr<TRQVDevice> Only(const Map& table, int key) {
    auto range = table.equal_range(key);
    EXPECT_EQ(std::distance(range.first, range.second), 1) << "key " << key;
    return range.first == range.second ? nullptr : std::shared_ptr<TRQVDevice>(range.first->second);
}

class Manager : public ManagerTest {
  protected:
    // body made inside a device call on port's line (a device of data_id
    // 900 + port, entered for it); the call's result.
    int InACall(int port, std::function<int()> body) {
        const unsigned id = 900 + static_cast<unsigned>(port);
        if (!Peer().Devices().LineOfDevice(id))
            EnterSerialDevice(id, port, std::make_shared<trq::test::CallingDevice>(id, [this] { return body_(); }));
        body_ = std::move(body);
        int ret = 0;
        int result = 0;
        {
            trq::test::LoopThreads lines(sample, 1);  // a network line's strand
            result = manager->DeviceIoControl(id, 1, nullptr, 0, nullptr, 0, ret);
        }
        sample.restart();
        return result;
    }
    std::function<int()> body_;

  protected:
    void Install(const std::string& plugin, const std::string& folder, const std::string& name) {
        std::filesystem::copy_file(std::string(TEST_PLUGIN_DIR) + "/" + plugin + ".so", folder + "/" + name);
    }

  protected:
    Json::Value App(const std::shared_ptr<TRQVDevice>& d) { return Parse(SettingsOf(*d))["appSetting"]; }
    void Start() {
        Captured out;
        manager->StartOfflineRun();
        out.Stop();
        log = out.out;
    }
    std::string log;
};

TEST_F(Manager, RowsOfEveryKindLandInTheirTables) {
    Row(1, 0, 3, "echo-di", "12abc");
    Row(2, 1, 2, "echo-ai", "", R"({"temp":[]})");
    Row(3, 2, 3, "echo-sp", R"({"addr":5,"timeout":"7","sp_index":99,"b_mode":9})", "not json");
    Row(4, 2, 3, "echo-sp", R"({"addr":"5"})");
    Row(5, 5, 4, "echo-sp", "{}");
    Row(6, 4, 7000, "echo-socket", "9");
    Row(7, 4, 7000, "camera");
    Row(8, 3, 1, "echo-sp");
    Row(9, 9, 1, "echo-sp");
    Row(10, 6, 1, "linkage-only");
    Row(11, 2, 1, "unknown-model");
    Row(12, 2, 17, "py-meter-x");
    Row(1, 0, 4, "echo-di", "0");  // a second row of data_id 1
    Make();
    Start();

    EXPECT_TRUE(manager->DevicesReady());
    EXPECT_EQ(Peer().Devices().Rows().size(), 12u);
    EXPECT_EQ(Peer().Devices().Rows().at(1)->port, 3);  // the first row of a data_id stays
    EXPECT_EQ(Count(log, "duplicate data_id 1"), 1);
    EXPECT_EQ(Peer().Devices().DiDevices().size(), 2u);  // both rows are still built

    EXPECT_EQ(App(Only(Peer().Devices().DiDevices(), 3)),
              Parse(R"({"addr":12,"di_index":3,"b_mode":1,"SaveInterval":600})"));
    EXPECT_EQ(App(Only(Peer().Devices().DiDevices(), 4)),
              Parse(R"({"di_index":4,"b_mode":1,"SaveInterval":600})"));
    EXPECT_EQ(Parse(SettingsOf(*Only(Peer().Devices().AiDevices(), 2)))["thresholdSetting"],
              Parse(R"({"temp":[]})"));

    // Serial: both rows of port 3 are polled, the later one owns address 5.
    ASSERT_EQ(Peer().Devices().SpDevices().count(2), 2u);
    auto later = std::next(Peer().Devices().SpDevices().lower_bound(2))->second;
    EXPECT_EQ(later->DataId(), 4u);
    EXPECT_EQ(Peer().Devices().RoutingTable(2).at(5), later);
    const Json::Value first = Parse(SettingsOf(*Peer().Devices().SpDevices().lower_bound(2)->second));
    EXPECT_EQ(first["appSetting"]["sp_index"], 3);
    EXPECT_EQ(first["appSetting"]["b_mode"], 1);
    EXPECT_FALSE(first.isMember("thresholdSetting"));
    EXPECT_EQ(Count(log, "parse thresholdSetting failed"), 4);  // rows 3, 4, 5, 12: an empty text is no JSON
    EXPECT_EQ(Peer().PollTimeouts(), (std::map<unsigned, int>{{3, 7}}));
    EXPECT_NE(Peer().Devices().LineOfDevice(3), nullptr);  // in its port's poll chain
    EXPECT_EQ(Peer().CountedDevices(), 4u);                // 3, 4, 5 and 12

    // dev_type 5: a power-meter channel, not polled.
    EXPECT_EQ(Peer().Devices().PowerDevices().count(3), 1u);
    EXPECT_EQ(Peer().Devices().SpDevices().count(3), 0u);

    // "py-" models: the "py" driver with the rest as its name; ports from 17 on share entry 16.
    auto py = Only(Peer().Devices().SpDevices(), 16);
    EXPECT_EQ(App(py)["py_driver"], "meter-x");
    EXPECT_EQ(Peer().Devices().RoutingTable(16).at(255), py);
    EXPECT_EQ(Peer().Devices().SpPorts(), (std::vector<int>{2, 16}));

    EXPECT_EQ(Peer().Devices().SocketDevices().size(), 2u);
    EXPECT_EQ(Peer().Devices().SocketPortDevices().count(7000), 2u);
    EXPECT_EQ(Peer().Devices().SocketPorts(), (std::vector<int>{7000}));
    EXPECT_EQ(App(Peer().Devices().SocketDevices().at(6))["addr"], 9);
    EXPECT_EQ(Parse(SettingsOf(*Peer().Devices().SocketDevices().at(7)))["website_image_dir"], "/opt/images");

    EXPECT_EQ(Peer().Devices().DcOnlyIds(), (std::vector<unsigned>{10}));
    for (unsigned id : {8u, 9u, 11u}) {
        EXPECT_FALSE(Peer().CountsMissedPolls(id)) << id;
        EXPECT_EQ(Peer().Devices().SocketDevices().count(id), 0u) << id;
    }
}

// A serial row's address or time-out past int is refused as an absent one is:
// cut, 4294967297 would be address 1 and take another device's place, or a
// 1-second time-out.
TEST_F(Manager, SerialAddressesAndTimeOutsPastIntAreRefused) {
    const struct {
        const char* extra;
        int address;  // in the port's routing table; 255 when none is given
        int timeout;  // -1: none kept
    } cases[] = {
        {R"({"addr":7,"timeout":9})", 7, 9},
        {R"({"addr":"2147483647","timeout":"2147483647"})", 2147483647, 2147483647},
        {R"({"addr":-2147483648})", -2147483648, -1},
        {R"({"addr":4294967297,"timeout":4294967297})", 255, -1},
        {R"({"addr":"4294967297","timeout":"4294967303"})", 255, -1},
        {R"({"addr":-4294967295,"timeout":-4294967295})", 255, -1},
        {R"({"addr":1e20,"timeout":1e20})", 255, -1},
        {R"({"addr":"9223372036854775808"})", 255, -1},
        {R"({"addr":0})", 255, -1},
        {"4294967297", 255, -1},
        {"12", 12, -1},
    };
    const int n = static_cast<int>(std::size(cases));
    for (int i = 0; i < n; ++i) Row(100 + i, 2, i + 1, "echo-sp", cases[i].extra);
    Make();
    Start();
    std::map<unsigned, int> timeouts;
    for (int i = 0; i < n; ++i) {
        const auto& table = Peer().Devices().RoutingTable(i);
        ASSERT_EQ(table.size(), 1u) << cases[i].extra;
        EXPECT_EQ(table.begin()->first, cases[i].address) << cases[i].extra;
        EXPECT_EQ(table.begin()->second->DataId(), 100u + i) << cases[i].extra;
        if (cases[i].timeout >= 0) timeouts[100 + i] = cases[i].timeout;
    }
    EXPECT_EQ(Peer().PollTimeouts(), timeouts);
}

TEST_F(Manager, CompositeRowsBuildOneDevicePerPort) {
    Row(20, 2, 3, "rect-dc");
    Row(21, 2, 3, "rect-ac");
    Row(22, 2, 3, "echo-rc", R"({"request":"AB"})");
    Row(23, 2, 4, "echo-rc", "plain text");
    Row(24, 2, 5, "rect-ac");
    Row(25, 2, 5, "rect-dc");
    Make();
    engine->SetCacheReader([](const std::string&, std::string&) { return false; });
    Start();

    EXPECT_EQ(Peer().CompositePorts(), (std::vector<int>{2, 3, 4}));
    auto first = Only(Peer().Devices().SpDevices(), 2);
    EXPECT_EQ(first->DataId(), 22u);
    EXPECT_EQ(Parse(SettingsOf(*first)),
              Parse(R"({"acSetting":[{"data_id":21}],"dcSetting":[{"data_id":20}],"rcSetting":{"data_id":22},
                        "appSetting":{"request":"AB"}})"));
    auto second = Only(Peer().Devices().SpDevices(), 3);
    EXPECT_EQ(
        Parse(SettingsOf(*second)),
        Parse(R"({"acSetting":null,"dcSetting":null,"rcSetting":{"data_id":23},"appSetting":"plain text"})"));
    EXPECT_EQ(Peer().Devices().SpDevices().count(4), 0u);
    EXPECT_EQ(Peer().Devices().SpPorts(), (std::vector<int>{2, 3}));

    // The first poll goes out on the line's call; a device that wrote
    // nothing is not left polling once its call has ended.
    Captured polls;
    {
        trq::test::LoopThreads lines(sample, 1);  // the lines' strands
        SerialLine& polled = *Peer().Devices().LineOf(2);
        SerialLine& silent = *Peer().Devices().LineOf(3);
        // The request went out and its call ended: 22's exchange is
        // outstanding, no longer starting.
        EXPECT_TRUE(trq::test::WaitFor([&] {
            return trq::test::ReadLine(polled, [](SerialLine& l) {
                const auto e = l.Schedule().Outstanding();
                return e && e->id == 22 && !e->starting && !l.Calls().InProgress();
            });
        }));
        EXPECT_TRUE(trq::test::WaitFor([&] {
            return trq::test::ReadLine(silent, [](SerialLine& l) {
                return !l.Calls().InProgress() && !l.Schedule().Outstanding();
            });
        }));
        EXPECT_FALSE(Outstanding(silent));
    }
    sample.restart();
    polls.Stop();
    EXPECT_EQ(Count(polls.out, "DriverManager::SendParityData 122"), 1);
    EXPECT_EQ(Count(log, "device_model is echo"), 2);

    // The children are registered with the engine, the composite itself is not.
    EXPECT_THROW(engine->GetValue(20, "k"), std::out_of_range);
    try {
        engine->GetValue(20, "k");
    } catch (const std::out_of_range& e) {
        EXPECT_EQ(std::string(e.what()), "数据未就绪");
    }
    try {
        engine->GetValue(22, "k");
        ADD_FAILURE();
    } catch (const std::out_of_range& e) {
        EXPECT_NE(std::string(e.what()).find("数据未在线"), std::string::npos);
    }
}

// Each manager builds its devices' "appSetting" from the options it was
// handed, not from whatever another part of the process last set.
TEST_F(Manager, AppSettingCarriesTheHandedInModeAndSaveInterval) {
    Row(1, 0, 3, "echo-di");
    Row(2, 2, 1, "echo-sp", R"({"addr":1})");
    struct Case {
        int b_mode;
        int save_interval;
    };
    for (const Case& c : {Case{3, 60}, Case{1, 600}, Case{2, 0}}) {
        SCOPED_TRACE(c.b_mode);
        settings.b_mode = c.b_mode;
        settings.save_interval = c.save_interval;
        Make();
        Start();
        const Json::Value di = App(Only(Peer().Devices().DiDevices(), 3));
        EXPECT_EQ(di["b_mode"], c.b_mode);
        EXPECT_EQ(di["SaveInterval"], c.save_interval);
        const Json::Value sp = App(Peer().Devices().SpDevices().begin()->second);
        EXPECT_EQ(sp["b_mode"], c.b_mode);
        EXPECT_EQ(sp["SaveInterval"], c.save_interval);
        Shutdown();
    }
}

TEST_F(Manager, EnvModeGathersSubDevicesUnderTheEnvironmentDevice) {
    settings.env_mode = 1;
    settings.b_mode = 2;
    Main(R"(INSERT INTO spdev_protocol (dev_type, category, driver, active, alert_active) VALUES
            (2, '机房环境', 'echo-sp', 1, 1), (0, '机房环境', 'venv', 1, 1), (0, 'other', 'echo-di', 1, 1);)");
    Row(50, 3, 1, "venv", "", R"({"temp0010":[{"type":"upper","level":1,"value":30}],"ab":[]})");
    Row(51, 2, 3, "echo-sp", R"({"signal_index":7})");
    Row(52, 2, 2, "echo-di");  // built by the kind of its driver
    Row(53, 3, 1, "venv", "", "{}");
    Make();
    Start();

    EXPECT_EQ(Peer().VenvDataId(), 50u);
    EXPECT_EQ(Peer().EnvSubIds(), (std::vector<unsigned>{51}));
    EXPECT_EQ(Count(log, "env model pushed echo-sp"), 1);
    EXPECT_EQ(Count(log, "env model pushed"), 1);
    EXPECT_EQ(Count(log, "51 pushed"), 1);
    EXPECT_EQ(Count(log, "data_id 52: kind 0"), 1);
    EXPECT_EQ(Peer().Devices().DiDevices().count(2), 1u);

    const Json::Value th = Parse(SettingsOf(*Only(Peer().Devices().SpDevices(), 2)))["thresholdSetting"];
    EXPECT_EQ(th.getMemberNames(), (std::vector<std::string>{"0070", "ab", "temp0010", "temp0070"}));
    EXPECT_EQ(th["temp0070"], th["temp0010"]);

    // Alarms of a sub-device are stored under the environment device; events are not.
    EXPECT_EQ(manager->AddAlert(51, 1, "name", "sig", "subject", 3), 1);
    EXPECT_EQ(manager->HasAlert(51, 1, "sig", 3), 1);
    EXPECT_EQ(manager->AddEventAlert(51, "door", "opened"), 1);
    EXPECT_EQ(Main("SELECT data_id FROM alert ORDER BY id"), "50\n51");
    EXPECT_EQ(manager->RestoreAlert(51, 1, "sig", 3), 1);
    EXPECT_EQ(Main("SELECT data_id, end_status FROM alert ORDER BY id LIMIT 1"), "50|3");
}

// The engine is told, while the devices are built, which id each device's
// alarms are stored under, and stores its own alarms there: the same id the
// device's own alarm slots use.
TEST_F(Manager, TheEngineStoresEachAlarmUnderTheIdTheDevicesOwnAlarmsUse) {
    struct Case {
        const char* name;
        int env_mode;
        std::vector<std::pair<unsigned, const char*>> rows;  // data_id, model
        unsigned probe;
        unsigned stored;
    };
    const std::vector<std::pair<unsigned, const char*>> site = {{50, "venv"}, {51, "echo-sp"}, {52, "echo-di"}};
    const Case cases[] = {
        {"a sub-device under the environment device", 1, site, 51, 50},
        {"the environment device itself", 1, site, 50, 50},
        {"a device of another category", 1, site, 52, 52},
        {"env_mode off", 0, site, 51, 51},
        {"the first environment device wins", 1, {{50, "venv"}, {51, "echo-sp"}, {53, "venv"}}, 51, 50},
        {"every sub-device alike", 1, {{50, "venv"}, {51, "echo-sp"}, {54, "echo-sp"}}, 54, 50},
        {"a sub-device with linkage only", 1, {{50, "venv"}, {55, "env-dc"}}, 55, 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EmptyTables(main_path);
        Main(R"(INSERT INTO spdev_protocol (dev_type, category, driver, active, alert_active) VALUES
                (2, '机房环境', 'echo-sp', 1, 1), (0, '机房环境', 'venv', 1, 1), (0, 'other', 'echo-di', 1, 1),
                (6, '机房环境', 'env-dc', 1, 1);)");
        for (const auto& [id, model] : c.rows) Row(id, std::string(model) == "echo-sp" ? 2 : 3, 1, model);
        settings.env_mode = c.env_mode;
        engine = std::make_unique<ThresholdController>(sample, std::make_shared<DatabaseThresholdStore>(*helper),
                                                       helper.get());
        engine->SetAlertSink(std::make_shared<DatabaseAlertSink>(*helper));
        Make();
        Start();

        EXPECT_EQ(engine->CheckThresholdBool(c.probe, "", 1, "key", "engine", "name", "label", 1, 1), 1);
        EXPECT_EQ(manager->AddAlert(c.probe, 1, "name", "slot", "subject", 1), 1);
        const std::string id = std::to_string(c.stored);
        EXPECT_EQ(Main("SELECT data_id FROM alert ORDER BY id"), id + "\n" + id);

        engine.reset();
        Shutdown();
    }
}

class StandIn : public TRQSPDevice {
  public:
    int LoadFromBuffer(const char*, int len) override { return len; }
};

TEST_F(Manager, SerialDriverChoiceFollowsThePartsOrder) {
    Install("plugin_query", "SPPlugins", "Legacy.so");
    Make();
    std::vector<std::string> made;
    const std::unique_ptr<SharedLibrary>* slot = nullptr;
    manager->SetBuiltinMakers({[&](const std::string& m, std::unique_ptr<SharedLibrary>* lib) {
                                   made.push_back("query " + m);
                                   slot = lib;
                                   return std::make_shared<StandIn>();
                               },
                               [&](const std::string& m) {
                                   made.push_back("outside " + m);
                                   return std::make_shared<StandIn>();
                               },
                               [&] {
                                   made.push_back("door");
                                   return std::make_shared<StandIn>();
                               }});
    Start();
    ASSERT_EQ(Peer().Plugins().QueryLibraries().count("legacy"), 1u);

    const struct {
        const char* model;
        const char* maker;  // "" when nothing is made, "plugin" for the provider
    } cases[] = {
        {"echo-sp", "plugin"},
        {"legacy", "query legacy"},
        {"doorqmb", "door"},
        {"rx4300-", "outside rx4300-"},
        {"rx4400-x", "outside rx4400-x"},
        {"quorvane-a", "outside quorvane-a"},
        {"RX4300-a", ""},
        {"quorvane", ""},
        {"rx4300", ""},
        {"Echo-sp", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        made.clear();
        Captured out;
        auto device = Peer().CreateSpDeviceByModel(c.model);
        out.Stop();
        EXPECT_EQ(out.out, std::string("device_model is ") + c.model + "\n");
        const std::string expected = c.maker;
        EXPECT_EQ(device != nullptr, !expected.empty()) << c.model;
        EXPECT_EQ(made, expected.empty() || expected == "plugin" ? std::vector<std::string>{}
                                                                 : std::vector<std::string>{expected})
            << c.model;
        if (expected == "plugin") {
            ASSERT_TRUE(device);
            EXPECT_EQ(device->DeviceType(), "echo-sp");
        }
    }
    EXPECT_EQ(slot, &Peer().Plugins().QueryLibraries().at("legacy"));

    // The daemon's own makers build the built-in drivers for these models.
    manager->SetBuiltinMakers(trq::BuiltinDriverMakers(*helper));
    Captured quiet;
    for (const char* m : {"legacy", "doorqmb", "rx4300-a", "quorvane-b"}) {
        auto device = Peer().CreateSpDeviceByModel(m);
        ASSERT_TRUE(device) << m;
        EXPECT_EQ(device->DeviceType(), m);
    }
}

TEST_F(Manager, SlotsCheckTheirInputAndPassOn) {
    Row(60, 2, 10001, "none");
    Row(61, 2, 3, "none");
    Make();
    Start();
    Captured out;
    const unsigned char bytes[] = {1, 2};
    EXPECT_EQ(InACall(10001, [&] { return manager->SendParityData(60, bytes, 2, ParityNone); }), 1);
    EXPECT_EQ(InACall(10001, [&] { return manager->SendParityData(99, bytes, 2, ParityNone); }), 0);
    out.Stop();
    EXPECT_EQ(out.out,
              "DriverManager::SendParityData 160\nDriverManager::SendParityData 260\n"
              "DriverManager::SendParityData 560\n");

    EXPECT_EQ(manager->OpenPort(60, 9600, 8, 1), 1);
    EXPECT_EQ(manager->ClosePort(60), 1);
    EXPECT_EQ(InACall(10001, [&] { return manager->SendDelayData(60, 4); }), 1);
    // Outside a device call a port slot is refused, once a minute per device.
    Captured refused;
    EXPECT_EQ(manager->SendParityData(60, bytes, 2, ParityNone), -1);
    EXPECT_EQ(manager->SendDelayData(60, 4), -1);
    EXPECT_EQ(manager->SendParityData(60, bytes, 2, ParityNone), -1);
    refused.Stop();
    EXPECT_EQ(refused.out, "DriverManager SendParityData refused: data_id:60 is not in a device call\n");
    EXPECT_EQ(manager->OpenPort(99, 9600, 8, 1), 0);
    EXPECT_EQ(manager->ClosePort(99), 0);
    EXPECT_EQ(manager->DoCheckThreshold(99, "k", 1.0f, 0), 0);
    EXPECT_EQ(manager->DoBatchCheckThreshold(99, {rule_value{}}), 0);
    EXPECT_EQ(manager->DoBatchCheckThreshold(61, {}), 0);
    EXPECT_EQ(manager->OpenPort(99, 9600, 8, 1), 0);  // still no row

    // DO: written 1, no such output -1, a failed write 0; channel 0 writes nothing.
    for (const auto& [result, answer] : std::vector<std::pair<int, int>>{{0, 1}, {-1, -1}, {5, 0}}) {
        board.SetDoResult(result);
        EXPECT_EQ(manager->SendDoData(2, '1'), answer) << result;
    }
    EXPECT_EQ(manager->SendDoData(0, '1'), -1);
    EXPECT_EQ(board.do_writes().size(), 3u);
    EXPECT_EQ(board.do_writes()[0], std::make_pair(1, '1'));

    // No board HAL: no DI, no AI.
    EXPECT_EQ(manager->ReadDi(1), 0);
    EXPECT_EQ(manager->ReadAi(1), -1.0f);

    // Defaults kept: the integer cache read and the socket slots.
    int out_int = 17;
    TRQController& c = *manager;
    EXPECT_EQ(c.GetCacheInt("k", out_int), 0);
    EXPECT_EQ(out_int, 17);
    EXPECT_EQ(c.StartSocket(60, "127.0.0.1", 1), -1);
    EXPECT_EQ(c.CloseSocket(60, 1), -1);
    EXPECT_EQ(c.SendSocketData(60, 1, bytes, 2), -1);
    EXPECT_EQ(c.ReservedSocketHook(), -1);
}

// A two-state rule's value is truncated toward zero: a NaN carries no
// reading and checks nothing, a value beyond int's range saturates.
TEST_F(Manager, BatchTwoStateRulesSkipNaNAndSaturateBeyondIntsRange) {
    Row(62, 2, 3, "none");
    Make();
    engine->SetAlertSink(std::make_shared<DatabaseAlertSink>(*helper));
    Start();
    trq::SetLogOn(trq::LogTopic::kThreshold, true);
    struct Case {
        float value;
        int result;
        std::string printed;  // the value the engine was given
        const char* open_alerts;
    };
    const std::vector<Case> cases = {
        {std::numeric_limits<float>::quiet_NaN(), 0, "", "0"},
        {1e20f, 1, "value:2147483647", "1"},
        {-1e20f, 1, "value:-2147483648", "1"},
        {std::numeric_limits<float>::infinity(), 1, "value:2147483647", "1"},
        {2.9f, 1, "value:2", "1"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        rule_value rule;
        rule.isCheckBool = true;
        rule.level = 1;
        rule.key = "door";
        rule.signal_name = "door";
        rule.signal_id = "04990" + std::to_string(10 + i);
        rule.value = c.value;
        Captured out;
        EXPECT_EQ(manager->DoBatchCheckThreshold(62, {rule}), c.result) << c.value;
        out.Stop();
        if (c.printed.empty()) {
            EXPECT_EQ(Count(out.out, "CheckThresholdBool"), 0) << out.out;
        } else {
            EXPECT_EQ(Count(out.out, "signal_id:" + rule.signal_id + " signal_name:door " + c.printed + "\n"),
                      1)
                << out.out;
        }
        EXPECT_EQ(Main("SELECT count(*) FROM alert WHERE end_status = 0 AND signal_id LIKE '" +
                       rule.signal_id + "%'"),
                  c.open_alerts)
            << c.value;
    }
}

TEST_F(Manager, StopEmptiesTheDeviceTablesAndStartRefreshRearmsTheCycle) {
    Row(1, 0, 3, "echo-di");
    Row(2, 4, 7000, "echo-socket");
    Row(3, 2, 3, "echo-sp");
    Make();
    Start();
    EXPECT_TRUE(Peer().Running());
    manager->Stop();
    EXPECT_FALSE(Peer().Running());
    EXPECT_TRUE(Peer().Devices().DiDevices().empty() && Peer().Devices().SpDevices().empty() &&
                Peer().Devices().SocketDevices().empty());
    EXPECT_EQ(Peer().Devices().Rows().size(), 3u);  // rows and routing tables stay
    Peer().Cycle().StartRefresh();
    EXPECT_TRUE(Peer().Running());
    // The timer armed by the start was replaced by one that expires at once.
    EXPECT_LE(Peer().RefreshDue(), trq::MonotonicNow());
    sample.restart();
    EXPECT_GE(sample.poll(), 1u);
    EXPECT_GT(Peer().RefreshDue(), trq::MonotonicNow());
}

// The box's clock is set back an hour, then forward two (NTP at boot, the
// operator's clock action): the refresh cycle and the network ports'
// refresh keep their pace on the monotonic clock, and the times stored or
// shown (a value's ":time" companion) follow the wall clock at once.
TEST_F(Manager, ClockStepsNeitherHoldUpNorHurryTheRefreshTimers) {
    using namespace std::chrono_literals;
    trq::test::SteppedClock clock;
    settings.refresh_interval = 1;
    trq::SetLogOn(trq::LogTopic::kDriver, true);  // a line per refresh cycle
    Make();
    Peer().Cycle().Start();
    Peer().Network().Start(nullptr);
    work.restart();
    work.poll();  // the first network refresh, which arms the next
    struct Step {
        const char* name;
        std::chrono::microseconds wall;
    };
    for (const Step& step : {Step{"left alone", 0s}, Step{"set back an hour", -1h}, Step{"set forward two hours", 2h}}) {
        SCOPED_TRACE(step.name);
        clock.StepWall(step.wall);
        const auto network_due = Peer().Network().RefreshDue();
        trq::test::OutputCapture capture;
        clock.RunFor(sample, 60s);
        work.restart();
        work.poll();
        const std::string out = capture.Out();
        std::size_t cycles = 0;
        for (auto at = out.find("tarbe RefreshDevice called start"); at != std::string::npos;
             at = out.find("tarbe RefreshDevice called start", at + 1))
            ++cycles;
        EXPECT_EQ(cycles, 60u);
        EXPECT_EQ(Peer().Network().RefreshDue(), network_due + 60s);
        EXPECT_TRUE(Peer().NetworkRefreshArmed());
        const auto wall_seconds = std::chrono::duration_cast<std::chrono::seconds>(clock.Wall().time_since_epoch());
        EXPECT_EQ(trq::TimeValue(), std::to_string(wall_seconds.count()));
    }
    Peer().Network().Stop();
}

// Start-up feeds the service manager's watchdog from the end of each
// refresh pass, so the call must follow the cycle: one per pass, and none
// once the cycle has stopped, or a daemon whose polling stopped would never
// be restarted.
TEST_F(Manager, EachRefreshPassEndsWithItsCallAndAStoppedCycleMakesNone) {
    settings.refresh_interval = 1;
    Make();
    int passes = 0;
    manager->SetRefreshPassDone([&passes] { ++passes; });
    Peer().Cycle().StartRefresh();  // the first pass at once
    sample.restart();
    sample.poll();
    EXPECT_EQ(passes, 1);
    // The next pass comes a refresh interval later (the limit only bounds a
    // hung test).
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (passes < 2 && std::chrono::steady_clock::now() < limit && sample.run_one_until(limit) > 0) {
    }
    ASSERT_EQ(passes, 2);
    Peer().Cycle().Stop();
    // The pass armed before the stop comes due, calls nothing and arms no
    // other: the loop runs out of work.
    sample.restart();
    sample.run_for(std::chrono::seconds(30));
    EXPECT_TRUE(sample.stopped());
    EXPECT_EQ(passes, 2);
}

TEST_F(Manager, HistoryIsStoredOnlyWhenSwitchedOnAndNeverPastItsField) {
    std::vector<unsigned char> big(40000, 0xAB);
    big[0] = 1;
    Make();  // save_history off, as by default
    EXPECT_EQ(manager->SaveDeviceHistory(7, "n", big.data(), 10), 0);
    EXPECT_EQ(History("SELECT count(*) FROM device_history"), "0");
    Shutdown();
    settings.save_history = 1;
    Make();
    EXPECT_EQ(manager->SaveDeviceHistory(7, "n", big.data(), static_cast<unsigned>(big.size())), 1);
    EXPECT_EQ(History("SELECT data_id, length(original_data), hex(substr(original_data, 1, 2)), "
                      "hex(substr(original_data, 32768, 1)) FROM device_history"),
              "7|32768|01AB|AB");
}

// The probe plug-in, built apart from the daemon, calls every controller
// slot on the manager by name and by position: both reach the same bodies.
TEST_F(Manager, ProbePluginReachesEverySlotByPosition) {
    Install("plugin_probe", "SPPlugins", "probe.so");
    Row(42, 2, 10001, "probe");
    // The probe's job refers to its stack, so the manager's jobs never run;
    // they go while the plug-in is still loaded.
    auto jobs = std::make_unique<boost::asio::io_context>();
    Make("", jobs.get());
    Start();
    ASSERT_EQ(jobs->poll_one(), 1u);  // the network refresh the start posted
    auto probe = Only(Peer().Devices().SpDevices(), 10001);
    ASSERT_TRUE(probe);
    double by_name[34] = {}, by_position[34] = {};
    int ret = 0;
    Captured out;
    {
        // Made as the line makes a device's calls: on a call thread of its
        // line (a strand of the sample loop).
        trq::test::LoopThreads strand_loop(sample, 1);
        ASSERT_EQ(manager->DeviceIoControl(42, 1, nullptr, 0, by_name, sizeof by_name, ret), 1);
        ASSERT_EQ(manager->DeviceIoControl(42, 2, nullptr, 0, by_position, sizeof by_position, ret), 1);
    }
    sample.restart();
    out.Stop();
    for (int i = 0; i < 34; ++i) EXPECT_EQ(by_name[i], by_position[i]) << "slot result " << i;
    const std::map<int, double> expected = {
        {2, 1},   {9, 1},   {10, 1},  {11, 1}, {12, 1},  {13, 1}, {15, 1},  {16, 0},
        {17, -1}, {18, 47}, {20, 1},  {21, 1}, {22, 0},  {23, 0}, {26, -1}, {27, -1},
        {28, -1}, {29, -1}, {30, -1}, {31, 0}, {32, -5}, {33, 0},
    };
    for (const auto& [i, v] : expected) EXPECT_EQ(by_position[i], v) << "slot result " << i;
    EXPECT_EQ(Count(out.out, "DriverManager::SendParityData 542"), 4);  // slots 11 and 13, twice

    // The manager's own slots 31 to 34 by position, and its I/O-control face.
    TRQController* c = manager.get();
    using F31 = int (*)(TRQController*, unsigned, const std::string&, const std::string&);
    using F32 = int (*)(TRQController*, unsigned, int, std::string, int);
    using F33 = int (*)(TRQController*, unsigned, int, const void*, int, void*, int, int&);
    using F34 = void (*)(TRQController*, unsigned, bool);
    auto slot = [c](int i) { return (*reinterpret_cast<void* const* const*>(c))[i]; };
    EXPECT_EQ(reinterpret_cast<F31>(slot(31))(c, 42, "door", "opened"), 1);
    EXPECT_EQ(Main("SELECT count(*) FROM alert WHERE data_id = 42 AND signal_name = 'door'"), "1");
    {
        // A serial device's I/O control runs on the strand.
        trq::test::LoopThreads strand_loop(sample, 1);
        EXPECT_EQ(reinterpret_cast<F32>(slot(32))(c, 42, 4, "p", 1),
                  manager->DeviceIoControlWait(42, 4, "p", 1));
        int r1 = 0, r2 = 0;
        EXPECT_EQ(reinterpret_cast<F33>(slot(33))(c, 42, 4, nullptr, 0, nullptr, 0, r1),
                  manager->DeviceIoControl(42, 4, nullptr, 0, nullptr, 0, r2));
    }
    reinterpret_cast<F34>(slot(34))(c, 42, true);
    std::shared_ptr<TRQDeviceIoControl> io = manager;
    EXPECT_EQ(io->AddEventAlert(42, "door", "closed"), 1);
    EXPECT_EQ(io->SendDoData(3, '0'), 1);
    EXPECT_EQ(io->ReadAi(1), -1.0f);
    EXPECT_EQ(board.do_writes().back(), std::make_pair(2, '0'));
    jobs.reset();
}

// End to end on the real database and engine: a device reports a value
// above its threshold through the manager; after the begin delay one alert
// row is open, and a normal value ends it.
TEST_F(Manager, AValueAboveItsThresholdOpensOneAlertRowThroughTheController) {
    using namespace std::chrono_literals;
    trq::test::SimClock clock;
    Row(90, 2, 10001, "echo-sp", "",
        R"({"temp":[{"type":"upper","level":2,"value":30,"msg":"过高","signal_id":"0418001"}]})");
    Make();
    engine->SetAlertSink(std::make_shared<DatabaseAlertSink>(*helper));
    Start();
    auto device = Only(Peer().Devices().SpDevices(), 10001);
    ASSERT_TRUE(device);
    auto hold = [&](float value, int seconds) {
        for (int t = 0; t < seconds; ++t) {
            int ret = 0;
            if (t % 5 == 0)
                Peer().Devices().WithDevice(
                    device.get(), [&] { return device->DeviceIoControl(3, &value, 4, nullptr, 0, ret); });
            if (t % 2 == 0) engine->RunTimerPass();
            clock.Advance(1s);
        }
    };
    Captured quiet;
    hold(35.0f, 20);
    EXPECT_EQ(Main("SELECT count(*) FROM alert"), "0");
    hold(35.0f, 40);
    EXPECT_EQ(Main("SELECT data_id, level, signal_id, end_status FROM alert"), "90|2|0418001000|0");
    hold(20.0f, 20);
    EXPECT_EQ(Main("SELECT data_id, end_status FROM alert"), "90|3");
}

// The loaded drivers reach a real memcached under "s109".
TEST_F(Manager, DriverListIsPublishedInTheCache) {
    Make("127.0.0.21");
    Start();
    CacheHelper reader({"memcached", "127.0.0.21"});
    std::string value;
    ASSERT_TRUE(reader.GetCacheValue("s109", value));
    EXPECT_EQ(
        value,
        "{\"camera\":4,\"echo\":2,\"echo-ai\":1,\"echo-di\":0,\"echo-socket\":4,\"echo-sp\":2,\"py\":2}\n");
}

}  // namespace
