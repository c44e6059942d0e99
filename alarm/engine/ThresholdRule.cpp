/*
 * Turns rule JSON into ThresholdRule lists and decides whether a value meets a rule. Text goes
 * through ParseJsonText, the resulting value through ParseRules, and RuleInAlarm later tests one
 * rule at a time. Nothing is kept between calls; members that cannot be read surface as Json
 * exceptions for the caller to catch.
 */
#include "alarm/engine/ThresholdRule.h"

#include <json/json.h>

#include <cmath>
#include <cstdio>
#include <memory>

#include "base/LeadingInt.h"

namespace trq::alarm {
namespace {

// A member read as text: strings as they are, numbers and booleans in the
// JSON library's text form, absent or null as empty. Arrays and objects throw.
std::string MemberText(const Json::Value& rule, const char* name) {
    const Json::Value& v = rule[name];
    return v.asString();
}

ThresholdRule ReadRule(const Json::Value& obj) {
    ThresholdRule rule;
    rule.type = MemberText(obj, "type");
    rule.level = LeadingInt(MemberText(obj, "level"));
    const std::string value = MemberText(obj, "value");
    float f = -1.0f;
    // Text without a leading number, such as "abc", gives -1; "12.5C" gives 12.5.
    if (std::sscanf(value.c_str(), "%f", &f) != 1) f = -1.0f;
    rule.value = f;
    rule.msg = MemberText(obj, "msg");
    rule.signal_name = MemberText(obj, "signal_name");
    rule.signal_id = MemberText(obj, "signal_id");
    const Json::Value& timeout = obj["timeout"];
    rule.timeout = timeout.isNull() ? 30 : LeadingInt(timeout.asString());
    // Type "lower" with level 2 gives "lower_2".
    rule.key = rule.type + "_" + std::to_string(rule.level);
    return rule;
}

}  // namespace

bool ParseJsonText(const std::string& text, Json::Value& out) {
    Json::CharReaderBuilder builder;  // comments allowed by default
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    return reader->parse(text.data(), text.data() + text.size(), &out, &errors);
}

RuleList ParseRules(const Json::Value& array) {
    RuleList rules;
    if (!array.isArray() && !array.isObject()) return rules;
    for (const Json::Value& element : array) {
        if (!element.isObject()) continue;
        // Read before "block" is looked at, so an unreadable member throws even in a blocked rule.
        ThresholdRule rule = ReadRule(element);
        const Json::Value& block = element["block"];
        // asBool throws for strings, arrays and objects.
        if (!block.isNull() && block.asBool()) continue;
        rules.push_back(std::move(rule));
    }
    return rules;
}

bool RuleInAlarm(const ThresholdRule& rule, float value) {
    if (rule.type == "lower") return value <= rule.value;
    if (rule.type == "upper") return value >= rule.value;
    if (rule.type == "value") {
        // A tolerance instead of equality: with a threshold of 5, 5.005 meets the rule and 5.02
        // does not.
        const float diff = std::fabs(value - rule.value);
        return static_cast<double>(diff) < 0.01;
    }
    return false;
}

}  // namespace trq::alarm
