// Rule lists: reading the stored JSON forms and filling, changing and
// emptying the device and model rule tables.
#include <json/json.h>

#include <climits>
#include <cmath>

#include "alarm/engine/AlarmText.h"
#include "alarm/engine/ThresholdRuleTables.h"
#include "tests/alarm/engine/EngineFixture.h"

namespace {

using trq::test::EngineTest;

// Takes threshold settings from JSON text to an alarm decision and checks each stage of the way.
// Plain tests pass text through Parse to ThresholdRuleTables::ParseRules, or call the comparison
// and text helpers directly. Fixture tests build either the rule tables alone or a whole engine
// over the same store, then load settings and look up the resulting lists. Where an engine runs,
// outcomes are read from the calls the controller recorded and from StatePhase, with timer passes
// and clock steps driven by hand.
Json::Value Parse(const std::string& text) {
    Json::Value v;
    // The check is non-fatal, so after a failure the caller still gets v; the streamed text names
    // the input that did not parse.
    EXPECT_TRUE(trq::alarm::ParseJsonText(text, v)) << text;
    return v;
}

// The key is expected to be type, underscore and level, so a level that cannot be read shows in
// the key as well, as in "upper_0".
struct RuleCase {
    const char* json;
    std::string key;
    int level;
    float value;
    int timeout;
};

// Each case's text parses to one rule with the key, level, value and
// begin delay it names.
template <std::size_t N>
void ExpectRules(const RuleCase (&cases)[N]) {
    for (const RuleCase& c : cases) {
        RuleList rules = ThresholdRuleTables::ParseRules(Parse(c.json));
        // Fatal, because rules[0] below needs an element; a mismatch also skips the remaining
        // cases of the table.
        ASSERT_EQ(rules.size(), 1u) << c.json;
        EXPECT_EQ(rules[0].key, c.key) << c.json;
        EXPECT_EQ(rules[0].level, c.level) << c.json;
        EXPECT_FLOAT_EQ(rules[0].value, c.value) << c.json;
        EXPECT_EQ(rules[0].timeout, c.timeout) << c.json;
    }
}

// The leading number of a text counts: level "3a" is 3, value " 7.25x" is 7.25, timeout "5s" is 5.
// The fallbacks differ by member: level 0, value -1. For the timeout it matters how the number is
// lacking: absent or null gives 30, but an empty text gives 0.
TEST(ThresholdParseRules, ReadsEveryMemberAsText) {
    const RuleCase cases[] = {
        {R"([{"type":"upper","level":2,"value":30,"timeout":10}])", "upper_2", 2, 30.0f, 10},
        {R"([{"type":"upper","level":"2","value":"30"}])", "upper_2", 2, 30.0f, 30},  // no timeout: 30
        {R"([{"type":"lower","level":"3a","value":"abc","timeout":""}])", "lower_3", 3, -1.0f, 0},
        {R"([{"type":"value","level":-1,"value":1.5,"timeout":null}])", "value_-1", -1, 1.5f, 30},
        {R"([{"level":true}])", "_0", 0, -1.0f, 30},  // "true" holds no number
        {R"([{"type":"upper","level":"1","value":" 7.25x","timeout":"5s"}])", "upper_1", 1, 7.25f, 5},
    };
    ExpectRules(cases);
}

// A level or begin delay outside int holds no number, as "abc" does; cut
// to int it would be another one (4294967298 would be level 2).
TEST(ThresholdParseRules, NumbersPastIntReadAsNoNumber) {
    // The inputs overflow at different widths: 4294967298 still fits 64 bits, 9223372036854775808
    // is one past the signed 64-bit maximum, and 99999999999999999999 exceeds the unsigned one
    // too. The last two cases are the limits of int themselves and must be kept. A timeout that is
    // present but out of range becomes 0, not the default 30.
    const RuleCase cases[] = {
        {R"([{"type":"upper","level":4294967298,"timeout":4294967306}])", "upper_0", 0, -1.0f, 0},
        {R"([{"type":"upper","level":"4294967298","timeout":"4294967306s"}])", "upper_0", 0, -1.0f, 0},
        {R"([{"type":"lower","level":"-2147483649","timeout":"-4294967297"}])", "lower_0", 0, -1.0f, 0},
        {R"([{"type":"lower","level":"9223372036854775808","timeout":"-9223372036854775809"}])", "lower_0", 0,
         -1.0f, 0},
        {R"([{"type":"value","level":18446744073709551615,"timeout":"99999999999999999999x"}])", "value_0", 0,
         -1.0f, 0},
        {R"([{"type":"upper","level":2147483647,"timeout":" +2147483647s"}])", "upper_2147483647", 2147483647,
         -1.0f, 2147483647},
        {R"([{"type":"upper","level":"-2147483648","timeout":-2147483648}])", "upper_-2147483648", INT_MIN,
         -1.0f, INT_MIN},
    };
    ExpectRules(cases);
}

TEST(ThresholdParseRules, TextsBlocksAndShapes) {
    RuleList rules = ThresholdRuleTables::ParseRules(Parse(R"(
        // comments are allowed
        [{"type":"upper","msg":"过高","signal_name":"温度","signal_id":"0A1"},
         5, "x",
         {"type":"upper","block":true}, {"type":"upper","block":1}, {"type":"lower","block":0},
         {"type":"lower","block":false}, {"type":"lower","block":null}])"));
    // Eight entries leave four rules: 5 and "x" are no objects, and block true or 1 drops a rule
    // while 0, false and null keep it. Index 1 is therefore the first "lower" rule.
    ASSERT_EQ(rules.size(), 4u);
    EXPECT_EQ(rules[0].msg, "过高");
    EXPECT_EQ(rules[0].signal_name, "温度");
    EXPECT_EQ(rules[0].signal_id, "0A1");
    EXPECT_EQ(rules[1].type, "lower");

    // An object of rule objects is read in member-name order.
    rules = ThresholdRuleTables::ParseRules(Parse(R"({"b":{"type":"upper"},"a":{"type":"lower"},"c":3})"));
    // The number under "c" yields no rule, and "a" comes first although the text names "b" first.
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0].type, "lower");
    EXPECT_EQ(rules[1].type, "upper");

