// Linkage rule sets on the real database: computed values and their error
// texts, actions and the commands they send, alarm rules with begin and end
// delays on the simulated clock, recovery of open alarms, and the registry.
#include <cmath>
#include <limits>

#include "tests/alarm/linkage/LinkageFixture.h"
#include "tests/support/OutputCapture.h"

namespace trq::test {
namespace {

constexpr std::uint32_t kDev = 1;
const float kNan = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

TEST_F(LinkageTest, ComputedValueIsTheStyledTextOfTheResults) {
    AddDevice(kDev);
    AddRow(kDev, "avg", "[12,temp] * 2");
    values.Set(12, "temp", 21.5f);
    registry->LoadDynamicConfig(kDev);
    Check(kDev);
    EXPECT_EQ(last_text,
              "[\n\t{\n\t\t\"level\" : 0,\n\t\t\"name\" : \"avg\",\n\t\t\"value\" : 43.0\n\t}\n]\n");
}

TEST_F(LinkageTest, ScriptsAndTheirErrorTexts) {
    AddDevice(kDev);
    values.Set(12, "temp", 21.5f);
    values.Set(12, "energy", 1.5e9f);
    values.Set(12, "current", 2e-5f);
    values.Set(12, "neg", -3.0f);
    values.Set(12, "nan", kNan);
    values.Set(12, "inf", -kInf);
    struct Case {
        const char* script;
        double value;       // when error is empty
        const char* error;  // expected text of "value"
    } cases[] = {
        {"[12,temp] * 2", 43, ""},
        {"[12,temp] + [12,temp]", 43, ""},
        {"[0x0C,temp] * 2", 43, ""},
        {"[12,energy] / 1000", 1.5e6, ""},  // no exponent reaches the calculator
        {"[12,current] * 100000", 2, ""},
        {"[12,neg] ** 2 - [12,neg]", 12, ""},
        {"x * 2", 0, ""},
        {"x = 3, x * 2", 6, ""},
        {"", 0, ""},
        {"max(1, 2)", 0, "生成计算器失败:max(1, 2)"},
        {"[12,temp] +* 2", 0, "生成计算器失败:21.5 +* 2"},
        {"0/0 + [12,temp]", 0, "计算错误:0/0 + 21.5"},
        {"[99,x] + 1", 0, "失败:99数据未在线"},
        {"[12,nan] + 1", 0, "失败:[12,nan]数据无效"},
        {"[12,temp] + [12,inf]", 0, "失败:[12,inf]数据无效"},
    };
    for (const Case& c : cases) AddRow(kDev, c.script, c.script);
    registry->LoadDynamicConfig(kDev);
    const Json::Value result = Check(kDev);
    ASSERT_TRUE(result.isArray()) << last_text;
    ASSERT_EQ(result.size(), std::size(cases));
    for (Json::ArrayIndex i = 0; i < result.size(); ++i) {
        const Case& c = cases[i];
        const Json::Value& e = result[i];
        EXPECT_EQ(e["name"].asString(), c.script);
        EXPECT_EQ(e["level"].asInt(), 0) << c.script;
        if (*c.error) {
            EXPECT_EQ(e["value"].asString(), c.error) << c.script;
        } else {
            ASSERT_TRUE(e["value"].isDouble()) << c.script << ": " << e["value"];
            EXPECT_NEAR(e["value"].asDouble(), c.value, std::fabs(c.value) * 1e-6) << c.script;
        }
    }
    EXPECT_EQ(values.Lookups(12, "temp"), 7);  // a token written twice is looked up twice
}

TEST_F(LinkageTest, InfiniteResultIsANumber) {
    AddDevice(kDev);
    AddRow(kDev, "div", "1 / 0", "", R"([{"operator":">","comparevalue":30,"deviceid":5,"cmdid":"do1"}])");
    registry->LoadDynamicConfig(kDev);
    Check(kDev);
    EXPECT_NE(last_text.find("\"value\" : 1e+9999"), std::string::npos) << last_text;
    EXPECT_EQ(control->Take().size(), 1u);
}

TEST_F(LinkageTest, WithoutDeviceRowOrRowsOrRuleSet) {
    EXPECT_EQ(registry->RunDynamicConfig(kDev), "没有配置规则");
    AddRow(7, "r", "1");  // rows but no device row
    registry->LoadDynamicConfig(7);
    EXPECT_EQ(registry->RunDynamicConfig(7), "");
    AddDevice(kDev);
    registry->LoadDynamicConfig(kDev);
    EXPECT_EQ(registry->RunDynamicConfig(kDev), "null\n");
}

TEST_F(LinkageTest, UnreadableRowIsLeftOutAndTheOthersRun) {
    AddDevice(kDev);
    AddRow(kDev, "bad rules", "1", R"([{"level":2}, 7])");
    AddRow(kDev, "bad actions", "2", "", R"([{"cmdparam":{"v":1}}])");
    AddRow(kDev, "good", "3", "not json", "{}");
    registry->LoadDynamicConfig(kDev);
    const Json::Value result = Check(kDev);
    ASSERT_EQ(result.size(), 1u) << last_text;
    EXPECT_EQ(result[0]["name"].asString(), "good");
    EXPECT_EQ(result[0]["value"].asDouble(), 3.0);
}

// A script the regex library gave up on ("complexity exceeded") once made
// the whole rule set of its device fail to load.
TEST_F(LinkageTest, ScriptThePatternGaveUpOnKeepsTheOtherRowsRules) {
    std::string heavy;
    for (int i = 0; i < 72; ++i) heavy += "[,";
    AddDevice(kDev);
    AddRow(kDev, "heavy", heavy);
    AddRow(kDev, "hot", "[12,t] * 2",
           R"([{"level":2,"signal_name":"s","signal_id":"h","op":">","value":40,"msg":"hot"}])");
    values.Set(12, "t", 21.5f);
    for (int load = 0; load < 2; ++load) {
        registry->LoadDynamicConfig(kDev);
        const Json::Value result = Check(kDev);
        ASSERT_EQ(result.size(), 2u) << "load " << load << ": " << last_text;
        EXPECT_EQ(result[0]["value"].asString(), "生成计算器失败:" + heavy);
        EXPECT_EQ(result[1]["value"].asString(), "hot");
        EXPECT_EQ(result[1]["level"].asInt(), 2);
        EXPECT_EQ(OpenAlerts(kDev), 1) << "load " << load;  // stored once, taken over after the reload
    }
    EXPECT_EQ(AllAlerts(), 1);
}

// ---- actions ----

TEST_F(LinkageTest, ActionSendsOncePerTransition) {
    AddDevice(kDev);
    AddRow(kDev, "t", "[12,t]", "",
           R"([{"name":"fan","operator":">","comparevalue":30,"deviceid":5,"cmdid":"do1","cmdparam":"1"}])");
    registry->LoadDynamicConfig(kDev);
    const float sequence[] = {31, 32, 29, 33};
    std::vector<std::size_t> sent;
    for (float v : sequence) {
        values.Set(12, "t", v);
        Check(kDev);
        sent.push_back(control->Take().size());
    }
    EXPECT_EQ(sent, (std::vector<std::size_t>{1, 0, 0, 1}));

    values.Set(12, "t", 10);
    Check(kDev);
    values.Set(12, "t", 40);
    Check(kDev);
    const auto commands = control->Take();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].data_id, 5u);
    EXPECT_EQ(commands[0].code, 310);
    EXPECT_EQ(commands[0].input, "{\n\t\"SetValue\" : \"1\",\n\t\"signal_id\" : \"do1\"\n}\n");
    EXPECT_EQ(commands[0].out_len, 4);
}

