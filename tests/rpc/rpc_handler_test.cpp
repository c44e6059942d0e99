// The handler's mappings on a services double: how stored rows, including
// ones the front end should never write, become replies.
#include <gtest/gtest.h>
#include <json/json.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <limits>

#include "rpc/ThriftServerHandler.h"
#include "tests/rpc/FakeRpcServices.h"
#include "tests/support/OutputCapture.h"

namespace trq::test {
namespace {

// Each test gets its own double and a handler built on it. Both hold the same FakeRpcServices
// object, so a test may change rows or failure flags through services_ after the handler exists,
// and the next call sees the change.
class HandlerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        services_ = std::make_shared<FakeRpcServices>();
        services_->devices[9] = rpc::DeviceRow{"ups-a", R"({"temp":[]})"};
        // This row stays in place while later tests add "ups-b"/"volt" under key 3, so those reads
        // pass only if the right row is picked by type and variable name.
        services_->thresholds[7] = rpc::ThresholdRow{7, "ups-a", "temp", "[]"};
        handler_ = std::make_unique<ThriftServerHandler>(services_);
    }
    std::shared_ptr<FakeRpcServices> services_;
    std::unique_ptr<ThriftServerHandler> handler_;
};

// The reload paths themselves run against the real database and engine in
// rpc_client_test; here only what a real database cannot easily show.
TEST_F(HandlerTest, FailedStoreAnswersMinusOneAndLoadsNothing) {
    // The failing store may itself be recorded, so the loop does not ask for an empty call list.
    // It only rules out calls whose text starts with "Load": rfind with position 0 looks at the
    // very start of the string and nowhere else.
    services_->store_fails = true;
    EXPECT_EQ(handler_->SetDevTypeAlertSetting("m", "v", "[1]"), -1);
    for (const auto& call : services_->Calls()) EXPECT_EQ(call.rfind("Load", 0), std::string::npos) << call;
}

// A level or timeout that the 32-bit field cannot hold would read back as
// another number: such a setting is refused and nothing is stored or loaded.
// Any other bad input is stored and loaded, whatever its members hold.
TEST_F(HandlerTest, SetDevTypeAlertSettingRefusesNumbersBeyondTheirField) {
    struct Case {
        const char* setting;
        int result;
    };
    // The refused values lie just past a limit (2147483648, -2147483649) or far beyond it, as
    // numbers and as texts. Cut to 32 bits, a timeout of 4294967296 would read back as 0. The
    // first good element does not save a bad second one, and in the last case the level of "a",
    // which is no number, does not end the check before "b" is judged. The limits themselves are
    // accepted.
    const Case cases[] = {
        {R"([{"type":"upper","level":9999999999999,"value":1}])", -1},
        {R"([{"level":"9999999999999"}])", -1},
        {R"([{"level":2147483648}])", -1},
        {R"([{"level":-2147483649}])", -1},
        {R"([{"level":1e20}])", -1},
        {R"([{"level":99999999999999999999}])", -1},
        {R"([{"level":"99999999999999999999"}])", -1},
        {R"([{"level":1,"timeout":4294967296}])", -1},
        {R"({"b":{"level":1},"a":{"timeout":"-9999999999"}})", -1},
        {R"([{"level":1},{"level":3000000000}])", -1},
        {R"([{"level":2147483647,"timeout":-2147483648}])", 0},
        {R"([{"level":"2","timeout":null,"value":1e300}])", 0},
        {R"([{"level":"abc","timeout":"12x"}])", 0},
        {R"([null,1,"x"])", 0},
        {"not json", 0},
        // No number to judge: stored and handed to the engine, which refuses
        // such a rule when it loads it.
        {R"([{"type":"upper","level":[2],"value":1}])", 0},
        {R"([{"level":{"n":2}}])", 0},
        {R"([{"level":1,"timeout":[]}])", 0},
        {R"({"a":{"level":[]},"b":{"level":9999999999999}})", -1},
    };
    for (const Case& c : cases) {
        // One double serves all the cases and its call list keeps growing, so each case is judged
        // by the difference: two more calls when the setting is accepted, none when it is refused.
        const std::size_t before = services_->Calls().size();
        trq::test::OutputCapture capture;
        EXPECT_EQ(handler_->SetDevTypeAlertSetting("m", "v", c.setting), c.result) << c.setting;
        capture.Stop();
        // Stored and loaded, or neither.
        EXPECT_EQ(services_->Calls().size() - before, c.result == 0 ? 2u : 0u) << c.setting;
    }
}

