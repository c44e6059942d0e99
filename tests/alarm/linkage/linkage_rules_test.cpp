// Reading linkage rows: value references, rule and action texts, the
// comparisons, and the number texts substituted into scripts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "alarm/calc/Calculator.h"
#include "alarm/linkage/LinkageRules.h"
#include "tests/alarm/linkage/ReferencePattern.h"

namespace {

using namespace trq::linkage;

TEST(LinkageReferences, TokensIdsAndKeysInScriptOrder) {
    const auto refs = FindReferences("[12,temp] * 2 + [0x0C,a b] - [abc,k] + [12,temp] + [014,x]");
    ASSERT_EQ(refs.size(), 5u);
    EXPECT_EQ(refs[0].token, "[12,temp]");
    EXPECT_EQ(refs[0].data_id, 12u);
    EXPECT_EQ(refs[0].key, "temp");
    EXPECT_EQ(refs[1].data_id, 12u);        // hexadecimal
    EXPECT_EQ(refs[1].key, "a b");          // spaces kept
    EXPECT_EQ(refs[2].data_id, 0u);         // no digits
    EXPECT_EQ(refs[3].token, "[12,temp]");  // written twice: two entries
    EXPECT_EQ(refs[4].data_id, 12u);        // leading 0: octal
    // Each side of the comma needs at least one character, so "[]" and "[,]" give no entry at all,
    // unlike "[abc,k]" above, which gives one with id 0.
    EXPECT_TRUE(FindReferences("x * 2 + [] + [,]").empty());
}

// A data_id outside 32 bits names no device, as one without digits does:
// cut, 4294967297 would name device 1. A sign negates modulo 2^32, as
// strtoul does on the box.
TEST(LinkageReferences, DataIdsPast32BitsGiveNoDevice) {
    // The numbers sit at the edges of 32 and 64 bits. 4294967297, 0x100000001 and 040000000001 are
    // all 2^32 + 1, and 18446744073709551617 is 2^64 + 1, which would wrap to 1 even in a 64-bit
    // parse. Size is judged before sign: -18446744073709551615 would negate to 1 in 64 bits, yet
    // gives 0, while -4294967295 fits and becomes 2^32 - 4294967295 = 1. A leading blank is
    // skipped and parsing stops at the first non-digit, so "+7x" gives 7.
    const struct {
        const char* id;
        std::uint32_t expected;
    } cases[] = {
        {"4294967297", 0u},
        {"0x100000001", 0u},
        {"040000000001", 0u},
        {"18446744073709551617", 0u},
        {"18446744073709551615", 0u},
        {"-4294967297", 0u},
        {"-18446744073709551615", 0u},
        {"4294967295", 4294967295u},
        {"0xFFFFFFFF", 4294967295u},
        {"-1", 4294967295u},
        {" -4294967295", 1u},
        {"+7x", 7u},
    };
    for (const auto& c : cases) {
        const auto refs = FindReferences(std::string("[") + c.id + ",k]");
        // An id that names no device still gives an entry, with data_id 0; the reference is not
        // dropped.
        ASSERT_EQ(refs.size(), 1u) << c.id;
        EXPECT_EQ(refs[0].data_id, c.expected) << c.id;
    }
}

// Takes the regular expression as the reference answer: wherever PatternMatches gets through a
// script, ScanMatches must return the same list in the same order.
TEST(LinkageReferences, ScanFindsWhatThePatternFinds) {
    std::vector<std::string> scripts = {
        "",
        "[",
        "[]",
        "[,]",
        "[,,]",
        "[a,]",
        "[a,]]",
        "[a,]b]",
        "[[,],]]",
        "[[1,2]",
        "[1,[2,3]]",
        "[1,2]]",
        "[1,,2]",
        "[,1,2]",
        ",[1,2],",
        "[a\n,b]",
        "[a,\nb]",
        std::string("[a\0,b]", 6),
        "[1,2][3,4]",
        "[1,2[3,4]",
        "][1,2]",
        "[1,2] + [",
        "[12,temp] * 2 + [0x0C,a b] - [abc,k]",
        "x * 2",
    };
    // Random short scripts over the characters that matter, the same each run.
    const std::string alphabet = "[],a";
    std::mt19937 random(12);
    for (int i = 0; i < 20000; ++i) {
        std::string script(random() % 12, ' ');
        for (char& c : script) c = alphabet[random() % alphabet.size()];
        scripts.push_back(script);
    }
    int compared = 0;
    std::vector<std::string> expected;
    for (const std::string& script : scripts) {
        if (!trq::test::PatternMatches(script, expected)) continue;
        ++compared;
        bool ok = false;
        ASSERT_EQ(trq::test::ScanMatches(script, ok), expected) << "script: " << script;
        ASSERT_TRUE(ok) << "script: " << script;
    }
    // Scripts the regular expression gave up on were skipped, having nothing to compare with. Of
    // the 20024 scripts, 24 listed and 20000 random, at most 1023 may be lost that way.
    EXPECT_GT(compared, 19000);
}

TEST(LinkageReferences, ScriptsThePatternGivesUpOnAreScannedInOnePass) {
    std::string heavy;
    for (int i = 0; i < 72; ++i) heavy += "[,";
    std::vector<std::string> tokens;
    ASSERT_FALSE(trq::test::PatternMatches(heavy, tokens));  // the regex gives up here
    EXPECT_TRUE(FindReferences(heavy).empty());
    // The first "[" opens the token. The comma at index 1 would leave the id empty, so the id is
    // ",[" and the comma at index 3 divides; the key is everything from index 4 up to the only
    // "]".
    const auto closed = FindReferences(heavy + "]");
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].token, heavy + "]");
    EXPECT_EQ(closed[0].key, heavy.substr(4));
    std::string many;
    // Each repeat has one "]" and so ends exactly one reference, while the last "[," stays open
    // and gives none.
    for (int i = 0; i < 100000; ++i) many += "[7,k]+[,";
    EXPECT_EQ(FindReferences(many).size(), 100000u);
}

