// The alarm state machine on a simulated clock: rule lookup, numeric and
// boolean checks, begin and end delays, blocks, test_alert and the timer.
#include <boost/asio/io_context.hpp>
#include <cmath>
#include <thread>

#include "base/LogTopics.h"
#include "tests/alarm/engine/EngineFixture.h"
#include "tests/support/OutputCapture.h"

namespace {

using trq::test::AlertCallRecord;
using trq::test::EngineTest;

// Builds one rule as a JSON object, which callers wrap in a list. Rule("upper", 2, 30, 0) gives
// {"type":"upper","level":2,"value":30,"timeout":0,"signal_id":"AB12","msg":""}. signal_id and msg
// are pasted in unescaped, so they must not contain quotes or backslashes, and the whole object
// must fit in 255 bytes.
std::string Rule(const char* type, int level, float value, int timeout, const char* signal_id = "AB12",
                 const char* msg = "") {
    char text[256];
    std::snprintf(text, sizeof text,
                  R"({"type":"%s","level":%d,"value":%g,"timeout":%d,"signal_id":"%s","msg":"%s"})", type,
                  level, static_cast<double>(value), timeout, signal_id, msg);
    return text;
}

class ThresholdCheck : public EngineTest {
  protected:
    // Loads a list holding just this rule under one key of a device. Passing the key again as the
    // last argument limits the load to that key, so a test can call this several times for one
    // device and keep the earlier keys. The engine must already exist, so Make comes first.
    void DeviceRule(std::uint32_t id, const std::string& key, const std::string& rule) {
        engine->LoadDeviceThreshold(id, "m", "{\"" + key + "\":[" + rule + "]}", key);
    }
};

TEST_F(ThresholdCheck, ConditionsDecideResultAndRaise) {
    Make();
    struct Case {
        const char* type;
        float threshold;
        float value;
        int result;
    };
    // Both limits are inclusive: 10 alarms for "lower" 10 and 30 for "upper" 30. "value" matches
    // within a small tolerance, so 29.995 (0.005 away) counts as 30 while 29.98 (0.02 away) does
    // not. NaN and an unknown type give no alarm.
    const Case cases[] = {
        {"lower", 10, 10, 1},
        {"lower", 10, 10.5f, 0},
        {"upper", 30, 30, 1},
        {"upper", 30, 29.9f, 0},
        {"value", 30, 29.995f, 1},
        {"value", 30, 29.98f, 0},
        {"upper", 30, std::nanf(""), 0},
        {"lower", 10, std::nanf(""), 0},
        {"value", 30, std::nanf(""), 0},
        {"other", 30, 30, 0},
    };
    std::uint32_t id = 100;
    for (const Case& c : cases) {
        // A fresh device per case means each check is the first sight of its state. A reused
        // device would carry the phase of the previous case, and a normal value would then not
        // send the first-seen end expected below.
        ++id;
        DeviceRule(id, "k", Rule(c.type, 1, c.threshold, 0));
        // Drops whatever is recorded so far, so that the count below covers the single check only.
        controller->TakeAlerts();
        EXPECT_EQ(engine->CheckThreshold(id, "m", "k", "", c.value, 1), c.result) << c.type << " " << c.value;
        auto calls = controller->TakeAlerts();
        // ASSERT rather than EXPECT, because calls[0] is read next and must exist.
        ASSERT_EQ(calls.size(), 1u);
        // In alarm: one raise; normal: the first-seen end.
        EXPECT_EQ(calls[0].raise, c.result == 1) << c.type << " " << c.value;
    }
}

TEST_F(ThresholdCheck, LookupPrecedence) {
    // Value 50: "hit" lists alarm at 40, the "miss" list at 100; the msg says
    // which list raised.
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> device;  // key, msg
        std::vector<std::pair<const char*, const char*>> model;
        const char* expect_msg;  // nullptr: no alarm
    };
    // The expected search order is device exact, device canonical, model exact, model canonical.
    // The first list found decides alone: a device list at 100 gives no alarm for 50 even though
    // the model list at 40 would.
    const Case cases[] = {
        {"device exact",
         {{"battery_7_value", "DE"}, {"battery_value", "DC"}},
         {{"battery_7_value", "ME"}, {"battery_value", "MC"}},
         "DE"},
        {"device canonical", {{"battery_value", "DC"}}, {{"battery_7_value", "ME"}}, "DC"},
        {"model exact", {{"other", "X"}}, {{"battery_7_value", "ME"}, {"battery_value", "MC"}}, "ME"},
        {"model canonical", {}, {{"battery_value", "MC"}}, "MC"},
        {"device list hides model list", {{"battery_7_value", "miss"}}, {{"battery_7_value", "ME"}}, nullptr},
        {"device canonical hides model exact",
         {{"battery_value", "miss"}},
         {{"battery_7_value", "ME"}},
         nullptr},
        {"no list", {}, {}, nullptr},
    };
    std::uint32_t id = 0;
    for (const Case& c : cases) {
        ++id;
        const std::string model = "model" + std::to_string(id);
        for (const auto& [key, msg] : c.model) {
            const float threshold = std::string(msg) == "miss" ? 100 : 40;
            // The engine left by the previous case shares this store, so it is destroyed before
            // the rows change. Make below then builds one that sees the complete rows.
            engine.reset();
            // Rows pile up over the cases. The size plus one gives each row its own id, and the
            // per-case model name keeps older rows from matching.
            store->rows.push_back(
                {store->rows.size() + 1, model, key, "[" + Rule("upper", 1, threshold, 0, "S", msg) + "]"});
        }
        Make();
        for (const auto& [key, msg] : c.device) {
            const float threshold = std::string(msg) == "miss" ? 100 : 40;
            engine->LoadDeviceThreshold(
                id, model,
                std::string("{\"") + key + "\":[" + Rule("upper", 1, threshold, 0, "S", msg) + "]}", key);
        }
        const int result = engine->CheckThreshold(id, model, "battery_7_value", "L", 50, 1);
        std::vector<AlertCallRecord> raises;
        for (const auto& call : controller->TakeAlerts()) {
            // A list that does not alarm still sends the first-seen end, so ends are filtered out
            // and only raises are counted.
            if (call.raise) raises.push_back(call);
        }
        if (c.expect_msg == nullptr) {
            EXPECT_EQ(result, 0) << c.name;
            EXPECT_TRUE(raises.empty()) << c.name;
            continue;
        }
        EXPECT_EQ(result, 1) << c.name;
        ASSERT_EQ(raises.size(), 1u) << c.name;
        // rfind with position 0 can match only at the start, so this is a prefix test. For the
        // first case the subject must begin with "LDE ": the label, then the msg of the winning
        // list.
        EXPECT_EQ(raises[0].subject.rfind(std::string("L") + c.expect_msg + " ", 0), 0u)
            << c.name << raises[0].subject;
        // The state key holds the caller's key, not the canonical one.
        EXPECT_EQ(engine->StatePhase(id, "alertmap_" + std::to_string(id) + "_battery_7_value_upper_1_1"),
                  kAlarmRaised)
            << c.name;
    }
}