// One stored setting text and the rules it must read back as. The label is put into the failure
// trace, since all cases share the same assertions.
struct SettingCase {
    const char* what;
    std::string setting;
    std::vector<trq_api::TRQAlertSetting> expected;
};

// Builds an expected rule in one expression. Mind the order of the text arguments: msg, then
// signal_name, then signal_id. They share one type, so a swap compiles.
trq_api::TRQAlertSetting Setting(std::string type, int level, double value, std::string msg, std::string name,
                                 std::string id, int timeout) {
    trq_api::TRQAlertSetting s;
    s.type = std::move(type);
    s.level = level;
    s.value = value;
    s.msg = std::move(msg);
    s.signal_name = std::move(name);
    s.signal_id = std::move(id);
    s.timeout = timeout;
    return s;
}

// Each case's setting text stored for "ups-b"/"volt" reads back as the
// settings it expects, with the one success line.
void ExpectSettings(FakeRpcServices& services, ThriftServerHandler& handler, const std::vector<SettingCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The same key is overwritten for each case, so there is one "ups-b"/"volt" row at a time
        // and no rule of an earlier case can leak into the next.
        services.thresholds[3] = rpc::ThresholdRow{3, "ups-b", "volt", c.setting};
        trq::test::OutputCapture capture;
        std::vector<trq_api::TRQAlertSetting> got;
        handler.GetDevTypeAlertSetting(got, "ups-b", "volt");
        // The success line depends on the row being found, not on its text making sense: the "not
        // JSON" and "empty text" cases expect it too, with an empty list.
        EXPECT_EQ(capture.Out(), "GetDevTypeAlertSetting ok\n");
        // Compares the whole list, so the order of the rules counts as well as their fields.
        EXPECT_EQ(got, c.expected);
    }
}

// Missing or unusable members fall back to 0 or empty text instead of dropping the rule. A null
// element also becomes a default rule, so the ones after it keep their position. JsonCpp keeps
// object members sorted by key, which is why "a" (level 1) comes before "b" (level 2) although the
// text has them the other way round.
TEST_F(HandlerTest, GetDevTypeAlertSettingMapsEveryRule) {
    const std::vector<SettingCase> cases = {
        {"texts for numbers, no timeout",
         R"([{"type":">","level":"2","value":"45.5","msg":"hot"}])",
         {Setting(">", 2, 45.5, "hot", "", "", 0)}},
        {"numbers, timeout 30",
         R"([{"type":"<","level":2,"value":-3.25,"signal_name":"t","signal_id":"017","timeout":30}])",
         {Setting("<", 2, -3.25, "", "t", "017", 30)}},
        {"null timeout, bad numbers",
         R"([{"level":"x","value":"y","timeout":null}])",
         {Setting("", 0, 0, "", "", "", 0)}},
        {"null element",
         "[null, {\"level\":1}]",
         {Setting("", 0, 0, "", "", "", 0), Setting("", 1, 0, "", "", "", 0)}},
        {"object read member by member in key order",
         R"({"b":{"level":2},"a":{"level":1}})",
         {Setting("", 1, 0, "", "", "", 0), Setting("", 2, 0, "", "", "", 0)}},
        {"not JSON", "[{", {}},
        {"empty text", "", {}},
        {"a number has no elements", "42", {}},
    };
    ExpectSettings(*services_, *handler_, cases);
}

