// Small types of the device library that cross the plug-in boundary.
#pragma once

#include <string>

// Parity of one serial write. The underlying type is fixed so that any int
// can be carried: values other than 0 to 4 are written without parity.
enum EnumParity : int {
    ParityNone = 0,
    ParityEven = 1,
    ParityOdd = 2,
    ParityMark = 3,
    ParitySpace = 4,
};

// One threshold input; devices hand them over in batches
// (TRQController::DoBatchCheckThreshold). Field order is part of the contract.
struct rule_value {
    bool isCheckBool = false;  // a two-state rule
    std::string key;
    std::string label;
    float value = 0.0f;
    int level = 0;
    std::string signal_id;
    std::string signal_name;
    int signal_index = 0;
};