TEST_F(ThresholdCheck, CanonicalKeys) {
    Make();
    // The empty last argument loads all three lists of the setting in one call.
    engine->LoadDeviceThreshold(1, "m",
                                "{\"value\":[" + Rule("upper", 1, 1, 0) + "],\"battery_temperature\":[" +
                                    Rule("upper", 1, 1, 0) + "],\"battery_resist\":[" +
                                    Rule("upper", 1, 1, 0) + "]}",
                                "");
    // None of these keys is loaded under its own name, so a result of 1 shows that a numbered key
    // was mapped to a shared one. humid_2 and ai_value_5, for instance, are served without any
    // list of that name.
    for (const char* key : {"humid_2", "ai_value_5", "battery_3_temperature", "battery_12_resist"}) {
        EXPECT_EQ(engine->CheckThreshold(1, "m", key, "", 5, 1), 1) << key;
    }
    // Without a number in the right place there is no mapping: temp and humid have no suffix, and
    // the x in battery_x_value is not a number. Plain "value" alarms because it is itself a loaded
    // key.
    for (const char* key : {"temp", "humid", "battery_x_value", "value"}) {
        EXPECT_EQ(engine->CheckThreshold(1, "m", key, "", 5, 1), std::string(key) == "value" ? 1 : 0) << key;
    }
}

TEST_F(ThresholdCheck, ImmediateRaiseAndEndUseTheSameIdentity) {
    Make();
    DeviceRule(1, "temp", Rule("upper", 2, 30, 0, "AB12", "过高"));
    EXPECT_EQ(engine->CheckThreshold(1, "m", "temp", "温度", 31.456f, 7), 1);
    // Still in alarm, so this check returns 1 again but sends no second raise. The return value
    // reports the condition, not whether a call was made.
    EXPECT_EQ(engine->CheckThreshold(1, "m", "temp", "温度", 32, 7), 1);
    auto calls = controller->TakeAlerts();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].raise);
    EXPECT_EQ(calls[0].level, 2);
    // signal_name carries the checked value with nine significant digits, which exposes the float
    // nearest to 31.456. The subject below rounds the same value to two decimals, 31.46.
    EXPECT_EQ(calls[0].signal_name, "31.4559994");
    // A short signal id gets the caller's index appended, padded to three digits: AB12 and 7 make
    // AB12007. The end further down must carry the same id, level and index, or it would not match
    // the open alarm.
    EXPECT_EQ(calls[0].signal_id, "AB12007");
    EXPECT_EQ(calls[0].subject, "温度过高 阈值:30.00 当前值:31.46");
    EXPECT_EQ(calls[0].index, 7);

    EXPECT_EQ(engine->CheckThreshold(1, "m", "temp", "温度", 20, 7), 0);
    // The alarm has already ended, so a second normal value sends nothing and the count below
    // stays at one.
    EXPECT_EQ(engine->CheckThreshold(1, "m", "temp", "温度", 20, 7), 0);
    calls = controller->TakeAlerts();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_FALSE(calls[0].raise);
    EXPECT_EQ(calls[0].level, 2);
    EXPECT_EQ(calls[0].signal_id, "AB12007");
    EXPECT_EQ(calls[0].index, 7);
}

