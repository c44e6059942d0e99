// Per-device signal mapping files of the second operator edition (YAML or
// INI under the mapping folder) and the alarm levels of a threshold setting.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace trq::b {

// Device value key -> the operator's signal id, in key order.
using KeyMap = std::map<std::string, std::string>;

// True for a name that stays inside its folder when joined to a path: not
// empty, no '/', not "." or "..".
bool IsPlainName(const std::string& name);

// The first existing mapping file for the device, tried by data_id then by
// model, in root then in root + "dalvent/", YAML before INI; empty when
// there is none. A model that is not a plain name is not tried.
std::string FindMappingFile(const std::string& root, std::uint32_t data_id, const std::string& model);

// The "AI" entries of a ".yaml" or ".ini" file (signal id: the value up to
// its first comma). Throws when the file cannot be read or parsed, or an INI
// file has no [AI] section.
KeyMap ReadMappingFile(const std::string& path);

// Member name -> the leading decimal number of its "AlarmLevel", for every
// member of a JSON object text whose value is an object with a non-null
// "AlarmLevel"; empty for a text that is not a JSON object.
std::map<std::string, int> AlarmLevels(const std::string& threshold_setting);

}  // namespace trq::b