    // A document that is neither array nor object gives an empty list, not an exception.
    EXPECT_TRUE(ThresholdRuleTables::ParseRules(Parse("\"text\"")).empty());
    EXPECT_TRUE(ThresholdRuleTables::ParseRules(Parse("[]")).empty());
}

TEST(ThresholdParseRules, UnreadableMembersThrow) {
    // A wrong shape is treated differently from a text without a number: an array or object in
    // place of a text, or a block that does not convert to a boolean, throws instead of taking a
    // default. Callers of ParseRules have to catch this.
    for (const char* text : {R"([{"type":["upper"]}])", R"([{"value":{"a":1}}])", R"([{"block":"yes"}])",
                             R"([{"block":[true]}])"}) {
        EXPECT_THROW(ThresholdRuleTables::ParseRules(Parse(text)), Json::Exception) << text;
    }
}

TEST(ThresholdRuleCondition, BoundariesAndNaN) {
    struct Case {
        const char* type;
        float threshold;
        float value;
        bool alarm;
    };
    const float nan = std::nanf("");
    // "lower" and "upper" include the threshold itself. "value" compares with a tolerance: 29.995
    // and 30.005 count as 30, 29.98 and 30.02 do not. NaN raises no alarm for the three types, and
    // an unknown type, including "Upper" with a capital, never matches.
    const Case cases[] = {
        {"lower", 10, 10, true},      {"lower", 10, 10.01f, false}, {"lower", 10, -5, true},
        {"upper", 30, 30, true},      {"upper", 30, 29.99f, false}, {"upper", 30, 1e9f, true},
        {"value", 30, 29.995f, true}, {"value", 30, 29.98f, false}, {"value", 30, 30.005f, true},
        {"value", 30, 30.02f, false}, {"lower", 10, nan, false},    {"upper", 30, nan, false},
        {"value", 30, nan, false},    {"between", 0, 0, false},     {"", 0, 0, false},
        {"Upper", 0, 5, false},
    };
    for (const Case& c : cases) {
        ThresholdRule rule;
        rule.type = c.type;
        rule.value = c.threshold;
        EXPECT_EQ(trq::alarm::RuleInAlarm(rule, c.value), c.alarm)
            << c.type << " " << c.threshold << " " << c.value;
    }
}