// A level or time-out outside 32 bits holds no number, as "x" does: cut, a
// time-out of 4294967297 would be 1 second.
TEST_F(HandlerTest, GetDevTypeAlertSettingNumbersPast32BitsAreNoNumber) {
    // Each value is chosen so that a plain cut to 32 bits would give a believable number:
    // 4294967298 would become 2, -4294967295 would become 1, and "-2147483649" would become
    // 2147483647. The 64-bit pair steps past the signed 64-bit range, where the parsing itself can
    // overflow. The last case shows that both 32-bit limits are still read as they are.
    const std::vector<SettingCase> cases = {
        {"numbers", R"([{"level":4294967298,"timeout":4294967297}])", {Setting("", 0, 0, "", "", "", 0)}},
        {"texts", R"([{"level":"4294967298","timeout":"4294967297 s"}])", {Setting("", 0, 0, "", "", "", 0)}},
        {"below", R"([{"level":"-2147483649","timeout":-4294967295}])", {Setting("", 0, 0, "", "", "", 0)}},
        {"past 64 bits",
         R"([{"level":"9223372036854775808","timeout":18446744073709551615}])",
         {Setting("", 0, 0, "", "", "", 0)}},
        {"the limits",
         R"([{"level":2147483647,"timeout":"-2147483648"}])",
         {Setting("", 2147483647, 0, "", "", "", INT32_MIN)}},
    };
    ExpectSettings(*services_, *handler_, cases);
}

// Two kinds of failure: a missing row is reported by the printed line and an empty list, while a
// row of the wrong shape throws out of the handler to its caller.
TEST_F(HandlerTest, GetDevTypeAlertSettingFailures) {
    trq::test::OutputCapture capture;
    std::vector<trq_api::TRQAlertSetting> got;
    handler_->GetDevTypeAlertSetting(got, "nope", "volt");
    EXPECT_EQ(capture.Out(), "GetDevTypeAlertSetting fail\n");
    EXPECT_TRUE(got.empty());

    // These texts are valid JSON but hold an element that is neither an object nor null, or a
    // member that is an array or object where a single value belongs. Text that does not parse at
    // all gives an empty list instead. SetDevTypeAlertSetting does accept elements such as 1 or
    // "x", so rows like these can be stored.
    for (const char* setting : {"[[1]]", "[5]", R"([{"type":[1]}])", R"([{"level":{"a":1}}])"}) {
        SCOPED_TRACE(setting);
        services_->thresholds[3] = rpc::ThresholdRow{3, "ups-b", "volt", setting};
        EXPECT_THROW(handler_->GetDevTypeAlertSetting(got, "ups-b", "volt"), Json::LogicError);
    }
}

// Covers how a row's times become text: fractions of a second, a missing restore time, and the
// special values of Boost's ptime.
TEST_F(HandlerTest, GetAlertListMapsRows) {
    using boost::posix_time::ptime;
    using boost::posix_time::time_from_string;
    // The quarter second must be dropped, not rounded: 23:59:58.250 reads 23:59:58. With no
    // restore time the reply carries an empty text.
    rpc::AlertRow open{11,          "温度过高", "机房温度 41", 0, time_from_string("2024-02-29 23:59:58.250"),
                       std::nullopt};
    rpc::AlertRow closed{
        10, "n", "s", 1, time_from_string("2024-01-02 03:04:05"), time_from_string("2024-01-02 04:05:06")};
    // A default ptime is not_a_date_time. The restore time here is present but infinite, which
    // must stay distinct from the absent one above: it gives "+infinity", not an empty text.
    rpc::AlertRow odd{9, "", "", 0, ptime(), ptime(boost::posix_time::pos_infin)};
    services_->alerts = {open, closed, odd};

    std::vector<trq_api::TRQAlert> got;
    handler_->GetAlertList(got, 5, 40);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].id, 11);
    EXPECT_EQ(got[0].subject, "温度过高");
    EXPECT_EQ(got[0].msg, "机房温度 41");
    EXPECT_EQ(got[0].status, 0);
    EXPECT_EQ(got[0].added_datetime, "2024-02-29 23:59:58");
    EXPECT_EQ(got[0].restore_datetime, "");
    EXPECT_EQ(got[1].status, 1);
    EXPECT_EQ(got[1].added_datetime, "2024-01-02 03:04:05");
    EXPECT_EQ(got[1].restore_datetime, "2024-01-02 04:05:06");
    EXPECT_EQ(got[2].added_datetime, "not-a-date-time");
    EXPECT_EQ(got[2].restore_datetime, "+infinity");
}

