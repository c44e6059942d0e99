// Test plug-in: a legacy serial library that exports only "Query".
#include "core/PluginApi.h"

extern "C" int Query(void*, unsigned char address, QueryValueCallback callback, void* context) {
    unsigned char record[24] = {};
    if (callback) callback(address, record, context);
    return 1;
}
