// A board HAL's environment for a test, at BoardHalEnv's board revision or
// the one given: at the root "/" with the test program's one GPIO writer
// (which only keeps writers from interleaving on a file), for a HAL that
// opens no board files; or on a fake tree, with its root and its writer.
#pragma once

#include "hal/FsuBaseHAL.h"
#include "hal/SPGpio.h"
#include "tests/hal/FakeBoard.h"

namespace trq::test {

inline BoardHalEnv TestHalEnv(int board_version = 1) {
    static SPGpio gpio{BoardRoot()};
    BoardHalEnv env;
    env.gpio = &gpio;
    env.board_version = board_version;
    return env;
}

inline BoardHalEnv TestHalEnv(FakeBoardTree& tree, int board_version = 1) {
    BoardHalEnv env;
    env.gpio = &tree.gpio();
    env.board_version = board_version;
    env.root = tree.board_root();
    return env;
}

}  // namespace trq::test
