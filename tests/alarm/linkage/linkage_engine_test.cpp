// End to end: the rows of device A read values of devices B and C through the
// alarm engine's value lookup (B and C served from the value cache), store
// their alarms in the real database after their delays, and send their
// commands through a recording device controller.
#include <boost/asio/io_context.hpp>

#include "alarm/engine/ThresholdController.h"
#include "alarm/engine/ThresholdStore.h"
#include "tests/alarm/linkage/LinkageFixture.h"

namespace trq::test {
namespace {

constexpr std::uint32_t kA = 100, kB = 200, kC = 300, kFan = 400;

class NoRows : public ThresholdStore {
  public:
    std::vector<ThresholdRowData> AllDeviceThresholds() override { return {}; }
    std::vector<ThresholdRowData> DeviceThresholds(const std::string&) override { return {}; }
    std::vector<AlarmBlockRowData> AlarmBlocks() override { return {}; }
};

class LinkageEngineTest : public LinkageTest {
  protected:
    void SetUp() override {
        LinkageTest::SetUp();
        engine = std::make_unique<ThresholdController>(loop, std::make_shared<NoRows>());
        engine->SetCacheReader([this](const std::string& key, std::string& out) {
            std::lock_guard<std::mutex> lock(cache_mutex);
            auto it = cache.find(key);
            if (it == cache.end()) return false;
            out = it->second;
            return true;
        });
        // As the engine's forwarding builds it: the engine's own lookup.
        registry = std::make_unique<LinkageRegistry>(
            [this](std::uint32_t id, const std::string& key) { return engine->GetValue(id, key); },
            helper.get(), b_mode);
        registry->SetDeviceControl(control);
    }
    void TearDown() override {
        registry.reset();
        engine.reset();
        LinkageTest::TearDown();
    }
    void Publish(std::uint32_t data_id, const std::string& json) {
        std::lock_guard<std::mutex> lock(cache_mutex);
        cache["device_signal_data_" + std::to_string(data_id)] = json;
    }

    boost::asio::io_context loop;
    std::unique_ptr<ThresholdController> engine;
    std::mutex cache_mutex;
    std::map<std::string, std::string> cache;
};

TEST_F(LinkageEngineTest, DerivedValuesAlarmsAndCommandsAcrossDevices) {
    AddDevice(kA);
    AddDevice(kB);
    AddDevice(kC);
    AddRow(kA, "平均温度", "([200,temp] + [300,temp]) / 2");
    AddRow(
        kA, "温差", "[200,temp] - [300,temp]",
        R"([{"level":2,"signal_name":"温差","signal_id":"017","op":">","value":5,"msg":"温差过大","time":10,
                "restore_time":20},
               {"level":0,"op":"<=","value":5,"msg":"正常"}])",
        R"([{"name":"开风扇","operator":">","comparevalue":5,"deviceid":400,"cmdid":"fan","cmdparam":"1"},
               {"name":"关风扇","operator":"<=","comparevalue":5,"deviceid":400,"cmdid":"fan","cmdparam":"0"}])");
    AddRow(kA, "离线", "[500,temp] + 1");
    Publish(kB, R"({"temp":"21.5"})");
    Publish(kC, R"({"temp":23.5})");
    registry->LoadDynamicConfig(kA);

    Check(kA);
    EXPECT_EQ(last_text,
              "[\n"
              "\t{\n\t\t\"level\" : 0,\n\t\t\"name\" : \"\\u5e73\\u5747\\u6e29\\u5ea6\",\n\t\t\"value\" : "
              "22.5\n\t},\n"
              "\t{\n\t\t\"level\" : 0,\n\t\t\"name\" : \"\\u6e29\\u5dee\",\n"
              "\t\t\"value\" : \"\\u6b63\\u5e38\"\n\t},\n"
              "\t{\n\t\t\"level\" : 0,\n\t\t\"name\" : \"\\u79bb\\u7ebf\",\n"
              "\t\t\"value\" : \"\\u5931\\u8d25:500\\u6570\\u636e\\u672a\\u5728\\u7ebf\"\n\t}\n"
              "]\n");
    auto sent = control->Take();
    ASSERT_EQ(sent.size(), 1u);  // the normal state's command, once
    EXPECT_EQ(sent[0].input, "{\n\t\"SetValue\" : \"0\",\n\t\"signal_id\" : \"fan\"\n}\n");

    // B heats up: the fan goes on at once, the alarm after its 10 s.
    Publish(kB, R"({"temp":"30"})");
    Json::Value r = Check(kA);
    EXPECT_EQ(r[0]["value"].asDouble(), 26.75);
    EXPECT_EQ(r[1]["value"].asString(), "温差过大");
    EXPECT_EQ(r[1]["level"].asInt(), 2);
    sent = control->Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].data_id, kFan);
    EXPECT_EQ(sent[0].code, 310);
    EXPECT_EQ(sent[0].input, "{\n\t\"SetValue\" : \"1\",\n\t\"signal_id\" : \"fan\"\n}\n");
    for (int i = 0; i < 4; ++i) {
        Advance(2);
        Check(kA);
    }
    EXPECT_EQ(AllAlerts(), 0);
    Advance(2);
    Check(kA);
    EXPECT_EQ(OpenAlerts(kA), 1);
    EXPECT_EQ(Main("SELECT data_id, level, signal_name, signal_id, subject FROM \"alert\""),
              "100|2|温差|017|温差过大");

    // C follows: the fan goes off at once, the alarm ends 20 s later.
    Publish(kC, R"({"temp":28})");
    Check(kA);
    sent = control->Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].input, "{\n\t\"SetValue\" : \"0\",\n\t\"signal_id\" : \"fan\"\n}\n");
    Advance(19);
    Check(kA);
    EXPECT_EQ(OpenAlerts(kA), 1);
    Advance(1);
    Check(kA);
    EXPECT_EQ(OpenAlerts(kA), 0);
    EXPECT_EQ(AllAlerts(), 1);
    EXPECT_TRUE(control->Take().empty());
}

// The engine hands the b_mode it was made with to its own linkage rule sets:
// an action without a parameter is sent as the bare command id only in 1.
TEST_F(LinkageEngineTest, TheEngineHandsItsBModeToItsLinkage) {
    AddDevice(kA);
    AddRow(kA, "t", "1", "", R"([{"operator":"=","comparevalue":1,"deviceid":400,"cmdid":"relay2"}])");
    const struct {
        int b_mode;
        std::string input;
    } cases[] = {{1, "relay2"}, {2, "{\n\t\"SetValue\" : \"\",\n\t\"signal_id\" : \"relay2\"\n}\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.b_mode);
        AlarmEngineSettings settings;
        settings.b_mode = c.b_mode;
        ThresholdController own(loop, std::make_shared<NoRows>(), helper.get(), settings);
        own.RegisterDeviceControl(control);
        own.LoadDynamicConfig(kA);
        own.RunDynamicConfig(kA);
        const auto sent = control->Take();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].code, 320);
        EXPECT_EQ(sent[0].input, c.input);
    }
}

}  // namespace
}  // namespace trq::test
