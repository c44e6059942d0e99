// The rules of the settings document, one table each.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "core/DeviceSettings.h"

namespace {

// Turns JSON text into a value for both inputs and expected results. Text that does not parse is
// reported with the text itself, but the test carries on with whatever v holds.
Json::Value ParseSettings(const std::string& text) {
    Json::Value v;
    EXPECT_TRUE(trq::ParseSettingText(text, v)) << text;
    return v;
}

TEST(AppSetting, ObjectMembersOrTheLeadingNumber) {
    const struct {
        const char* extra;
        const char* app;
    } cases[] = {
        {"12", R"({"addr":12})"},
        {"12abc", R"({"addr":12})"},
        {"0", "{}"},
        {"abc", "{}"},
        {"", "{}"},
        {"[3]", "{}"},
        {"\"7\"", "{}"},
        {" 42 ", R"({"addr":42})"},
        {R"({"addr":"5","x":[1]})", R"({"addr":"5","x":[1]})"},
        {"-3", R"({"addr":-3})"},
        {"2147483647", R"({"addr":2147483647})"},
        {"-2147483648", R"({"addr":-2147483648})"},
        // Past int no address: cut, these would be address 1 and -1.
        {"4294967297", "{}"},
        {"4294967295abc", "{}"},
        {"2147483648", "{}"},
        {"99999999999999999999", "{}"},
        {"-9223372036854775809", "{}"},
    };
    // Both sides are compared as parsed JSON, so spacing and member order in the tables do not
    // matter.
    for (const auto& c : cases) EXPECT_EQ(trq::AppSettingFrom(c.extra), ParseSettings(c.app)) << c.extra;
}

// Read in 64 bits on every target, so a caller's range check sees the value
// as written.
TEST(DecimalOf, KeepsSixtyFourBits) {
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    // Numbers and strings follow the same rule: a fraction is dropped (7.9 gives 7), text with no
    // leading number gives 0, and a value beyond 64 signed bits stops at the nearer limit instead
    // of wrapping, as 18446744073709551615 does at kMax.
    const struct {
        const char* json;
        std::int64_t value;
    } cases[] = {
        {"null", 0},
        {"12", 12},
        {"\"12abc\"", 12},
        {"\"abc\"", 0},
        {"-7", -7},
        {"4294967297", 4294967297},
        {"\"4294967297\"", 4294967297},
        {"-9223372036854775808", kMin},
        {"\"9223372036854775807\"", kMax},
        {"\"99999999999999999999\"", kMax},
        {"18446744073709551615", kMax},
        {"7.9", 7},
        {"4294967297.5", 4294967297},
        // Written with an exponent, whose leading "1" is not the value.
        {"1e20", kMax},
        {"-1e20", kMin},
        {"1e15", 1000000000000000},
    };
    for (const auto& c : cases) EXPECT_EQ(trq::DecimalOf(ParseSettings(c.json)), c.value) << c.json;
}

// The suffix is the index padded to three digits with a 0 after it: 7 gives 0070 and 999 gives
// 9990. The indexes 0 and 1000 both give 0010, the suffix of index 1.
TEST(SignalIndexRewrite, CopiesEveryKeyUnderTheIndexSuffix) {
    const struct {
        const char* index;
        const char* suffix;
    } cases[] = {{"7", "0070"},    {"12", "0120"}, {"\"12\"", "0120"},
                 {"1000", "0010"}, {"0", "0010"},  {"999", "9990"}};
    for (const auto& c : cases) {
        Json::Value th = ParseSettings(R"({"temp0010":1})");
        // The index is spliced in as raw JSON, so the quoted case arrives as a string and the
        // others as numbers.
        ASSERT_TRUE(
            trq::RewriteSignalIndex(ParseSettings(std::string(R"({"signal_index":)") + c.index + "}"), th));
        // Looking up a missing key yields null, which differs from 1, so a copy that was not made
        // fails here.
        EXPECT_EQ(th[std::string("temp") + c.suffix], 1) << c.index;
    }
}

TEST(SignalIndexRewrite, ShortKeysAndExistingKeysAreSafe) {
    Json::Value th = ParseSettings(R"({"ab":1,"temp0010":2,"temp0070":3,"xyz0010":4})");
    ASSERT_TRUE(trq::RewriteSignalIndex(ParseSettings(R"({"signal_index":7})"), th));
    // A key shorter than the four-character suffix has no stem left, so "ab" is copied to plain
    // "0070". The existing "temp0070" keeps its 3 and is not overwritten with the 2 of "temp0010".
    EXPECT_EQ(th, ParseSettings(R"({"ab":1,"0070":1,"temp0010":2,"temp0070":3,"xyz0010":4,"xyz0070":4})"));

    // Settings that are not an object are refused, as is an index that is null or absent; after
    // those two refusals the object must be unchanged.
    Json::Value untouched = ParseSettings("[1]");
    EXPECT_FALSE(trq::RewriteSignalIndex(ParseSettings(R"({"signal_index":7})"), untouched));
    Json::Value object = ParseSettings(R"({"k0010":1})");
    EXPECT_FALSE(trq::RewriteSignalIndex(ParseSettings(R"({"signal_index":null})"), object));
    EXPECT_FALSE(trq::RewriteSignalIndex(ParseSettings("{}"), object));
    EXPECT_EQ(object, ParseSettings(R"({"k0010":1})"));
}

}  // namespace