TEST_F(ThresholdCheck, FirstNormalValueEndsWhatAnEarlierRunLeftOpen) {
    Make();
    DeviceRule(1, "temp", Rule("upper", 2, 30, 0, "AB12"));
    // No state exists yet, so this normal value sends one end in case an alarm is still open from
    // before the engine started. The second check finds the state in place and sends nothing.
    engine->CheckThreshold(1, "m", "temp", "", 20, 3);
    engine->CheckThreshold(1, "m", "temp", "", 20, 3);
    auto calls = controller->TakeAlerts();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_FALSE(calls[0].raise);
    EXPECT_EQ(calls[0].signal_id, "AB12003");
    EXPECT_EQ(calls[0].index, 3);
    EXPECT_EQ(engine->StatePhase(1, "alertmap_1_temp_upper_2_3"), kAlarmNormal);
}

TEST_F(ThresholdCheck, BeginDelayRaisesOnceWithTheCallersIndex) {
    Make();
    DeviceRule(1, "temp", Rule("upper", 2, 30, 30, "AB12"));
    engine->CheckThreshold(1, "m", "temp", "T", 35, 5);
    // One second short of the 30 s timeout. Neither the pass nor the check may raise yet, although
    // the check already returns 1 because the condition holds.
    Advance(29);
    engine->RunTimerPass();
    EXPECT_EQ(engine->CheckThreshold(1, "m", "temp", "T", 36, 5), 1);
    EXPECT_TRUE(controller->Alerts().empty());
    Advance(1);
    engine->RunTimerPass();
    // Once the first pass has raised, the second pass and the check after it must find nothing
    // left to do, which is why exactly one call is expected.
    engine->RunTimerPass();
    engine->CheckThreshold(1, "m", "temp", "T", 36, 5);
    auto calls = controller->TakeAlerts();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].raise);
    EXPECT_EQ(calls[0].index, 5);
    EXPECT_EQ(calls[0].signal_id, "AB12005");
    EXPECT_EQ(calls[0].signal_name, "35");  // the value when the delay began
    EXPECT_EQ(calls[0].subject, "T 阈值:30.00 当前值:35.00");

    // The rule's timeout delays only the raise. The end goes out during this check, with no clock
    // step or timer pass.
    engine->CheckThreshold(1, "m", "temp", "T", 10, 5);
    calls = controller->TakeAlerts();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_FALSE(calls[0].raise);
    EXPECT_EQ(calls[0].index, 5);
    EXPECT_EQ(calls[0].signal_id, "AB12005");
}

TEST_F(ThresholdCheck, BeginDelayElapsesOnTheNextAlarmCheckToo) {
    Make();
    DeviceRule(1, "temp", Rule("upper", 2, 30, 30));
    engine->CheckThreshold(1, "m", "temp", "", 35, 1);
    Advance(30);
    // No timer pass runs in this test: the check itself sees that 30 s have gone by and raises.
    engine->CheckThreshold(1, "m", "temp", "", 35, 1);
    auto calls = controller->TakeAlerts();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].raise);
}

TEST_F(ThresholdCheck, ReturnToNormalCancelsTheBeginDelay) {
    Make();
    DeviceRule(1, "temp", Rule("upper", 2, 30, 30));
    engine->CheckThreshold(1, "m", "temp", "", 35, 1);
    Advance(10);
    // The normal value drops the pending raise. It sends no end either, since nothing was raised,
    // so the recorder stays empty.
    engine->CheckThreshold(1, "m", "temp", "", 20, 1);
    // Now 40 s after the first alarm value, well past the 30 s delay, so a raise that had not been
    // cancelled would show up in this pass.
    Advance(30);
    engine->RunTimerPass();
    EXPECT_TRUE(controller->Alerts().empty());
    EXPECT_EQ(engine->StatePhase(1, "alertmap_1_temp_upper_2_1"), kAlarmNormal);
    // A new excursion starts a new delay.
    engine->CheckThreshold(1, "m", "temp", "", 35, 1);
    // The delay counts from the new excursion. Had the old start time survived, 29 more seconds
    // would be enough to raise here.
    Advance(29);
    engine->RunTimerPass();
    EXPECT_TRUE(controller->Alerts().empty());
    Advance(1);
    engine->RunTimerPass();
    EXPECT_EQ(controller->Alerts().size(), 1u);
}

