// Reading an integer setting that may be written as a number or as text.
#pragma once

#include <json/value.h>

namespace vdevice {

// Sets out from obj[key] when obj is an object and the member is a number or
// a text with a leading decimal number; returns whether it did.
bool ReadIntSetting(const Json::Value& obj, const char* key, long& out);

}  // namespace vdevice
