// Start-up's board step: the HAL for the board model (option fsu_model),
// auto-detection for "ostrel_su", the board file for every other model.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>

#include "hal/BoardRoot.h"
#include "hal/I2cBus.h"
#include "hal/SPGpio.h"

class FsuBaseHAL;

namespace trq {

enum class BoardHalKind { kBaseAutoDetect, kBase, kHUXRX4400, kPavro, kBaseByName };

// Which HAL a model gets. kBaseByName: a model known by name that has no HAL
// class of its own; it gets the base HAL carrying the model's name.
BoardHalKind BoardHalKindOf(const std::string& model);

// The board file of a model, read from the working directory ("" for
// "ostrel_su", which reads none).
std::string BoardFileName(const std::string& model);

// The board step's outcome: the board's one GPIO writer and one I2C bus,
// and the HAL that uses them, made before the board file is read, so all
// present whatever the status; status 0, or 1 when the board file is missing
// ("FSU Config file not found!", then a line with its full path, its option
// and the reason) or not valid JSON ("Parse FSU Config Failed!"), and the
// caller ends start-up with it. The HAL holds the other
// two: they are declared first so they go last.
struct BoardSetup {
    std::unique_ptr<SPGpio> gpio;
    std::unique_ptr<I2cBus> i2c;
    std::unique_ptr<FsuBaseHAL> hal;
    int status = 0;
};

// Creates the GPIO writer, the bus and the HAL of `model` (option fsu_model)
// for board revision `board_version`, each handed `board_root` (option
// board_root), then auto-detects or loads the board file, printing the
// step's messages on out. Start-up keeps all three for the life of the
// process and hands the HAL to the parts that use the board.
BoardSetup SetupBoardHAL(std::ostream& out, const BoardRoot& board_root, const std::string& model,
                         int board_version);

}  // namespace trq