// These methods answer a fixed result without asking the services.
TEST_F(HandlerTest, SmallMethods) {
    EXPECT_EQ(handler_->RefreshVDevice(4), 0);
    EXPECT_EQ(handler_->DoBatchCheckThreshold(4, {trq_api::RuleValue()}), 0);
    EXPECT_EQ(handler_->RefreshNBImei("x"), 0);
    std::vector<trq_api::TRQPlugin> plugins;
    handler_->GetPlugins(plugins, 2);
    EXPECT_TRUE(plugins.empty());
    // Capturing starts only here, so the expected output is DriverControl's line alone. The first
    // argument, 3, does not appear in it.
    trq::test::OutputCapture capture;
    EXPECT_EQ(handler_->DriverControl(3, "abc", 7), 0);
    EXPECT_EQ(capture.Out(),
              "ThriftServerHandler::DriverControl model:abc action:7\n");
    // Checked last, so it covers every call made above.
    EXPECT_TRUE(services_->Calls().empty());
}

// DoorControl: one control code, no waiting; a negative result passes, else
// the int the device wrote.
TEST_F(HandlerTest, DoorControlAnswersTheDevicesOutput) {
    struct Case {
        std::int64_t data_id;
        int result, output, expected;
        std::vector<std::string> calls;
    };
    // A negative result wins over the output (-1 with output 7 gives -1). Otherwise the result
    // itself is dropped: result 1 with output 0 answers 0. The last id is 2^32 + 101, which cut to
    // 32 bits would be device 101, so it must answer -3 without any call reaching a device.
    const std::vector<Case> cases = {
        {101, -3, 0, -3, {"DeviceIoControl 101 1"}},   {101, -1, 7, -1, {"DeviceIoControl 101 1"}},
        {101, 0, 5, 5, {"DeviceIoControl 101 1"}},     {101, 1, 0, 0, {"DeviceIoControl 101 1"}},
        {(std::int64_t{1} << 32) + 101, 0, 5, -3, {}},
    };
    for (const auto& c : cases) {
        // A fresh double for each case, so its complete call list can be compared with the
        // expected one.
        auto services = std::make_shared<FakeRpcServices>();
        services->control_result = c.result;
        services->control_output = c.output;
        ThriftServerHandler handler(services);
        trq::test::OutputCapture capture;
        EXPECT_EQ(handler.DoorControl(c.data_id, 1), c.expected) << c.data_id << " " << c.result;
        EXPECT_EQ(capture.Out(), "");
        EXPECT_EQ(services->Calls(), c.calls);
    }
}

// One DeviceIoControl call through the handler: its result, what it printed
// after its two leading lines, and what reached the services and the system.
struct IoCase {
    const char* what;
    std::int64_t data_id;
    int action;
    std::string parameter;
    // Changes the double before the call. It may be left empty, and RunIoCases tests for that,
    // because calling an empty std::function throws.
    std::function<void(FakeRpcServices&)> setup;
    int result;
    std::string printed;
    std::vector<std::string> calls;
    std::vector<std::string> system_calls;
};

