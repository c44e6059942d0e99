// A board HAL's environment for a test: the test program's one GPIO writer
// (which only keeps writers from interleaving on a file), at BoardHalEnv's
// board revision or the one given.
#pragma once

#include "hal/FsuBaseHAL.h"
#include "hal/SPGpio.h"

namespace trq::test {

inline BoardHalEnv TestHalEnv() {
    static SPGpio gpio;
    BoardHalEnv env;
    env.gpio = &gpio;
    return env;
}

inline BoardHalEnv TestHalEnv(int board_version) {
    BoardHalEnv env = TestHalEnv();
    env.board_version = board_version;
    return env;
}

}  // namespace trq::test
