/*
 * Searches linearly, so the list needs no order; an empty one holds nothing.
 */
#include "base/PortList.h"

#include <algorithm>

namespace trq {

bool Listed(const std::vector<int>& list, int index) {
    return std::find(list.begin(), list.end(), index) != list.end();
}

}  // namespace trq