TEST_F(LinkageTest, TwoHoldingActionsSendInSuccessiveChecks) {
    AddDevice(kDev);
    AddRow(kDev, "t", "[12,t]", "",
           R"([{"operator":">","comparevalue":30,"deviceid":5,"cmdid":"a","cmdparam":"1"},
               {"operator":">","comparevalue":20,"deviceid":6,"cmdid":"b","cmdparam":"1"}])");
    values.Set(12, "t", 35);
    registry->LoadDynamicConfig(kDev);
    Check(kDev);
    auto first = control->Take();
    Check(kDev);
    auto second = control->Take();
    Check(kDev);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(first[0].data_id, 5u);
    EXPECT_EQ(second[0].data_id, 6u);
    EXPECT_TRUE(control->Take().empty());
}

TEST_F(LinkageTest, EmptyParameterCommandDependsOnBoardMode) {
    AddDevice(kDev);
    AddRow(kDev, "t", "1", "", R"([{"operator":"=","comparevalue":1,"deviceid":9,"cmdid":"relay2"}])");
    struct {
        int mode;
        std::string input;
    } cases[] = {{1, "relay2"}, {2, "{\n\t\"SetValue\" : \"\",\n\t\"signal_id\" : \"relay2\"\n}\n"}};
    for (const auto& c : cases) {
        b_mode = c.mode;
        MakeRegistry();
        registry->LoadDynamicConfig(kDev);
        Check(kDev);
        const auto commands = control->Take();
        ASSERT_EQ(commands.size(), 1u);
        EXPECT_EQ(commands[0].code, 320);
        EXPECT_EQ(commands[0].input, c.input);
    }
}

