// Scaling of an AI reading onto the sampler's 0..10000 range.
#pragma once

#include <cstdint>

namespace trq {

// (value + offset) x 10000 / span, truncated toward zero and saturated to
// 0..65535: a reading inside the range gives 0..10000, one above it never
// wraps round to a small plausible number, one below it (or not a number)
// gives 0. span must be positive.
uint16_t ScaleAiValue(double value, double offset, double span);

}  // namespace trq