TEST(ThresholdAlarmTexts, SignalIdSubjectNameAndBlocks) {
    // The index is appended as three zero-padded digits, so 7 becomes 007 and 1234 keeps just its
    // last three, 234. The longer id SIG0102AB004 stays as it is, and so does AB12 when the last
    // argument is 3.
    EXPECT_EQ(trq::alarm::SignalIdText("AB12", 7, 1), "AB12007");
    EXPECT_EQ(trq::alarm::SignalIdText("AB12", 1234, 1), "AB12234");
    EXPECT_EQ(trq::alarm::SignalIdText("SIG0102AB004", 7, 1), "SIG0102AB004");
    EXPECT_EQ(trq::alarm::SignalIdText("AB12", 7, 3), "AB12");

    // Readings are rounded to two decimals, 31.456 to 31.46. With "water" or "smoke" as the first
    // argument the numbers are left out, and an empty message leaves the bare name.
    EXPECT_EQ(trq::alarm::AlarmSubject("m", "温度", "过高", 30.0f, 31.456f),
              "温度过高 阈值:30.00 当前值:31.46");
    EXPECT_EQ(trq::alarm::AlarmSubject("water", "水浸", "告警", 1.0f, 1.0f), "水浸告警");
    EXPECT_EQ(trq::alarm::AlarmSubject("smoke", "烟感", "", 1.0f, 1.0f), "烟感");

    EXPECT_EQ(trq::alarm::ValueNameText(31.5f), "31.5");
    // Nine significant digits distinguish all float values, so 0.1f shows its rounding error while
    // 31.5, which is exact in binary, prints short.
    EXPECT_EQ(trq::alarm::ValueNameText(0.1f), "0.100000001");
    EXPECT_EQ(trq::alarm::ValueNameText(std::nanf("")), "nan");
    EXPECT_EQ(trq::alarm::ValueNameText(-INFINITY), "-inf");

    std::string key;
    // The variable name may contain underscores itself, as here, so a state key cannot be split
    // back into its parts reliably.
    trq::alarm::StateKey(12, "battery_3_value", "upper_2", 1, key);
    EXPECT_EQ(key, "alertmap_12_battery_3_value_upper_2_1");
    // The same string is passed again: the earlier key must be replaced, not appended to. The id
    // prints as unsigned and the index as signed.
    trq::alarm::StateKey(4294967295u, "k", "lower_0", -3, key);
    EXPECT_EQ(key, "alertmap_4294967295_k_lower_0_-3");

    EXPECT_TRUE(trq::alarm::BlockEntryMatches("*", "anything"));
    EXPECT_TRUE(trq::alarm::BlockEntryMatches("temp", "temp"));
    // Besides "*" and equal text, the last eight characters of this ten-character entry match. A
    // shorter tail does not, nor do the last eight characters of the nine-character entry below,
    // so the entry's length matters too.
    EXPECT_TRUE(trq::alarm::BlockEntryMatches("0A12345678", "12345678"));
    EXPECT_TRUE(trq::alarm::BlockEntryMatches("0A12345678", "0A12345678"));
    EXPECT_FALSE(trq::alarm::BlockEntryMatches("0A12345678", "1234567"));
    EXPECT_FALSE(trq::alarm::BlockEntryMatches("0A1234567", "A1234567"));
    EXPECT_FALSE(trq::alarm::BlockEntryMatches("temp", "temp2"));
}

// Tests build their own tables or engine, because rows meant to be read at construction must be in
// the store before that.
class ThresholdRuleSets : public EngineTest {
  protected:
    // The rule tables alone, over the fixture's store.
    void MakeTables() { tables = std::make_unique<ThresholdRuleTables>(store); }
    // Null until MakeTables runs; tests that call Make reach the rules through the engine instead.
    std::unique_ptr<ThresholdRuleTables> tables;

