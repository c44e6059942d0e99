#include "hal/AiScale.h"

#include <cmath>

namespace trq {

uint16_t ScaleAiValue(double value, double offset, double span) {
    double scaled = (value + offset) * 10000.0 / span;
    if (!(scaled > 0)) return 0;  // negative, zero or not a number
    if (scaled >= 65535.0) return 65535;
    return static_cast<uint16_t>(scaled);
}

}  // namespace trq