// Runs each case on its own double and compares the result, the complete output and both call
// lists, so an extra call or printed line fails as surely as a missing one.
void RunIoCases(const std::vector<IoCase>& cases) {
    for (const auto& c : cases) {
        auto services = std::make_shared<FakeRpcServices>();
        // The default answer of a device is 4, which differs from the 0, 1, -1 and -3 the handler
        // gives by itself and from the plug-in's 9, so the result shows who answered. It is set
        // before the case's setup, which may replace it.
        services->wait_result = 4;
        if (c.setup) c.setup(*services);
        ThriftServerHandler handler(services);
        trq::test::OutputCapture capture;
        EXPECT_EQ(handler.DeviceIoControl(c.data_id, c.action, c.parameter), c.result) << c.what;
        EXPECT_EQ(capture.Out(),
                  "ThriftServerHandler::DeviceIoControl data_id:" + std::to_string(c.data_id) +
                      " action:" + std::to_string(c.action) + " parameter:" + c.parameter +
                      "\nbefore enter g3rdController\n" + c.printed)
            << c.what;
        EXPECT_EQ(services->Calls(), c.calls) << c.what;
        EXPECT_EQ(services->system.Calls(), c.system_calls) << c.what;
    }
}

// Gives the double a controller plug-in that answers 9.
void WithController(FakeRpcServices& s) {
    s.controller = 9;
}

TEST_F(HandlerTest, DeviceIoControlSplitsTheActionWordAndPassesOn) {
    // An action above 1000 holds the poll count in its thousands and the code in the rest: 3202 is
    // 3 polls and code 202. Up to 1000, and below zero, the whole number is the code and the polls
    // are 50. 2000000123 would ask for 2000000 polls and is held to 600. The recorded call lists
    // id, code, parameter and polls, so an empty parameter leaves two spaces. Only id 0 can reach
    // the plug-in, which gets the code without the polls.
    RunIoCases({
        {"polls 3, code 202", 7, 3202, "p", {}, 4, "", {"DeviceIoControlWait 7 202 p 3"}, {}},
        {"1000 is a code", 7, 1000, "p", {}, 4, "", {"DeviceIoControlWait 7 1000 p 50"}, {}},
        {"negative code", 7, -5, "", {}, 4, "", {"DeviceIoControlWait 7 -5  50"}, {}},
        {"code 0", 7, 0, "", {}, 4, "", {"DeviceIoControlWait 7 0  50"}, {}},
        {"polls capped at 600", 7, 2000000123, "", {}, 4, "", {"DeviceIoControlWait 7 123  600"}, {}},
        {"device answer passes unchanged",
         7,
         1,
         "",
         [](FakeRpcServices& s) { s.wait_result = -1; },
         -1,
         "",
         {"DeviceIoControlWait 7 1  50"},
         {}},
        {"a plug-in is not asked for a device",
         7,
         5,
         "",
         WithController,
         4,
         "",
         {"DeviceIoControlWait 7 5  50"},
         {}},
        {"box action codes on a device go to it",
         7,
         101,
         "",
         {},
         4,
         "",
         {"DeviceIoControlWait 7 101  50"},
         {}},
        {"id beyond 32 bits names no device", (std::int64_t{1} << 32) + 7, 5, "", {}, -3, "", {}, {}},
        {"unlisted box code to device 0", 0, 999, "q", {}, 4, "", {"DeviceIoControlWait 0 999 q 50"}, {}},
        {"unlisted box code to the plug-in",
         0,
         3999,
         "q",
         WithController,
         9,
         "enter g3rdController\nthrift ret is 9\n",
         {"ControllerIoControl 0 999 q"},
         {}},
    });
}