TEST_F(LinkageTest, FailedSendIsNotRepeatedAndNoControllerFailsEveryCommand) {
    AddDevice(kDev);
    AddRow(kDev, "t", "[12,t]", "",
           R"([{"operator":">","comparevalue":30,"deviceid":5,"cmdid":"a","cmdparam":"1"}])");
    values.Set(12, "t", 35);
    control->result = -3;
    registry->LoadDynamicConfig(kDev);
    trq::test::OutputCapture capture;
    Check(kDev);
    Check(kDev);
    const std::string out = capture.Out();
    EXPECT_EQ(control->Take().size(), 1u);
    EXPECT_NE(out.find("call 5 action:310 cmd_para:1 failed"), std::string::npos) << out;

    registry->SetDeviceControl({});
    registry->LoadDynamicConfig(kDev);
    trq::test::OutputCapture later;
    Check(kDev);
    EXPECT_NE(later.Out().find("call 5 action:310 cmd_para:1 failed"),
              std::string::npos);
}

TEST_F(LinkageTest, UnusableValueFiresNoActionAndRaisesNoAlarm) {
    AddDevice(kDev);
    // A failed sensor read as 0 would hold "< 10" and switch the relay.
    AddRow(kDev, "t", "[12,t] + 1",
           R"([{"level":2,"signal_name":"低","signal_id":"001","op":"<","value":10,"msg":"low"}])",
           R"([{"operator":"<","comparevalue":10,"deviceid":5,"cmdid":"relay","cmdparam":"1"}])");
    registry->LoadDynamicConfig(kDev);
    for (float v : {kNan, kInf, -kInf}) {
        values.Set(12, "t", v);
        const Json::Value e = Check(kDev)[0];
        EXPECT_EQ(e["value"].asString(), "失败:[12,t]数据无效");
        EXPECT_EQ(e["level"].asInt(), 0);
    }
    EXPECT_TRUE(control->Take().empty());
    EXPECT_EQ(AllAlerts(), 0);
}

// ---- alarm rules ----

const char* kHotRules =
    R"([{"level":2,"signal_name":"温度","signal_id":"001","op":">","value":30,"msg":"hot","time":30,
         "restore_time":60},
        {"level":0,"op":"<=","value":30,"msg":"normal"}])";

