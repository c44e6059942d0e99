// The settings document a device builder hands to a device's Init: pure
// helpers, so each rule is tested on its own.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <limits>
#include <string>

namespace trq {

// Parses text as JSON (strict enough that a bare word fails); false when it
// does not parse.
bool ParseSettingText(const std::string& text, Json::Value& out);

// "appSetting" from a row's extra_para: its members when it is a JSON
// object, else "addr" from its leading decimal number when that is not 0.
Json::Value AppSettingFrom(const std::string& extra_para);

// A value read as text and then as a decimal number, in 64 bits on every
// target (strtoll: past that range it stops at the nearer limit; a JSON
// number with a fraction or an exponent gives its whole part); 0 when null.
// Callers range-check it before they narrow it.
std::int64_t DecimalOf(const Json::Value& v);

// Whether n is an int's value.
inline bool FitsInt(std::int64_t n) {
    return n >= std::numeric_limits<int>::min() && n <= std::numeric_limits<int>::max();
}

// The signal-index rewrite: every key of threshold gets a copy under the key
// with its last 4 characters replaced by the 3-digit index and "0" (an
// index outside 1 to 999 counts as 1); existing keys are never overwritten.
// A key shorter than 4 characters is replaced whole. Returns false when it
// does not apply (no "signal_index" or threshold not an object).
bool RewriteSignalIndex(const Json::Value& app_setting, Json::Value& threshold);

// Compact JSON text, as printed in log lines.
std::string CompactJson(const Json::Value& v);

}  // namespace trq