    // Whole seconds from a boolean signal's change to its alarm call on
    // device 8: -1 when the check makes the call itself, 99 when none comes.
    int SecondsUntilCall(const std::string& signal_id, int value) {
        // Drops calls left from earlier steps, so that what is found below comes from this change.
        controller->TakeAlerts();
        engine->CheckThresholdBool(8, "", 1, "k", signal_id, "n", "l", value, 1);
        // Separates a call made inside the check from one made by the pass at second 0: a delay of
        // 0 gives -1, a delay of -1 gives 0.
        if (!controller->TakeAlerts().empty()) return -1;
        // The pass runs before the clock moves, so waited equals the seconds elapsed: a delay of 3
        // is met on the fourth round. Second 5 lies beyond the longest delay used, 3.
        for (int waited = 0; waited <= 5; ++waited) {
            engine->RunTimerPass();
            if (!controller->TakeAlerts().empty()) return waited;
            Advance(1);
        }
        return 99;
    }
};

TEST_F(ThresholdRuleSets, DeviceSettingLoadsSortedKeysAndDropsBlockedRules) {
    MakeTables();
    const std::string setting = R"({"temperature":[{"type":"upper","level":1,"value":40}],
                                    "humid":[{"type":"lower","level":2,"value":10,"block":true}]})";
    // The result is 1 although no list is stored: the filter passes over "temperature", and the
    // sole rule of "humid" is blocked.
    EXPECT_EQ(tables->LoadDeviceThreshold(7, "m", setting, "humid"), 1);
    EXPECT_EQ(tables->DeviceRules(7, "temperature"), nullptr);
    EXPECT_EQ(tables->DeviceRules(7, "humid"), nullptr);

    EXPECT_EQ(tables->LoadDeviceThreshold(7, "m", setting, ""), 1);
    RuleListPtr temperature = tables->DeviceRules(7, "temperature");
    ASSERT_TRUE(temperature);
    ASSERT_EQ(temperature->size(), 1u);
    EXPECT_EQ((*temperature)[0].key, "upper_1");
    EXPECT_EQ((*temperature)[0].timeout, 30);
    EXPECT_EQ(tables->DeviceRules(7, "humid"), nullptr);

    // A key the new setting no longer names keeps its list; an empty list
    // replaces nothing.
    tables->LoadDeviceThreshold(7, "m",
                                R"({"other":[{"type":"lower","level":1,"value":1}],"temperature":[]})", "");
    // Compares pointers, not contents: the list handed out earlier must still be the one in the
    // table.
    EXPECT_EQ(tables->DeviceRules(7, "temperature"), temperature);
    EXPECT_TRUE(tables->DeviceRules(7, "other"));
}

TEST_F(ThresholdRuleSets, FilterLeavesAlarmStatesAndFullReloadResetsThem) {
    Make();
    engine->LoadDeviceThreshold(7, "m", R"({"t":[{"type":"upper","level":1,"value":40,"timeout":0}]})", "");
    EXPECT_EQ(engine->CheckThreshold(7, "m", "t", "", 50, 1), 1);
    const std::string state = "alertmap_7_t_upper_1_1";
    EXPECT_EQ(engine->StatePhase(7, state), kAlarmRaised);
    // The state key holds type and level but not the threshold, so the raised alarm is still found
    // under "upper_1" after the value moves from 40 to 45.
    engine->LoadDeviceThreshold(7, "m", R"({"t":[{"type":"upper","level":1,"value":45,"timeout":0}]})", "t");
    EXPECT_EQ(engine->StatePhase(7, state), kAlarmRaised);
    EXPECT_FLOAT_EQ((*engine->DeviceRules(7, "t"))[0].value, 45.0f);
    // The reset does not depend on the text being readable: without a filter, even "not json"
    // clears the device's states.
    engine->LoadDeviceThreshold(7, "m", "not json", "");
    EXPECT_EQ(engine->StatePhase(7, state), -1);
}

