/*
 * Builds the alarm engine's state keys, signal ids, subjects and signal names, and matches block
 * entries. The functions keep no state and don't call one another; StateKey alone writes into a
 * caller's string.
 */
#include "alarm/engine/AlarmText.h"

#include <charconv>
#include <cstdio>

namespace trq::alarm {

void StateKey(std::uint32_t data_id, const std::string& key, const std::string& rule_key, int signal_index,
              std::string& out) {
    char id[16];
    char index[16];
    // to_chars writes no terminator, so the appends below take their lengths from the returned
    // ends. Sixteen characters hold the longest data_id (10) and index (11 with its sign).
    const char* id_end = std::to_chars(id, id + sizeof id, data_id).ptr;
    const char* index_end = std::to_chars(index, index + sizeof index, signal_index).ptr;
    out.clear();
    out.append("alertmap_", 9)
        .append(id, static_cast<std::size_t>(id_end - id))
        .append(1, '_')
        .append(key)
        .append(1, '_');
    out.append(rule_key).append(1, '_').append(index, static_cast<std::size_t>(index_end - index));
}

std::string SignalIdText(const std::string& signal_id, int signal_index, int b_mode) {
    if (signal_id.size() == 12 || b_mode == 3) return signal_id;
    char suffix[16];
    // Index 7 gives "007", and so does 1007: indexes 1000 apart share one id.
    std::snprintf(suffix, sizeof suffix, "%03d", signal_index % 1000);
    return signal_id + suffix;
}

std::string AlarmSubject(const std::string& model, const std::string& label, const std::string& msg,
                         float threshold, float value) {
    std::string subject = label + msg;
    if (model != "water" && model != "smoke") {
        char numbers[128];
        std::snprintf(numbers, sizeof numbers, " 阈值:%.2f 当前值:%.2f", static_cast<double>(threshold),
                      static_cast<double>(value));
        subject += numbers;
    }
    return subject;
}

std::string ValueNameText(float value) {
    char text[64];
    // Nine significant digits keep different floats apart; 0.1f becomes "0.100000001".
    std::snprintf(text, sizeof text, "%.*g", 9, static_cast<double>(value));
    return text;
}

bool BlockEntryMatches(const std::string& entry, const std::string& text) {
    if (entry == "*" || entry == text) return true;
    // A ten-character entry also matches its last eight characters: "0112345678" blocks
    // "12345678".
    return entry.size() == 10 && text.size() == 8 && entry.compare(2, 8, text) == 0;
}

}  // namespace trq::alarm