// With id 0 the handler carries out the listed codes itself. The thousands are split off first, so
// 5110 is 110, and a plug-in is not asked about a code handled here. 102 is the exception: it
// reboots and then also goes on to the plug-in or device 0.
TEST_F(HandlerTest, BoxActions) {
    // The text must match the double's snapshot. It ends in its own newline and the handler's
    // "dStr:" line adds another, so the expected output ends in two.
    const std::string snapshot = "{\"AI\":{},\"DI\":{\"0\":48},\"DO\":{}}\n";
    // For 106 both members must be present and not null, and the relay must be 0 to 7; otherwise
    // the answer is 1 and nothing is written. Fractions are cut, so doId 2.9 is relay 2 and value
    // 0.5 is off, and a value that is not zero writes 1. Text that is no number counts as 0. The
    // text "4294967299" is 2^32 + 3 and must not end up as relay 3. Relay 5 is in range but
    // broken: the write is tried, and its failure also answers 1.
    RunIoCases({
        {"101 exits", 0, 101, "x", {}, 0, "", {}, {"Exit"}},
        {"102 reboots, then device 0",
         0,
         102,
         "r",
         {},
         4,
         "",
         {"DeviceIoControlWait 0 102 r 50"},
         {"Reboot"}},
        {"102 reboots, then the plug-in",
         0,
         102,
         "r",
         WithController,
         9,
         "enter g3rdController\nthrift ret is 9\n",
         {"ControllerIoControl 0 102 r"},
         {"Reboot"}},
        {"105 snapshot", 0, 105, "", {}, 0, "dStr:" + snapshot + "\n", {"SetCacheText s105 60"}, {}},
        {"109 driver list", 0, 109, "", {}, 0, "", {"PublishDriverList"}, {}},
        {"5110 is 110", 0, 5110, "", WithController, 0, "", {"SetCacheText s110 60"}, {}},
        {"106 texts", 0, 106, R"({"doId":"3","value":"0"})", {}, 0, "", {"WriteDO 3 0"}, {}},
        {"106 numbers", 0, 106, R"({"doId":3,"value":2})", {}, 0, "", {"WriteDO 3 1"}, {}},
        {"106 text not a number", 0, 106, R"({"doId":"x","value":"y1"})", {}, 0, "", {"WriteDO 0 0"}, {}},
        {"106 doId alone", 0, 106, R"({"doId":3})", {}, 1, "", {}, {}},
        {"106 null value", 0, 106, R"({"doId":3,"value":null})", {}, 1, "", {}, {}},
        {"106 not JSON", 0, 106, "doId=3", {}, 1, "", {}, {}},
        {"106 not an object", 0, 106, "[3,1]", {}, 1, "", {}, {}},
        {"106 highest relay", 0, 106, R"({"doId":7,"value":1})", {}, 0, "", {"WriteDO 7 1"}, {}},
        {"106 relay the board lacks", 0, 106, R"({"doId":8,"value":1})", {}, 1, "", {}, {}},
        {"106 relay whose file cannot be opened",
         0,
         106,
         R"({"doId":5,"value":1})",
         [](FakeRpcServices& s) { s.broken_relays = {5}; },
         1,
         "",
         {"WriteDO 5 1"},
         {}},
        {"106 index beyond int", 0, 106, R"({"doId":99999999999,"value":1})", {}, 1, "", {}, {}},
        {"106 index text beyond int", 0, 106, R"({"doId":"4294967299","value":1})", {}, 1, "", {}, {}},
        {"106 index beyond 64 bits", 0, 106, R"({"doId":99999999999999999999,"value":1})", {}, 1, "", {}, {}},
        {"106 negative index", 0, 106, R"({"doId":-1,"value":1})", {}, 1, "", {}, {}},
        {"106 negative index text", 0, 106, R"({"doId":"-1","value":"0"})", {}, 1, "", {}, {}},
        {"106 fractional index", 0, 106, R"({"doId":2.9,"value":0.5})", {}, 0, "", {"WriteDO 2 0"}, {}},
        {"106 huge value is on", 0, 106, R"({"doId":1,"value":99999999999999999999})", {}, 0, "", {"WriteDO 1 1"}, {}},
    });
}

// The recorded calls hold only the key and the lifetime, so the stored texts are checked here.
// Comparing the whole map also shows that no other key was written.
TEST_F(HandlerTest, BoxActionCacheTexts) {
    services_->board_name = "kiv";
    EXPECT_EQ(handler_->DeviceIoControl(0, 110, ""), 0);
    EXPECT_EQ(handler_->DeviceIoControl(0, 105, ""), 0);
    EXPECT_EQ(services_->cache,
              (std::map<std::string, std::string>{{"s105", services_->snapshot}, {"s110", "kiv"}}));
}

