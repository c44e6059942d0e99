/*
 * Turns JSON values into text through one shared compact writer.
 */
#include "drivers/JsonText.h"

#include <json/writer.h>

namespace trq {

namespace {

std::string Write(const Json::Value& v) {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    b["emitUTF8"] = true;
    return Json::writeString(b, v);
}

}  // namespace

std::string JsonText(const Json::Value& v) {
    if (v.isNull()) return {};
    // asString throws on arrays and objects, so they must go to the writer before the last line.
    if (v.isArray() || v.isObject()) return Write(v);
    return v.asString();
}

std::string JsonLine(const Json::Value& v) {
    return Write(v) + "\n";
}

}  // namespace trq