TEST_F(LinkageTest, BeginDelayStoresAtTheFirstCheckAfterIt) {
    AddDevice(kDev);
    AddRow(kDev, "t", "[12,t]", kHotRules);
    registry->LoadDynamicConfig(kDev);
    values.Set(12, "t", 35);
    Json::Value e = Check(kDev)[0];
    EXPECT_EQ(e["value"].asString(), "hot");
    EXPECT_EQ(e["level"].asInt(), 2);
    Advance(29);
    Check(kDev);
    EXPECT_EQ(AllAlerts(), 0);
    Advance(1);
    Check(kDev);
    EXPECT_EQ(OpenAlerts(kDev), 1);
    EXPECT_EQ(Main("SELECT level, signal_name, signal_id, subject, signal_index FROM \"alert\""),
              "2|温度|001|hot|1");

    // A pending raise is dropped when another rule holds first.
    AddDevice(2);
    AddRow(2, "t", "[12,t]", kHotRules);
    registry->LoadDynamicConfig(2);
    Check(2);
    values.Set(12, "t", 20);
    Advance(40);
    Check(2);
    values.Set(12, "t", 35);
    Check(2);
    Advance(10);
    Check(2);
    EXPECT_EQ(OpenAlerts(2), 0);
}

TEST_F(LinkageTest, EndDelayRunsFromTheDepartureAndIsNotStoppedByAReturn) {
    AddDevice(kDev);
    AddRow(kDev, "t", "[12,t]",
           R"([{"level":2,"signal_name":"温度","signal_id":"001","op":">","value":30,"msg":"hot","time":0,
                "restore_time":60},
               {"level":0,"op":"<=","value":30,"msg":"normal"}])");
    registry->LoadDynamicConfig(kDev);
    for (int round = 0; round < 2; ++round) {
        values.Set(12, "t", 35);
        Check(kDev);
        EXPECT_EQ(OpenAlerts(kDev), 1);
        values.Set(12, "t", 20);
        Check(kDev);  // departure: the end delay starts
        Advance(30);
        values.Set(12, "t", 35);
        EXPECT_EQ(Check(kDev)[0]["level"].asInt(), 2);  // back in alarm: the delay keeps running
        Advance(29);
        values.Set(12, "t", 20);
        Check(kDev);
        EXPECT_EQ(OpenAlerts(kDev), 1);
        Advance(1);
        Check(kDev);
        EXPECT_EQ(OpenAlerts(kDev), 0) << "round " << round;
        Advance(5);
    }
    EXPECT_EQ(AllAlerts(), 2);
}

TEST_F(LinkageTest, OpenAlarmIsTakenOverAfterARestart) {
    AddDevice(kDev);
    AddRow(kDev, "t", "[12,t]", kHotRules);
    ASSERT_EQ(helper->AddAlert(kDev, 2, "温度", "001", "hot", 1), 1);
    // Stored, as the earlier run left it; the load does not race the writer
    // for the file (this site's reads do not wait for a busy file).
    ASSERT_TRUE(helper->FlushAlarmWrites());
    values.Set(12, "t", 35);
    registry->LoadDynamicConfig(kDev);
    Advance(100);
    Check(kDev);
    EXPECT_EQ(AllAlerts(), 1);  // nothing new stored
    values.Set(12, "t", 20);
    Check(kDev);  // the end delay starts at once
    Advance(59);
    Check(kDev);
    EXPECT_EQ(OpenAlerts(kDev), 1);
    Advance(1);
    Check(kDev);
    EXPECT_EQ(OpenAlerts(kDev), 0);
}