// Evaluates a number text the way a substituted script is evaluated.
float ReadBack(const std::string& text) {
    trq::CalcVariableList names;
    trq::CalcError error{};
    trq::CalcTree* tree = trq::Calculator::Compile(text.data(), text.size(), names, nullptr, &error);
    EXPECT_NE(tree, nullptr) << "does not compile: " << text;
    const float v = trq::Calculator::Evaluate(tree);
    trq::Calculator::Free(tree, &names);
    return v;
}

// Literals are rounded to float before any text is made, so 16777217.f, which is 2^24 + 1, enters
// as 16777216 and must come back as that.
TEST(LinkageSubstitution, EveryFiniteValueReadsBackExactly) {
    const float values[] = {21.5f,
                            0.1f,
                            -3.25f,
                            0.0f,
                            -0.0f,
                            1e9f,
                            1.23456794e9f,
                            1e-5f,
                            -2.5e-7f,
                            123456789.f,
                            16777217.f,
                            3.4e38f,
                            1e-30f,
                            std::numeric_limits<float>::max(),
                            std::numeric_limits<float>::denorm_min(),
                            -std::numeric_limits<float>::min()};
    for (float v : values) {
        const std::string text = SubstituteText(v);
        EXPECT_EQ(text.find_first_of("eE"), std::string::npos) << text;
        const float back = ReadBack(text);
        // Comparing the bytes catches a result one step off. The second half lets -0.0f come back
        // as 0.0f, whose sign bit differs.
        EXPECT_EQ(std::memcmp(&back, &v, sizeof v) == 0 || (v == 0.0f && back == 0.0f), true)
            << v << " wrote " << text << " read " << back;
    }
}

// Nine significant digits tell any float from its neighbours: 0.1f is really about 0.10000000149,
// which gives 0.100000001. Trailing zeros are left off, as in 21.5 and -3.
TEST(LinkageSubstitution, ValuesWithoutExponentKeepThePrintfForm) {
    EXPECT_EQ(SubstituteText(21.5f), "21.5");
    EXPECT_EQ(SubstituteText(0.1f), "0.100000001");
    EXPECT_EQ(SubstituteText(-3.0f), "-3");
    EXPECT_EQ(SubstituteText(1.23456794e9f), "1234567936");  // the float's exact value
    // Nine digits would give 9.99999975e-06 here, with an exponent; the text is instead a shorter
    // decimal that rounds to the same float.
    EXPECT_EQ(SubstituteText(1e-5f), "0.00001");
}