TEST_F(ThresholdCheck, EndDelayOfALongSignalIdAndItsCancellation) {
    Make();
    const char* sid = "SIG0102AB001";
    // The signal id is in the long form, which is sent as it is, without the index appended, and
    // which can have delays of its own per device and signal.
    DeviceRule(1, "k", Rule("upper", 1, 30, 30, sid));
    engine->SetAlarmIdBDelay(1, sid, 0);  // overrides the rule's 30 s
    engine->SetAlarmIdEDelay(1, sid, 20);
    engine->CheckThreshold(1, "m", "k", "", 35, 4);
    auto calls = controller->TakeAlerts();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].raise);
    EXPECT_EQ(calls[0].signal_id, sid);

    Advance(1);
    engine->CheckThreshold(1, "m", "k", "", 20, 4);  // end delay starts
    Advance(5);
    engine->CheckThreshold(1, "m", "k", "", 35, 4);  // back in alarm: stays raised
    // 35 s after the end delay began, past its 20 s. An end that the return to alarm had not
    // dropped would be sent by this pass.
    Advance(30);
    engine->RunTimerPass();
    EXPECT_TRUE(controller->Alerts().empty());
    EXPECT_EQ(engine->StatePhase(1, "alertmap_1_k_upper_1_4"), kAlarmRaised);

    // A new end delay starts from zero: nothing at 19 s, the end at 20 s.
    engine->CheckThreshold(1, "m", "k", "", 20, 4);
    Advance(19);
    engine->RunTimerPass();
    EXPECT_TRUE(controller->Alerts().empty());
    Advance(1);
    engine->RunTimerPass();
    calls = controller->TakeAlerts();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_FALSE(calls[0].raise);
    EXPECT_EQ(calls[0].signal_id, sid);
    EXPECT_EQ(calls[0].index, 4);
}

TEST_F(ThresholdCheck, EndDelayFinishedByTheNormalCheck) {
    Make();
    const char* sid = "SIG0102AB001";
    DeviceRule(1, "k", Rule("upper", 1, 30, 0, sid));
    engine->SetAlarmIdBDelay(1, sid, 0);
    engine->SetAlarmIdEDelay(1, sid, 10);
    engine->CheckThreshold(1, "m", "k", "", 35, 1);
    engine->CheckThreshold(1, "m", "k", "", 20, 1);
    Advance(10);
    // The end delay of 10 s is over, so this normal check sends the end itself without a timer
    // pass. The two calls are the immediate raise and this end.
    engine->CheckThreshold(1, "m", "k", "", 20, 1);
    auto calls = controller->TakeAlerts();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_FALSE(calls[1].raise);
}

// The engine is handed test_alert when it is made: without it the delays run
// on, with it the first pass ends all three.
TEST_F(ThresholdCheck, TestAlertEndsEveryRunningDelayAtTheNextPass) {
    for (const int test_alert : {0, 1}) {
        SCOPED_TRACE(test_alert);
        // Must be set before Make, because the engine takes its settings when it is built. Make
        // also replaces the engine of the previous round, so no state carries over.
        settings.test_alert = test_alert;
        Make();
        const char* sid = "SIG0102AB001";
        DeviceRule(1, "a", Rule("upper", 1, 30, 600, "AB"));
        DeviceRule(1, "b", Rule("upper", 1, 30, 0, sid));
        engine->SetAlarmIdEDelay(1, sid, 600);
        engine->SetAlarmIdBDelay(1, sid, 0);
        engine->SetAlarmIdBDelay(2, "DI", 600);
        engine->CheckThreshold(1, "m", "a", "", 35, 1);                   // begin delay
        engine->CheckThreshold(1, "m", "b", "", 35, 1);                   // raised
        engine->CheckThreshold(1, "m", "b", "", 20, 1);                   // end delay
        engine->CheckThresholdBool(2, "", 1, "k", "DI", "n", "l", 1, 1);  // boolean begin delay
        // Discards the raise of "b" and any first-seen ends, leaving only what the timer pass
        // sends to be counted.
        controller->TakeAlerts();
        engine->RunTimerPass();
        auto calls = controller->TakeAlerts();
        int raises = 0;
        for (const auto& c : calls) raises += c.raise;
        // The clock never moves, so with test_alert 0 the 600 s delays keep running. With 1 the
        // pass sends three calls: the raise of "a", the end of "b" and the boolean raise, two of
        // them raises.
        EXPECT_EQ(calls.size(), test_alert ? 3u : 0u);
        EXPECT_EQ(raises, test_alert ? 2 : 0);
        // The delays were finished by the first pass, so a second one must not send them again.
        engine->RunTimerPass();
        EXPECT_TRUE(controller->Alerts().empty());
    }
}

