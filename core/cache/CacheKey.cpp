/*
 * Byte-wise checks and escaping of cache keys. Bytes above 0x7f pass both functions unchanged, so
 * a UTF-8 key is accepted and printed as it stands.
 */
#include "core/cache/CacheKey.h"

#include <cstdio>

namespace trq {

bool IsValidCacheKey(const std::string& key) {
    if (key.empty() || key.size() > 250) return false;
    for (unsigned char c : key) {
        if (c <= 0x20 || c == 0x7f) return false;
    }
    return true;
}

std::string PrintableKey(const std::string& key) {
    std::string out;
    for (unsigned char c : key) {
        if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace trq