// A start while the end of an open alarm still waits in the journal (the
// earlier run decided it and stopped before the file took it): the recovery
// sees the end, so the rule is not taken as raised, and the value in the rule
// raises a new alarm once its delay is over, stored behind the end.
TEST_F(LinkageTest, WaitingEndIsSeenByTheRecoveryAtStart) {
    AddDevice(kDev);
    AddRow(kDev, "t", "[12,t]", kHotRules);
    ASSERT_EQ(helper->AddAlert(kDev, 2, "温度", "001", "hot", 1), 1);
    ASSERT_EQ(OpenAlerts(kDev), 1);
    {
        ExclusiveLock lock(main_path);
        ASSERT_EQ(helper->RestoreAlert(kDev, 2, "001", 1), 1);
        registry.reset();
        helper.reset();  // stopped with the end journalled
    }
    helper = MakeHelper();
    MakeRegistry();
    values.Set(12, "t", 35);
    registry->LoadDynamicConfig(kDev);
    Check(kDev);
    Advance(30);
    Check(kDev);
    EXPECT_EQ(OpenAlerts(kDev), 1);
    EXPECT_EQ(Main("SELECT id, end_status FROM alert ORDER BY id"), "1|3\n2|0");
}

TEST_F(LinkageTest, ValueInNoRuleKeepsTheAlarm) {
    AddDevice(kDev);
    AddRow(kDev, "t", "[12,t]",
           R"([{"level":2,"signal_name":"s","signal_id":"h","op":">","value":30,"msg":"hot"},
               {"level":1,"signal_name":"s","signal_id":"c","op":"<","value":10,"msg":"cold"}])");
    registry->LoadDynamicConfig(kDev);
    values.Set(12, "t", 35);
    Check(kDev);
    values.Set(12, "t", 20);
    Advance(1000);
    const Json::Value e = Check(kDev)[0];
    EXPECT_EQ(e.getMemberNames(), std::vector<std::string>{"name"}) << last_text;
    EXPECT_EQ(OpenAlerts(kDev), 1);
}

TEST_F(LinkageTest, FailedStoreStaysPendingAndIsTriedAgain) {
    AddDevice(kDev);
    AddRow(kDev, "t", "[12,t]",
           R"([{"level":2,"signal_name":"s","signal_id":"h","op":">","value":30,"msg":"hot","restore_time":0},
               {"level":0,"op":"<=","value":30,"msg":"normal"}])");
    registry->LoadDynamicConfig(kDev);
    values.Set(12, "t", 35);
    // A raise the locked file does not take is kept by the database layer
    // and stored once the file takes writes; the rule set does not store it again.
    {
        ExclusiveLock busy(main_path);
        Check(kDev);
        EXPECT_EQ(helper->PendingAlertWrites(), 1u);
    }
    EXPECT_TRUE(helper->FlushAlarmWrites());
    EXPECT_EQ(OpenAlerts(kDev), 1);
    Check(kDev);
    EXPECT_EQ(AllAlerts(), 1);

    // An end that cannot be stored is kept and stored as well.
    values.Set(12, "t", 20);
    Check(kDev);  // end delay (0 s) starts
    {
        ExclusiveLock busy(main_path);
        Check(kDev);
        EXPECT_EQ(helper->PendingAlertWrites(), 1u);
    }
    EXPECT_TRUE(helper->FlushAlarmWrites());
    EXPECT_EQ(OpenAlerts(kDev), 0);
    Check(kDev);
    EXPECT_EQ(AllAlerts(), 1);
}

// ---- registry ----

TEST_F(LinkageTest, ReloadReplacesTheRuleSetAndARunningHolderKeepsTheOld) {
    AddDevice(kDev);
    AddRow(kDev, "a", "1");
    registry->LoadDynamicConfig(kDev);
    std::shared_ptr<DynamicConfig> held = registry->Find(kDev);
    std::weak_ptr<DynamicConfig> old = held;
    AddRow(kDev, "b", "2");
    registry->LoadDynamicConfig(kDev);
    EXPECT_EQ(Check(kDev).size(), 2u);
    ASSERT_FALSE(old.expired());
    EXPECT_EQ(held->RowCount(), 1u);
    held.reset();
    EXPECT_TRUE(old.expired());
}

}  // namespace
}  // namespace trq::test
