// Test plug-in: a legacy serial library whose "Query" reports points the way
// such libraries do, with each value a float at byte 1 of its value bytes
// (so unaligned). The device address chooses the round:
//   1: points 3 (21.5) and -2 (-1.25), round not complete (0);
//   2: no points, round complete (1);
//   other: no points, not complete (0).
#include <cstring>

#include "core/PluginApi.h"
#include "drivers/QueryRecord.h"

namespace {

void Report(QueryValueCallback callback, void* context, int point, float value) {
    unsigned char bytes[8] = {0xEE};
    std::memcpy(bytes + 1, &value, sizeof value);
    QueryPointRecord record{};
    record.value = bytes;
    callback(point, &record, context);
}

}  // namespace

extern "C" int Query(void*, unsigned char address, QueryValueCallback callback, void* context) {
    if (address == 1) {
        Report(callback, context, 3, 21.5f);
        Report(callback, context, -2, -1.25f);
        return 0;
    }
    return address == 2 ? 1 : 0;
}