TEST_F(ThresholdCheck, RefusedAlarmCallsAreTriedAgain) {
    Make();
    DeviceRule(1, "now", Rule("upper", 1, 30, 0));
    DeviceRule(1, "later", Rule("upper", 1, 30, 5));
    SetAlertAnswer(0);
    engine->CheckThreshold(1, "m", "now", "", 35, 1);
    engine->CheckThreshold(1, "m", "now", "", 35, 1);
    // A refused raise leaves the phase normal, and that is what makes the next check try again.
    EXPECT_EQ(engine->StatePhase(1, "alertmap_1_now_upper_1_1"), kAlarmNormal);
    engine->CheckThreshold(1, "m", "later", "", 35, 1);
    Advance(5);
    engine->RunTimerPass();
    engine->RunTimerPass();
    EXPECT_EQ(engine->StatePhase(1, "alertmap_1_later_upper_1_1"), kAlarmBeginDelay);
    // Two attempts from the checks of "now" and two from the passes over "later". The check that
    // started the delay of "later" made no attempt, and the refused passes left it in the
    // begin-delay phase.
    EXPECT_EQ(controller->TakeAlerts().size(), 4u);
    SetAlertAnswer(1);
    engine->RunTimerPass();
    engine->CheckThreshold(1, "m", "now", "", 35, 1);
    // One accepted raise each: "later" from the pass, "now" from the check.
    EXPECT_EQ(controller->TakeAlerts().size(), 2u);
    EXPECT_EQ(engine->StatePhase(1, "alertmap_1_now_upper_1_1"), kAlarmRaised);
    EXPECT_EQ(engine->StatePhase(1, "alertmap_1_later_upper_1_1"), kAlarmRaised);
}

// Before start-up hands the engine its alert store, a raise fails and the
// next check tries it again.
TEST_F(ThresholdCheck, EveryAttemptFailsUntilTheAlertSinkIsSet) {
    // Built directly instead of through Make, because Make would set an alert sink.
    engine = std::make_unique<ThresholdController>(loop, store);
    DeviceRule(1, "k", Rule("upper", 1, 30, 0));
    EXPECT_EQ(engine->CheckThreshold(1, "m", "k", "", 35, 1), 1);
    EXPECT_EQ(engine->StatePhase(1, "alertmap_1_k_upper_1_1"), kAlarmNormal);
    engine->SetAlertSink(std::make_shared<trq::test::RecordingSink>(controller));
    EXPECT_EQ(engine->CheckThreshold(1, "m", "k", "", 35, 1), 1);
    EXPECT_EQ(engine->StatePhase(1, "alertmap_1_k_upper_1_1"), kAlarmRaised);
    // Only the second check reached the controller; the attempt made without a sink left no
    // record.
    EXPECT_EQ(controller->TakeAlerts().size(), 1u);
}

TEST_F(ThresholdCheck, BlocksFromTheStore) {
    // The second field is the device and the third is what to block. The rows are in the store
    // before Make so that the new engine can load them.
    store->blocks = {{1, 1, "*"}, {2, 2, "0A12345678"}, {3, 2, "temp"}, {4, 3, "temp"}};
    Make();
    EXPECT_TRUE(engine->IsAlarmBlocked(2, "12345678"));
    EXPECT_FALSE(engine->IsAlarmBlocked(2, "temp"));  // the first row of a device wins
    EXPECT_FALSE(engine->IsAlarmBlocked(9, "temp"));

    struct Case {
        std::uint32_t id;
        const char* key;
        const char* signal_id;
        int index;
        bool blocked;
    };
    // A block matches either the key or the signal id with its index: 12345 and 678 form 12345678,
    // which is blocked, while index 679 is not. The match is on the whole text, so a block on temp
    // leaves temp2 alone, and "*" covers the entire device.
    const Case cases[] = {
        {1, "anything", "X", 1, true}, {2, "k", "12345", 678, true}, {2, "k", "12345", 679, false},
        {3, "temp", "X", 1, true},     {3, "temp2", "X", 1, false},
    };
    for (const Case& c : cases) {
        DeviceRule(c.id, c.key, Rule("upper", 1, 30, 0, c.signal_id));
        controller->TakeAlerts();
        // A blocked rule still reports its condition.
        EXPECT_EQ(engine->CheckThreshold(c.id, "m", c.key, "", 35, c.index), 1);
        auto calls = controller->TakeAlerts();
        EXPECT_EQ(calls.size(), c.blocked ? 0u : 1u) << c.id << c.key;
        const std::string state =
            "alertmap_" + std::to_string(c.id) + "_" + c.key + "_upper_1_" + std::to_string(c.index);
        EXPECT_EQ(engine->StatePhase(c.id, state), c.blocked ? kAlarmBlocked : kAlarmRaised) << state;
    }
    // Blocked stays blocked through normal values, until a full reload.
    engine->CheckThreshold(1, "m", "anything", "", 20, 1);
    engine->CheckThreshold(1, "m", "anything", "", 35, 1);
    EXPECT_EQ(engine->StatePhase(1, "alertmap_1_anything_upper_1_1"), kAlarmBlocked);
    EXPECT_TRUE(controller->TakeAlerts().empty());
    // An empty last argument makes this a full load, which forgets the device's states. StatePhase
    // returns -1 for a state that does not exist.
    engine->LoadDeviceThreshold(1, "m", "{}", "");
    EXPECT_EQ(engine->StatePhase(1, "alertmap_1_anything_upper_1_1"), -1);

    // The first-seen end of a blocked device still runs; its boolean signals
    // without per-signal state send nothing.
    DeviceRule(1, "fresh", Rule("upper", 1, 30, 0));
    engine->CheckThreshold(1, "m", "fresh", "", 20, 1);
    EXPECT_EQ(controller->TakeAlerts().size(), 1u);
    EXPECT_EQ(engine->CheckThresholdBool(1, "", 1, "k", "DI", "n", "l", 1, 1), 0);
    EXPECT_EQ(engine->CheckThresholdBool(1, "", 1, "k", "DI", "n", "l", 0, 1), 0);
    EXPECT_TRUE(controller->TakeAlerts().empty());
}

