// The port lists of the options (sp_debug, sp_sync, sp_monitor...): serial
// port indexes or keys, as the parts that are handed one ask of it.
#pragma once

#include <vector>

namespace trq {

// True when a port index is in the list.
bool Listed(const std::vector<int>& list, int index);

}  // namespace trq