TEST_F(ThresholdRuleSets, MalformedSettingsAreLoggedNeverThrown) {
    Make();
    EXPECT_NO_THROW(EXPECT_EQ(engine->LoadDeviceThreshold(1, "m", R"([{"type":"upper"}])", ""), 1));
    // A failure stays with its key: "a" has an array as type and "c" an unreadable block, yet "b"
    // between them is loaded.
    EXPECT_NO_THROW(EXPECT_EQ(engine->LoadDeviceThreshold(1, "m", R"({"a":[{"type":["upper"]}],
        "b":[{"type":"upper","level":1,"value":5,"timeout":0}], "c":[{"block":"x"}]})",
                                                          ""),
                              1));
    EXPECT_EQ(engine->DeviceRules(1, "a"), nullptr);
    EXPECT_EQ(engine->DeviceRules(1, "c"), nullptr);
    ASSERT_TRUE(engine->DeviceRules(1, "b"));
    // Neither a cut-off object nor a bare number may disturb the list of "b", which the check
    // below still uses.
    EXPECT_NO_THROW(engine->LoadDeviceThreshold(1, "m", "{", ""));
    EXPECT_NO_THROW(engine->LoadDeviceThreshold(1, "m", "12", ""));
    // Nothing stayed locked.
    EXPECT_EQ(engine->CheckThreshold(1, "m", "b", "", 6, 1), 1);
    EXPECT_EQ(controller->Alerts().size(), 1u);
}

TEST_F(ThresholdRuleSets, ModelRowsAtConstructionLastIdWins) {
    // Rows 1 and 2 name the same model and variable, and the later list replaces the earlier one
    // instead of extending it. Rows 3 and 4 leave no entry, so a lookup gives null, not an empty
    // list.
    store->rows = {{1, "ups", "volt", R"([{"type":"upper","level":1,"value":10}])"},
                   {2, "ups", "volt", R"([{"type":"upper","level":1,"value":20}])"},
                   {3, "ups", "bad", "{"},
                   {4, "ups", "empty", "[]"}};
    MakeTables();
    ASSERT_TRUE(tables->ModelRules("ups", "volt"));
    EXPECT_FLOAT_EQ((*tables->ModelRules("ups", "volt"))[0].value, 20.0f);
    EXPECT_EQ(tables->ModelRules("ups", "bad"), nullptr);
    EXPECT_EQ(tables->ModelRules("ups", "empty"), nullptr);

    // The result is keyed by variable alone, so the model a row belongs to can no longer be told
    // from it.
    auto built = ThresholdRuleTables::BuildTypeRules(store->rows);
    ASSERT_EQ(built.size(), 1u);
    EXPECT_FLOAT_EQ(built["volt"][0].value, 20.0f);
}

TEST_F(ThresholdRuleSets, GlobalRowChangeAndRemoval) {
    store->rows = {{1, "ups", "volt", R"([{"type":"upper","level":1,"value":10}])"}};
    MakeTables();
    // An empty list counts as success yet changes nothing, so 10 stays. False is kept for text
    // that does not parse or a member that cannot be read.
    EXPECT_TRUE(tables->LoadGlobalDeviceTypeThreshold({1, "ups", "volt", "[]"}));
    EXPECT_FLOAT_EQ((*tables->ModelRules("ups", "volt"))[0].value, 10.0f);
    EXPECT_FALSE(tables->LoadGlobalDeviceTypeThreshold({1, "ups", "volt", "{oops"}));
    EXPECT_FALSE(tables->LoadGlobalDeviceTypeThreshold({1, "ups", "volt", R"([{"msg":[1]}])"}));
    EXPECT_TRUE(tables->LoadGlobalDeviceTypeThreshold({1, "ups", "volt", R"([{"type":"lower","value":3}])"}));
    EXPECT_EQ((*tables->ModelRules("ups", "volt"))[0].type, "lower");
    // A model the table does not know yet is added from the row itself; the store has no such row.
    EXPECT_TRUE(tables->LoadGlobalDeviceTypeThreshold({5, "new", "k", R"([{"type":"lower"}])"}));
    EXPECT_TRUE(tables->HoldsModel("new"));

    EXPECT_EQ(tables->RemoveGlobalDeviceTypeThreshold({1, "ups", "volt", ""}), 1);
    EXPECT_EQ(tables->ModelRules("ups", "volt"), nullptr);
    // The model's entry outlives its last variable.
    EXPECT_TRUE(tables->HoldsModel("ups"));
    // An unknown model also gives 1, so the result does not tell whether something was removed.
    EXPECT_EQ(tables->RemoveGlobalDeviceTypeThreshold({1, "none", "volt", ""}), 1);
}

