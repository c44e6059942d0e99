// Small JSON helpers of the built-in drivers.
#pragma once

#include <json/value.h>

#include <string>

namespace trq {

// The text form of a settings member: a string as it is, another scalar as
// the JSON library prints it, an array or object as compact JSON. Never
// throws, whatever the front end stored.
std::string JsonText(const Json::Value& v);

// One line without spaces, non-ASCII text kept as UTF-8, ending in a newline.
std::string JsonLine(const Json::Value& v);

}  // namespace trq
