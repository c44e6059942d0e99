/*
 * Turns settings text into JSON and reads or extends the result. Each function works on its
 * arguments alone and keeps no state between calls. Parsed text can become an app setting object,
 * whose signal index, read as a 64-bit decimal, decides which extra keys a threshold object gets.
 */
#include "core/DeviceSettings.h"

#include <json/reader.h>
#include <json/writer.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace trq {

bool ParseSettingText(const std::string& text, Json::Value& out) {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    Json::Value v;
    if (!reader->parse(text.data(), text.data() + text.size(), &v, &errors)) return false;
    // The caller's value is changed only here, so text that does not parse leaves it as it was.
    out = std::move(v);
    return true;
}

Json::Value AppSettingFrom(const std::string& extra_para) {
    Json::Value parsed;
    // A bare number such as 12 parses but is no object, so it goes on to the address step and
    // gives an object with addr 12; 0 gives an empty object.
    if (ParseSettingText(extra_para, parsed) && parsed.isObject()) return parsed;
    Json::Value app(Json::objectValue);
    // An address past int names no device (cut, it would name another one).
    const long long addr = std::strtoll(extra_para.c_str(), nullptr, 10);
    if (addr != 0 && FitsInt(addr)) app["addr"] = static_cast<Json::Int>(addr);
    return app;
}

std::int64_t DecimalOf(const Json::Value& v) {
    if (v.isNull()) return 0;
    if (v.type() == Json::realValue) {
        // Its text may carry an exponent (1e+20), whose leading number would
        // be another value: the whole part, or the nearer limit past them.
        const double d = v.asDouble();
        if (d < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
        // Negated so that NaN, which fails every comparison, also ends here and never reaches the
        // cast, where it would be undefined.
        if (!(d < 9223372036854775808.0)) return std::numeric_limits<std::int64_t>::max();
        return static_cast<std::int64_t>(d);
    }
    const std::string text = v.isString() ? v.asString() : CompactJson(v);
    return std::strtoll(text.c_str(), nullptr, 10);
}

bool RewriteSignalIndex(const Json::Value& app_setting, Json::Value& threshold) {
    if (!app_setting.isObject() || !app_setting.isMember("signal_index") ||
        app_setting["signal_index"].isNull() || !threshold.isObject())
        return false;
    std::int64_t n = DecimalOf(app_setting["signal_index"]);
    if (n < 1 || n > 999) n = 1;
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, "%03d0", static_cast<int>(n));
    std::vector<std::pair<std::string, Json::Value>> copies;
    for (const std::string& key : threshold.getMemberNames()) {
        // Index 12 makes the suffix 0120, so key 10010010 is copied to 10010120.
        const std::string renamed =
            key.size() < 4 ? std::string(suffix) : key.substr(0, key.size() - 4) + suffix;
        if (!threshold.isMember(renamed)) copies.emplace_back(renamed, threshold[key]);
    }
    // Entered after the walk; when two keys lead to the same new name, the first one walked wins.
    for (auto& [key, value] : copies)
        if (!threshold.isMember(key)) threshold[key] = value;
    return true;
}

std::string CompactJson(const Json::Value& v) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, v);
}

}  // namespace trq