TEST_F(ThresholdCheck, BModeOneClonesLongFormLists) {
    Make();
    DeviceRule(1, "SIG0102AB001", Rule("upper", 1, 30, 0, "SIG0102AB001"));
    // The device has no list for key 004. With b_mode 1 the engine copies the list of the sibling
    // key ending in 001, puts the new index into its signal id and stores it under the new key.
    EXPECT_EQ(engine->CheckThreshold(1, "m", "SIG0102AB004", "", 35, 1), 1);
    auto calls = controller->TakeAlerts();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].signal_id, "SIG0102AB004");
    RuleListPtr clone = engine->DeviceRules(1, "SIG0102AB004");
    ASSERT_TRUE(clone);
    EXPECT_EQ((*clone)[0].signal_id, "SIG0102AB004");
    // The clone must be a separate copy. If both keys shared one list, rewriting the signal id
    // would also change the rule of 001.
    EXPECT_EQ((*engine->DeviceRules(1, "SIG0102AB001"))[0].signal_id, "SIG0102AB001");

    // No clone is made for index 000, for an index that is not numeric, or for a key one character
    // short of the long form.
    for (const char* key : {"SIG0102AB000", "SIG0102ABxyz", "SIG0102AB04"}) {
        EXPECT_EQ(engine->CheckThreshold(1, "m", key, "", 35, 1), 0) << key;
        EXPECT_EQ(engine->DeviceRules(1, key), nullptr) << key;
    }
    // A short signal id has no index part to replace.
    DeviceRule(2, "SIG0102AB001", Rule("upper", 1, 30, 0, "S1"));
    engine->CheckThreshold(2, "m", "SIG0102AB002", "", 35, 1);
    EXPECT_EQ((*engine->DeviceRules(2, "SIG0102AB002"))[0].signal_id, "S1");

    // Another b_mode clones nothing.
    settings.b_mode = 2;
    // The changed b_mode takes effect only in a newly built engine, which starts without device
    // rules, so the rule is loaded again below.
    Make();
    DeviceRule(1, "SIG0102AB001", Rule("upper", 1, 30, 0, "SIG0102AB001"));
    EXPECT_EQ(engine->CheckThreshold(1, "m", "SIG0102AB005", "", 35, 1), 0);
    EXPECT_EQ(engine->DeviceRules(1, "SIG0102AB005"), nullptr);
}

TEST_F(ThresholdCheck, BModeThreeUsesBareSignalIds) {
    settings.b_mode = 3;
    Make();
    DeviceRule(1, "k", Rule("upper", 1, 30, 0, "AB12"));
    // With the default b_mode this would be sent as AB12007. In mode 3 the index stays out of the
    // signal id, for numeric and boolean checks alike.
    engine->CheckThreshold(1, "m", "k", "", 35, 7);
    engine->CheckThresholdBool(2, "", 1, "k", "DI", "n", "l", 1, 9);
    auto calls = controller->TakeAlerts();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].signal_id, "AB12");
    EXPECT_EQ(calls[1].signal_id, "DI");
}

TEST_F(ThresholdCheck, WaterAndSmokeSubjectsCarryNoNumbers) {
    Make();
    DeviceRule(1, "k", Rule("value", 1, 1, 0, "W", "告警"));
    // The rule was loaded with model "m", but the check passes "water". The subject is then only
    // the label and msg, without the threshold and current value that other models get.
    engine->CheckThreshold(1, "water", "k", "水浸", 1, 1);
    auto calls = controller->TakeAlerts();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].subject, "水浸告警");
}

