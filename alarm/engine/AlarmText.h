// The texts the alarm engine builds for its state keys and alarms.
#pragma once

#include <cstdint>
#include <string>

namespace trq::alarm {

// "alertmap_" + data_id + "_" + key + "_" + rule key + "_" + signal index,
// written into out (reused to spare allocations).
void StateKey(std::uint32_t data_id, const std::string& key, const std::string& rule_key, int signal_index,
              std::string& out);
// The signal id itself when it has 12 characters or b_mode is 3, else the
// id followed by the index modulo 1000 in three digits.
std::string SignalIdText(const std::string& signal_id, int signal_index, int b_mode);
// label + msg, then the threshold and value with two decimals unless the
// model is "water" or "smoke".
std::string AlarmSubject(const std::string& model, const std::string& label, const std::string& msg,
                         float threshold, float value);
// The value as "%.9g" prints it; it becomes the alarm's signal name.
std::string ValueNameText(float value);
// The block test of one block entry against one text.
bool BlockEntryMatches(const std::string& entry, const std::string& text);

}  // namespace trq::alarm