TEST_F(ThresholdRuleSets, ModelRowsAreFetchedUntilTheModelHasSome) {
    MakeTables();
    // Counting from here keeps queries made during construction out of the sums.
    const int base = store->model_queries;
    EXPECT_FALSE(tables->LoadDeviceTypeThresholds("ups"));
    EXPECT_FALSE(tables->LoadDeviceTypeThresholds("ups"));
    // A miss is not remembered: two calls cost two queries, which is how rows added later are
    // found.
    EXPECT_EQ(store->model_queries - base, 2);

    store->rows = {{9, "ups", "volt", "not json"}};
    // One row is enough to mark the model as held even if its setting is unreadable. The next call
    // is answered without a query, so the count stops at 3.
    EXPECT_TRUE(tables->LoadDeviceTypeThresholds("ups"));  // held, with no keys
    EXPECT_TRUE(tables->LoadDeviceTypeThresholds("ups"));
    EXPECT_EQ(store->model_queries - base, 3);
    EXPECT_TRUE(tables->HoldsModel("ups"));

    // A device load fetches its model and "smart_device".
    store->rows.push_back({10, "smart_device", "k", R"([{"type":"upper"}])"});
    tables->LoadDeviceThreshold(3, "pdu", "{}", "");
    EXPECT_TRUE(tables->HoldsModel("smart_device"));
    EXPECT_FALSE(tables->HoldsModel("pdu"));
}

TEST_F(ThresholdRuleSets, SetDeviceThresholdReplacesOneRuleAtTheEnd) {
    MakeTables();
    tables->LoadDeviceThreshold(4, "m", R"({"k":[{"type":"upper","level":1,"value":40,"signal_id":"S1"},
                                               {"type":"lower","level":1,"value":5,"signal_id":"S1"}]})",
                                "");
    // The "lower" rule shares signal id and level with the one being set and must survive, so the
    // type is part of the match.
    tables->SetDeviceThreshold(4, "k", "upper", 1, "S1", "high", 41.0f);
    // Setting the rule again replaces the one just added; otherwise the list would grow to three.
    tables->SetDeviceThreshold(4, "k", "upper", 1, "S1", "high", 42.0f);
    RuleListPtr rules = tables->DeviceRules(4, "k");
    ASSERT_EQ(rules->size(), 2u);
    EXPECT_EQ((*rules)[0].type, "lower");
    EXPECT_EQ((*rules)[1].key, "upper_1");
    EXPECT_FLOAT_EQ((*rules)[1].value, 42.0f);
    // Differs from parsed settings, where a missing timeout means 30.
    EXPECT_EQ((*rules)[1].timeout, 0);
    EXPECT_EQ((*rules)[1].msg, "high");

    tables->SetDeviceThreshold(5, "new", "value", 2, "S2", "", 1.0f);
    ASSERT_TRUE(tables->DeviceRules(5, "new"));
    EXPECT_EQ(tables->DeviceRules(5, "new")->size(), 1u);
}

TEST_F(ThresholdRuleSets, PerSignalDelaysTruncateTowardZero) {
    Make();
    // Fractions are cut off: 2.9 waits 2 seconds, while 0.5 and -0.5 both become 0 and call at
    // once. -1.5 becomes -1, which is left to the first timer pass. NaN and 1e20 fit no int and
    // act like 0.
    struct Case {
        float seconds;
        int waits;  // -1: at once; a negative delay is due at the first timer pass
    } cases[] = {{2.9f, 2},  {1.9f, 1},           {0.5f, -1},  {-0.5f, -1}, {3.0f, 3},
                 {0.0f, -1}, {std::nanf(""), -1}, {1e20f, -1}, {-1.5f, 0}};
    int n = 0;
    for (const Case& c : cases) {
        // A fresh id per case keeps delays and alarm states of earlier cases apart, as all of them
        // use device 8.
        const std::string signal_id = "SIG" + std::to_string(n++);
        engine->SetAlarmIdBDelay(8, signal_id, c.seconds);
        engine->SetAlarmIdEDelay(8, signal_id, c.seconds);
        // The begin has to come first: the change to 0 ends the alarm that this call raised.
        EXPECT_EQ(SecondsUntilCall(signal_id, 1), c.waits) << "begin " << c.seconds;
        EXPECT_EQ(SecondsUntilCall(signal_id, 0), c.waits) << "end " << c.seconds;
    }
}

}  // namespace