TEST_F(HandlerTest, RelayMemberThatIsAnObjectThrows) {
    trq::test::OutputCapture capture;
    // Unlike an index out of range or a null value, which answer 1, a member that is an object
    // cannot be converted and the exception leaves the handler.
    EXPECT_ANY_THROW(handler_->DeviceIoControl(0, 106, R"({"doId":{},"value":1})"));
    capture.Stop();
    // The mutex was released: the next call runs.
    trq::test::OutputCapture later;
    EXPECT_EQ(handler_->DeviceIoControl(0, 109, ""), 0);
    later.Stop();
}

// On this board the clock action takes another path: the checked text goes as it is to
// WriteBoardClock, with no system clock call, no RTC call and no extra output.
void Kiv(FakeRpcServices& s) {
    s.board_name = "kiv";
}

// A time this platform's time_t cannot hold (past January 2038 where it is 32
// bits, as on armhf) is refused with the action's failure and never reaches
// the clock; one it holds is set, 1969-12-31 23:59:59 (mktime's -1) too.
TEST_F(HandlerTest, ClockActionRefusesATimeThePlatformCannotHold) {
    // The action's text is read as local time, so the expected seconds hold only in a fixed zone.
    // The setting stays in force for the rest of the process.
    setenv("TZ", "UTC", 1);
    tzset();
    // The seconds are kept in 64 bits so that the table itself is right where time_t is narrower.
    // The entries sit on both sides of each 32-bit limit, and 4294967296, cut to 32 bits, would
    // set the clock to 1970.
    const struct {
        const char* text;
        std::int64_t seconds;
    } cases[] = {
        {"2038.01.19-03:14:07", 2147483647},   {"2038.01.19-03:14:08", 2147483648},
        {"2106.02.07-06:28:16", 4294967296},   {"9999.12.31-23:59:59", 253402300799},
        {"1969.12.31-23:59:59", -1},           {"1901.12.13-20:45:52", -2147483648},
        {"1901.12.13-20:45:51", -2147483649},  {"1970.01.01-00:00:00", 0},
    };
    for (const auto& c : cases) {
        // Asks the platform the test is built for: with a 64-bit time_t all eight times are set,
        // with a 32-bit one four of them are refused.
        const bool holds = c.seconds >= std::numeric_limits<std::time_t>::min() &&
                           c.seconds <= std::numeric_limits<std::time_t>::max();
        auto services = std::make_shared<FakeRpcServices>();
        ThriftServerHandler handler(services);
        trq::test::OutputCapture capture;
        const std::int32_t result = handler.DeviceIoControl(0, 107, c.text);
        const std::string printed = capture.Out();
        if (holds) {
            EXPECT_EQ(result, 0) << c.text;
            // The order matters: the system clock is set first, and only then is the RTC opened,
            // read, set and closed.
            EXPECT_EQ(services->system.Calls(),
                      (std::vector<std::string>{"SetSystemClock " + std::to_string(c.seconds), "OpenRtc",
                                                "ReadRtc 7", "SetRtc 7", "CloseRtc 7"}))
                << c.text;
        } else {
            EXPECT_EQ(result, -1) << c.text;
            EXPECT_TRUE(services->system.Calls().empty()) << c.text;
            EXPECT_NE(printed.find("settimeofday() failed"), std::string::npos) << c.text;
        }
    }
}

