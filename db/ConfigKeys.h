// Start-up overrides of two options from the configuration table.
#pragma once

#include <string>

namespace trq {

// The "b_mode" key: "dalvent" gives 2, "ostrel" gives 1; any other value, the
// empty one included, keeps current.
int BModeFromConfig(const std::string& value, int current);

// The "device_no" key: a non-empty value gives its leading decimal number (as
// strtol reads it with base 10; 0 when there is none or it lies outside int);
// empty keeps current.
int DeviceIdFromConfig(const std::string& value, int current);

}  // namespace trq
