// The pieces of one linkage row: its value references, alarm rules and
// actions, how they are read from the row's texts, and the comparisons and
// number texts a check uses.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One value reference "[data_id,key]" of a script.
struct DcVariable {
    std::string token;  // the whole reference as written, brackets included
    std::uint32_t data_id = 0;
    std::string key;
};

// One alarm rule of a row (an element of dc_config). Level 0 stands for the
// normal state and never raises an alarm.
struct DcAlertRule {
    int level = 0;
    std::string signal_name;
    std::string signal_id;
    float value = 0.0f;
    std::string op;
    std::string msg;
    int time = 0;            // begin delay, seconds
    int restore_time = 0;    // end delay, seconds
    bool raised = false;     // stored, or found open in the database
    bool restoring = false;  // the end delay is running
};

// One action of a row (an element of ac_config).
struct DcAction {
    std::string name;
    std::string operator_;  // the comparison ("operator" in the row's JSON)
    float comparevalue = 0.0f;
    int deviceid = 0;      // data_id of the device that receives the command
    std::string cmdid;     // signal id of the command
    std::string cmdparam;  // value to set, may be empty
    bool fired = false;    // sent, and the condition not seen false since
};

namespace trq::linkage {

// Every "[group,group]" of the script in order (each search starts where the
// previous match ended); the data_id group is read as strtoul base 0 does
// into 32 bits, and a number outside 32 bits gives 0, as no digits do.
std::vector<DcVariable> FindReferences(const std::string& script);

// Outcome of reading a row's JSON text into rules or actions.
enum class ReadResult {
    kRead,      // the text is an array; every element was read
    kNotArray,  // the text does not parse or its root is not an array: no list
    kBroken,    // an element cannot be read (not an object or null, or a member
                // holding an array or object); `error` says which
};

ReadResult ReadAlertRules(const std::string& text, std::vector<DcAlertRule>& rules, std::string& error);
ReadResult ReadActions(const std::string& text, std::vector<DcAction>& actions, std::string& error);

// Whether the comparison `op` of r with c holds: ">", "<", ">=", "<=", or
// "=" (|r - c| below 0.01); any other text never holds, nor does a NaN.
bool ConditionHolds(const std::string& op, float r, float c);

// A finite value as a number text the calculator reads back to the same
// float: printf "%.9g" unless that needs an exponent, then plain decimal
// digits. A negative value keeps its leading "-" (unary minus binds tightest).
std::string SubstituteText(float value);

}  // namespace trq::linkage
