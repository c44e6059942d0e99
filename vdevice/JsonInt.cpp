#include "vdevice/JsonInt.h"

#include <cerrno>
#include <cstdlib>

namespace vdevice {

bool ReadIntSetting(const Json::Value& obj, const char* key, long& out) {
    if (!obj.isObject()) return false;
    const Json::Value& v = obj[key];
    if (v.isBool()) return false;
    if (v.isIntegral()) {
        if (v.isInt64()) {
            out = static_cast<long>(v.asInt64());
            return true;
        }
        return false;  // larger than any setting we read
    }
    if (v.isDouble()) {
        const double d = v.asDouble();
        if (d < -2147483648.0 || d > 2147483647.0) return false;
        out = static_cast<long>(d);
        return true;
    }
    if (v.isString()) {
        const std::string s = v.asString();
        const char* begin = s.c_str();
        char* end = nullptr;
        errno = 0;
        const long n = std::strtol(begin, &end, 10);
        if (end == begin || errno == ERANGE) return false;
        out = n;
        return true;
    }
    return false;
}

}  // namespace vdevice
