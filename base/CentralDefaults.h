// Built-in defaults of the central-server link's two secrets. Both are
// settings (options) with these defaults; neither is ever printed. Kept in
// the ground so the option table and the link can both name them.
#pragma once

namespace trq {

// Pass phrase of the unit's "device.key" (four digits, nine lower-case letters).
inline constexpr const char* kDefaultKeyPass = "2604trqdevkey";
// Check constant shared with the broker (its first 5 bytes are used).
inline constexpr const char* kDefaultBrokerKey = "tRq58";

}  // namespace trq
