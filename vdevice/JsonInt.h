// Reading an integer setting that may be written as a number or as text.
#pragma once

#include <json/value.h>

#include <cstdint>

namespace vdevice {

// Sets out from obj[key] when obj is an object and the member is a number or
// a text with a leading decimal number, and the value fits 64 bits (a
// fraction is cut toward zero); returns whether it did. Settings come from
// outside: callers range-check the 64-bit value before they narrow it, since
// long is 32 bits on some of our targets.
bool ReadIntSetting(const Json::Value& obj, const char* key, std::int64_t& out);

// The same, for a value that must lie in [low, high] (a range inside int's):
// out is set only then.
bool ReadIntSetting(const Json::Value& obj, const char* key, std::int64_t low, std::int64_t high, int& out);

}  // namespace vdevice