TEST_F(HandlerTest, ClockAction) {
    setenv("TZ", "UTC", 1);
    tzset();
    const std::string good = "2024.02.29-23:59:58";
    // The handler echoes the text and then the parsed time, both before it touches the clock, so
    // these lines also appear when the clock refuses. Text of the wrong format gets only the first
    // of them.
    const std::string set_line = "set time " + good + "\nThu Feb 29 23:59:58 2024\n";
    const std::vector<std::string> rtc_calls = {"SetSystemClock 1709251198", "OpenRtc", "ReadRtc 7",
                                                "SetRtc 7", "CloseRtc 7"};
    // Only the system clock decides the result: if the RTC cannot be opened or set, that is
    // printed and the action still answers 0. If the system clock is refused, the answer is -1 and
    // the RTC is not opened. The format must match to the end, so one extra digit is refused. The
    // kiv path also refuses fields without leading zeros, as in "2024.2.9-1:2:3", and prints
    // nothing about it.
    RunIoCases({
        {"set",
         0,
         107,
         good,
         {},
         0,
         set_line + "year is 124, month is 1\nioctl ret is 0, str is Success\nsettimeofday() successful.\n",
         {},
         rtc_calls},
        {"wrong format", 0, 107, "2024-02-29 23:59:58", {}, -1, "set time 2024-02-29 23:59:58\n", {}, {}},
        {"trailing text", 0, 107, good + "0", {}, -1, "set time " + good + "0\n", {}, {}},
        {"clock refused",
         0,
         107,
         good,
         [](FakeRpcServices& s) { s.system.clock_error = EPERM; },
         -1,
         set_line + "settimeofday() failed Operation not permitted\n",
         {},
         {"SetSystemClock 1709251198"}},
        {"no rtc",
         0,
         107,
         good,
         [](FakeRpcServices& s) { s.system.rtc_opens = false; },
         0,
         set_line + "year is 124, month is 1\nopen rtc failed\nsettimeofday() successful.\n",
         {},
         {"SetSystemClock 1709251198", "OpenRtc"}},
        {"rtc refused",
         0,
         107,
         good,
         [](FakeRpcServices& s) { s.system.rtc_set_error = EINVAL; },
         0,
         set_line + "year is 124, month is 1\nioctl ret is -1, str is Invalid argument\nsettimeofday() "
                    "successful.\n",
         {},
         rtc_calls},
        {"kiv", 0, 107, good, Kiv, 0, "", {}, {"WriteBoardClock " + good}},
        {"kiv short text", 0, 107, "2024.2.9-1:2:3", Kiv, -1, "", {}, {}},
        {"kiv wrong format", 0, 107, "2024-02-29 23:59:58", Kiv, -1, "", {}, {}},
    });
}

// The clock's own reading picks the year and month convention.
TEST_F(HandlerTest, ClockActionFollowsTheRtcYearConvention) {
    struct Case {
        int rtc_year, rtc_read_error, year, month;
    };
    // An RTC that reads 124 counts years from 1900 and months from 0, so February 2024 is written
    // as 124 and 1. One that reads 2024 gets the full year and months from 1, so 2024 and 2. In
    // the third case the read fails, so its 2024 must be ignored and the first form is used.
    for (const Case& c : {Case{124, 0, 124, 1}, Case{2024, 0, 2024, 2}, Case{2024, EIO, 124, 1}}) {
        auto services = std::make_shared<FakeRpcServices>();
        services->system.rtc_year = c.rtc_year;
        services->system.rtc_read_error = c.rtc_read_error;
        ThriftServerHandler handler(services);
        trq::test::OutputCapture capture;
        EXPECT_EQ(handler.DeviceIoControl(0, 107, "2024.02.29-23:59:58"), 0);
        capture.Stop();
        const rtc_time& w = services->system.rtc_written;
        EXPECT_EQ(w.tm_year, c.year) << c.rtc_year;
        EXPECT_EQ(w.tm_mon, c.month) << c.rtc_year;
        // Day, hour, minute and second are the same in both conventions.
        EXPECT_EQ(w.tm_mday, 29);
        EXPECT_EQ(w.tm_hour, 23);
        EXPECT_EQ(w.tm_min, 59);
        EXPECT_EQ(w.tm_sec, 58);
    }
}

}  // namespace
}  // namespace trq::test