TEST_F(ThresholdCheck, ProgressLinesWhenLogging) {
    Make();
    DeviceRule(1, "battery_2_value", Rule("upper", 2, 30, 0, "AB12"));
    // Switched on only after the rule is loaded, so that the captured text holds nothing but the
    // lines of the check.
    trq::SetLogOn(trq::LogTopic::kThreshold, true);
    trq::test::OutputCapture capture;
    engine->CheckThreshold(1, "m", "battery_2_value", "", 20, 1);
    const std::string out = capture.Out();
    // The first three lines follow the lookup until it settles on battery_value. The cache key
    // still uses the caller's battery_2_value, and the last line reports the first-seen end, since
    // 20 is below 30.
    EXPECT_EQ(out,
              "ThresholdController::CheckThreshold 11 start\n"
              "ThresholdController::CheckThreshold 21 start\n"
              "ThresholdController::CheckThreshold 1 battery_value key battery_2_value start\n"
              "cache key :alertmap_1_battery_2_value_upper_2_1 value:20 as.value:30\n"
              "data_id: 1 value:20 as.value:30\n"
              "第一次进来,没有告警,多做一次恢复AB12\n");
}

// Adds nothing to the fixture; it gives the boolean tests a suite name of their own.
class ThresholdBool : public EngineTest {};

TEST_F(ThresholdBool, ImmediatePathRaisesAndEndsAtOnce) {
    Make();
    EXPECT_EQ(engine->CheckThresholdBool(5, "", 3, "door", "DI01", "门磁", "门磁告警", 1, 2), 1);
    // Any nonzero value counts as alarm. A device without per-signal state does not remember
    // earlier checks, so this repeats the raise, and three checks make three calls. Here the
    // result 1 means that the call was accepted, which is why the normal check returns 1 as well.
    EXPECT_EQ(engine->CheckThresholdBool(5, "", 3, "door", "DI01", "门磁", "门磁告警", 7, 2), 1);
    EXPECT_EQ(engine->CheckThresholdBool(5, "", 3, "door", "DI01", "门磁", "门磁告警", 0, 2), 1);
    auto calls = controller->TakeAlerts();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_TRUE(calls[0].raise);
    EXPECT_EQ(calls[0].level, 3);
    EXPECT_EQ(calls[0].signal_name, "门磁");
    EXPECT_EQ(calls[0].signal_id, "DI01002");
    EXPECT_EQ(calls[0].subject, "门磁告警");
    // The caller's index 2 appears only in the signal id, as 002. The index argument of a boolean
    // raise or end is 1.
    EXPECT_EQ(calls[0].index, 1);
    EXPECT_FALSE(calls[2].raise);
    EXPECT_EQ(calls[2].signal_id, "DI01002");
    EXPECT_EQ(calls[2].index, 1);
}

TEST_F(ThresholdBool, RefusedImmediateCallsRetryOnTheTimerWithoutSleeping) {
    Make();
    SetAlertAnswer(0);
    EXPECT_EQ(engine->CheckThresholdBool(5, "", 1, "k", "DI", "n", "l", 1, 1), 0);
    EXPECT_EQ(controller->TakeAlerts().size(), 1u);
    // The refused call returned without waiting, since the simulated clock has not moved. Retrying
    // is left to the timer passes.
    EXPECT_EQ(clock.Elapsed().count(), 0);
    engine->RunTimerPass();
    engine->RunTimerPass();
    engine->RunTimerPass();
    // Three passes but only two more calls: after the first try and two retries the engine gives
    // up.
    EXPECT_EQ(controller->TakeAlerts().size(), 2u);  // three tries in all

    // A newer check of the signal replaces a pending retry.
    EXPECT_EQ(engine->CheckThresholdBool(5, "", 1, "k", "DI", "n", "l", 1, 1), 0);
    SetAlertAnswer(1);
    // The accepted end replaces the raise still waiting for a retry. Otherwise the next pass would
    // raise an alarm that is already over, and a third call would be recorded.
    EXPECT_EQ(engine->CheckThresholdBool(5, "", 1, "k", "DI", "n", "l", 0, 1), 1);
    engine->RunTimerPass();
    auto calls = controller->TakeAlerts();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_FALSE(calls[1].raise);

    // A retry that succeeds stops.
    SetAlertAnswer(0);
    engine->CheckThresholdBool(5, "", 1, "k", "DI", "n", "l", 1, 1);
    SetAlertAnswer(1);
    engine->RunTimerPass();
    engine->RunTimerPass();
    // The refused raise and the one retry that was accepted. The second pass finds nothing queued.
    EXPECT_EQ(controller->TakeAlerts().size(), 2u);
}

