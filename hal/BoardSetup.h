// Start-up's board step: the HAL for the board model (option fsu_model),
// auto-detection for "ostrel_su", the board file for every other model.
#pragma once

#include <iosfwd>
#include <string>

class FsuBaseHAL;

namespace trq {

enum class BoardHalKind { kBaseAutoDetect, kBase, kHUXRX4400, kPavro, kBaseByName };

// Which HAL a model gets. kBaseByName: a model known by name that has no HAL
// class of its own; it gets the base HAL carrying the model's name.
BoardHalKind BoardHalKindOf(const std::string& model);

// The board file of a model, read from the working directory ("" for
// "ostrel_su", which reads none).
std::string BoardFileName(const std::string& model);

// Creates the model's HAL and publishes it in gBoardHAL, then auto-detects
// or loads the board file, printing the step's messages on out. 0, or 1 when
// the board file is missing ("FSU Config file not found!") or not valid JSON
// ("Parse FSU Config Failed!"); the caller ends start-up with that status.
// Called once by start-up on the main thread; tests may call it again (the
// HAL it replaces is deleted).
int SetupBoardHAL(std::ostream& out);

}  // namespace trq
