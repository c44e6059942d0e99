#pragma once

#include <chrono>
#include <string>

#include "base/Clock.h"

namespace trq {

// A key that the memcached text protocol carries as one token: 1 to 250
// bytes, no space and no control character.
bool IsValidCacheKey(const std::string& key);

// key with its control characters written as \xNN, for log lines.
std::string PrintableKey(const std::string& key);

// The companion of a key and its value: decimal Unix seconds, no newline.
inline std::string TimeKey(const std::string& key) { return key + ":time"; }
inline std::string TimeValue() {
    return std::to_string(
        static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(WallNow().time_since_epoch()).count()));
}

}  // namespace trq
