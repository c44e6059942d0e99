// One threshold of one signal key, and the reading of rule lists from the
// JSON forms the web front end stores (device threshold settings and model
// threshold rows).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Json {
class Value;
}

struct ThresholdRule {
    std::string key;   // type + "_" + level; part of the alarm state key
    std::string type;  // "lower", "upper" or "value"; anything else never alarms
    int level = 0;
    float value = -1.0f;  // the threshold
    std::string msg;      // appended to the caller's label to form the subject
    std::string signal_name;
    std::string signal_id;
    int timeout = 30;  // begin delay, whole seconds
};

using RuleList = std::vector<ThresholdRule>;
// Rule lists are shared read-only between the tables and running checks; a
// change stores a new list instead of editing one in place.
using RuleListPtr = std::shared_ptr<const RuleList>;
// key -> rule list, of one device or one model.
using KeyRules = std::map<std::string, RuleListPtr>;

namespace trq::alarm {

// Reads a JSON text with comments allowed; false when it does not parse.
bool ParseJsonText(const std::string& text, Json::Value& out);

// A rule array (or an object of rule objects, read in member-name order).
// Elements that are not objects are skipped, rules marked "block" dropped.
// Throws Json::Exception when a member has a type that cannot be read as text
// (array or object), or "block" is a string, array or object.
RuleList ParseRules(const Json::Value& array);

// The three conditions; a NaN value is never in alarm.
bool RuleInAlarm(const ThresholdRule& rule, float value);

}  // namespace trq::alarm