TEST_F(ThresholdBool, BeginDelayCancelledByNormalAndEndDelayKeptByAlarm) {
    Make();
    // Setting a delay for a signal moves the device to the per-signal state path, so the checks
    // below follow phases instead of sending a call each time.
    engine->SetAlarmIdBDelay(5, "DI01", 10);
    engine->SetAlarmIdEDelay(5, "DI01", 10);
    auto check = [&](int value) {
        return engine->CheckThresholdBool(5, "", 2, "door", "DI01", "n", "l", value, 3);
    };

    EXPECT_EQ(check(0), 0);  // first sight: one end, index 1
    auto calls = controller->TakeAlerts();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_FALSE(calls[0].raise);
    EXPECT_EQ(calls[0].index, 1);
    EXPECT_EQ(calls[0].signal_id, "DI01003");

    check(1);
    Advance(5);
    check(0);  // cancels the pending raise
    // 15 s after the alarm value, past the 10 s begin delay, so a raise that was not cancelled
    // would appear here.
    Advance(10);
    engine->RunTimerPass();
    EXPECT_TRUE(controller->Alerts().empty());

    check(1);
    Advance(10);
    engine->RunTimerPass();
    calls = controller->TakeAlerts();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].raise);
    EXPECT_EQ(calls[0].index, 1);
    EXPECT_EQ(calls[0].signal_id, "DI01003");

    check(0);  // end delay starts
    Advance(5);
    check(1);  // alarm again: the end is dropped
    // 15 s after the end delay began, yet no end may be sent, because the alarm value in between
    // dropped it.
    Advance(10);
    engine->RunTimerPass();
    EXPECT_TRUE(controller->Alerts().empty());
    EXPECT_EQ(engine->SignalPhase(5, "DI01"), kAlarmRaised);

    check(0);
    Advance(10);
    check(0);  // the normal check finishes the end delay itself
    calls = controller->TakeAlerts();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_FALSE(calls[0].raise);
    EXPECT_EQ(calls[0].index, 1);
    EXPECT_EQ(calls[0].level, 2);
}

TEST_F(ThresholdBool, StatePathWithoutDelaysAndBlocks) {
    store->blocks = {{1, 6, "DI09"}};
    Make();
    engine->SetAlarmIdBDelay(5, "other", 1);  // gives the device per-signal state
    // On the state path the result is 0 even when a raise is sent and accepted, unlike the
    // immediate path, which returns 1. The second alarm check sends nothing, as the signal is
    // already raised.
    EXPECT_EQ(engine->CheckThresholdBool(5, "", 2, "k", "DI01", "n", "l", 1, 1), 0);
    EXPECT_EQ(engine->CheckThresholdBool(5, "", 2, "k", "DI01", "n", "l", 1, 1), 0);
    EXPECT_EQ(engine->CheckThresholdBool(5, "", 2, "k", "DI01", "n", "l", 0, 1), 0);
    auto calls = controller->TakeAlerts();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(calls[0].raise);
    EXPECT_FALSE(calls[1].raise);

    // Blocked by key in the state path.
    engine->SetAlarmIdBDelay(6, "x", 1);
    // The block names DI09, which is passed here as the key, while the signal id is S. The phase
    // is still kept under the signal id.
    engine->CheckThresholdBool(6, "", 2, "DI09", "S", "n", "l", 1, 1);
    EXPECT_EQ(engine->SignalPhase(6, "S"), kAlarmBlocked);
    EXPECT_TRUE(controller->TakeAlerts().empty());
}

TEST_F(ThresholdBool, NumericCheckOfALongSignalIdGivesTheDevicePerSignalState) {
    Make();
    engine->LoadDeviceThreshold(5, "m", "{\"k\":[" + Rule("upper", 1, 30, 0, "SIG0102AB001") + "]}", "");
    // A normal value is enough: checking a rule with a long-form signal id gives device 5
    // per-signal state without any delay being set. The first-seen end it sends is discarded
    // below.
    engine->CheckThreshold(5, "m", "k", "", 1, 1);
    controller->TakeAlerts();
    SetAlertAnswer(0);
    // The state path makes one attempt; nothing is queued for retries.
    EXPECT_EQ(engine->CheckThresholdBool(5, "", 1, "k", "DI", "n", "l", 1, 1), 0);
    engine->RunTimerPass();
    // One attempt in total. On the immediate path the timer pass would have added a retry.
    EXPECT_EQ(controller->TakeAlerts().size(), 1u);
}

TEST_F(ThresholdCheck, TimerReArmsOnItsLoopAndStopsWithTheEngine) {
    settings.test_alert = 1;
    Make();
    DeviceRule(1, "k", Rule("upper", 1, 30, 600));
    // Arms the timer on the loop, which does not run until the thread below starts. With
    // test_alert 1 the first pass ends the 600 s delay, so the simulated clock need not move.
    engine->CheckTimer();
    engine->CheckThreshold(1, "m", "k", "", 35, 1);  // the next pass ends the delay
    std::thread runner([this] { loop.run(); });
    // The timer waits in real time, so this polls for up to 20 s (400 times 50 ms) and leaves as
    // soon as the raise is recorded.
    for (int i = 0; i < 400 && controller->Alerts().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    loop.stop();
    // Joining before the engine is reset ensures that no timer handler is still running on the
    // other thread when the engine is destroyed.
    runner.join();
    EXPECT_EQ(controller->Alerts().size(), 1u);
    engine.reset();  // cancels the pending wait
    // A stopped io_context returns from run at once unless it is restarted. This run delivers the
    // cancelled wait after the engine is gone and returns only if nothing was armed again, so a
    // timer that kept going would hang the test.
    loop.restart();
    loop.run();
}

}  // namespace
