/*
 * Turns one JSON member into a checked integer: the first overload sorts the value by kind into 64
 * bits, the second adds the range test and narrows. On failure out keeps what it held, so callers
 * can preload a default.
 */
#include "vdevice/JsonInt.h"

#include <cerrno>
#include <cstdlib>
#include <string>

namespace vdevice {

bool ReadIntSetting(const Json::Value& obj, const char* key, std::int64_t& out) {
    if (!obj.isObject()) return false;
    const Json::Value& v = obj[key];
    if (v.isBool()) return false;
    // Comes before the isDouble test, which also accepts integers and would round large ones.
    if (v.isIntegral()) {
        if (v.isInt64()) {
            out = v.asInt64();
            return true;
        }
        return false;  // larger than any setting we read
    }
    if (v.isDouble()) {
        // -2^63 is exact in a double; 2^63 is the first value past the range.
        const double d = v.asDouble();
        // Negated so that NaN, which fails both comparisons, is refused too; 2.9 passes and
        // becomes 2.
        if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return false;
        out = static_cast<std::int64_t>(d);
        return true;
    }
    if (v.isString()) {
        const std::string s = v.asString();
        const char* begin = s.c_str();
        char* end = nullptr;
        errno = 0;
        const long long n = std::strtoll(begin, &end, 10);  // 64 bits on every target
        // Text after the number is ignored: "12abc" gives 12, while "abc" leaves end at begin and
        // fails.
        if (end == begin || errno == ERANGE) return false;
        out = n;
        return true;
    }
    return false;
}

bool ReadIntSetting(const Json::Value& obj, const char* key, std::int64_t low, std::int64_t high, int& out) {
    std::int64_t n = 0;
    if (!ReadIntSetting(obj, key, n) || n < low || n > high) return false;
    out = static_cast<int>(n);
    return true;
}

}  // namespace vdevice
