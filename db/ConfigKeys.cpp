/*
 * Turns configuration text into option numbers; an empty text gives back the current value that
 * was passed in.
 */
#include "db/ConfigKeys.h"

#include "base/LeadingInt.h"

namespace trq {

int BModeFromConfig(const std::string& value, int current) {
    if (value == "dalvent") return 2;
    if (value == "ostrel") return 1;
    return current;
}

int DeviceIdFromConfig(const std::string& value, int current) {
    if (value.empty()) return current;
    return LeadingInt(value);
}

}  // namespace trq