// The "=" operator allows a small difference: 0.0078125 passes and 0.015625 does not, both exact
// in binary, so rounding plays no part. "==", "!=" and an empty operator do not hold even where
// the numbers would satisfy them. A NaN on the right makes the comparison false, for "=" and "<="
// too.
TEST(LinkageConditions, Table) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* op;
        float r, c;
        bool holds;
    } cases[] = {
        {">", 31, 30, true},           {">", 30, 30, false},
        {"<", 29, 30, true},           {"<", 30, 30, false},
        {">=", 30, 30, true},          {">=", 29, 30, false},
        {"<=", 30, 30, true},          {"<=", 31, 30, false},
        {"=", 0.5f, 0.5f, true},       {"=", 0.5f, 0.25f, false},
        {"=", 1.0f, 1.0078125f, true}, {"=", 1.0f, 1.015625f, false},
        {"==", 1, 1, false},           {"", 1, 1, false},
        {"!=", 1, 2, false},           {">", 31, nan, false},
        {"=", 1, nan, false},          {"<=", 1, nan, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ConditionHolds(c.op, c.r, c.c), c.holds) << c.op << " " << c.r << " " << c.c;
}

// Members go through text whichever JSON type they have: the number 7 becomes the string "7", the
// string "30.5" the float 30.5, and 30.0 the integer 30. Text without a number, such as "x", gives
// 0, as does null.
TEST(LinkageRuleTexts, MembersConvertAsText) {
    std::vector<DcAlertRule> rules;
    std::string error;
    const char* text = R"([
        // comments are allowed
        {"level": 2, "signal_name": "温度高", "signal_id": 7, "value": "30.5", "op": ">", "msg": "hot",
         "time": 30.0, "restore_time": "60"},
        null,
        {"level": "x", "time": null, "value": true}
    ])";
    ASSERT_EQ(ReadAlertRules(text, rules, error), ReadResult::kRead);
    // The null element counts as a rule with default members, so positions in the list match those
    // in the text.
    ASSERT_EQ(rules.size(), 3u);
    EXPECT_EQ(rules[0].level, 2);
    EXPECT_EQ(rules[0].signal_name, "温度高");
    EXPECT_EQ(rules[0].signal_id, "7");
    EXPECT_FLOAT_EQ(rules[0].value, 30.5f);
    EXPECT_EQ(rules[0].op, ">");
    EXPECT_EQ(rules[0].msg, "hot");
    EXPECT_EQ(rules[0].time, 30);
    EXPECT_EQ(rules[0].restore_time, 60);
    EXPECT_FALSE(rules[0].raised);
    EXPECT_EQ(rules[1].level, 0);
    EXPECT_TRUE(rules[1].op.empty());
    EXPECT_EQ(rules[2].level, 0);
    EXPECT_EQ(rules[2].time, 0);
    EXPECT_EQ(rules[2].value, 0.0f);  // "true" has no digits

    std::vector<DcAction> actions;
    ASSERT_EQ(ReadActions(R"([{"name":"fan","operator":">","comparevalue":30,"deviceid":"12","cmdid":"do1",
                               "cmdparam":1}])",
                          actions, error),
              ReadResult::kRead);
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].operator_, ">");
    EXPECT_EQ(actions[0].comparevalue, 30.0f);
    EXPECT_EQ(actions[0].deviceid, 12);
    EXPECT_EQ(actions[0].cmdid, "do1");
    EXPECT_EQ(actions[0].cmdparam, "1");
}

TEST(LinkageRuleTexts, NotAnArrayGivesNoListAndUnreadableElementsBreakTheList) {
    std::vector<DcAlertRule> rules;
    std::string error;
    for (const char* text : {"", "{}", "not json", "3", "\"[]\""}) {
        EXPECT_EQ(ReadAlertRules(text, rules, error), ReadResult::kNotArray) << text;
    }
    EXPECT_EQ(ReadAlertRules("[]", rules, error), ReadResult::kRead);
    // A nested object or array as a member value, or an element that is a bare number or string,
    // breaks the list; a null element, as in the test above, does not.
    for (const char* text :
         {R"([{"level":2}, 5])", R"([{"msg":{"a":1}}])", R"([{"level":[2]}])", R"(["x"])"}) {
        EXPECT_EQ(ReadAlertRules(text, rules, error), ReadResult::kBroken) << text;
        // One unreadable element discards the whole list: in the first text the good rule before
        // the 5 is not kept either.
        EXPECT_TRUE(rules.empty());
        EXPECT_FALSE(error.empty());
    }
    std::vector<DcAction> actions;
    EXPECT_EQ(ReadActions(R"([{"cmdparam":[1]}])", actions, error), ReadResult::kBroken);
}

}  // namespace
