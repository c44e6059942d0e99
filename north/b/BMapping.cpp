/*
 * Finds and reads the file that maps a device's value keys to signal ids, and reads alarm levels
 * out of a threshold setting. A caller first asks for the path and, when it is not empty, passes
 * it on to be read; the extension then picks the parser. File errors are thrown to the caller,
 * while a setting that does not parse just gives no levels.
 */
#include "north/b/BMapping.h"

#include <json/json.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <memory>

#include "base/LeadingInt.h"

namespace trq::b {
namespace {

bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool EndsWith(const std::string& text, const std::string& tail) {
    // The size test comes first because the subtraction would wrap round for a text shorter than
    // the tail.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string SignalId(const std::string& value) {
    // Without a comma, find gives npos and substr keeps the whole value: "0101,x" and "0101" both
    // give "0101".
    return value.substr(0, value.find(','));
}

KeyMap ReadYaml(const std::string& path) {
    KeyMap map;
    const YAML::Node ai = YAML::LoadFile(path)["AI"];
    // A YAML file without "AI" is an empty map, whereas get_child in ReadIni throws for a missing
    // section.
    if (!ai.IsDefined()) return map;
    for (const auto& entry : ai)
        map[entry.first.as<std::string>()] = SignalId(entry.second.as<std::string>());
    return map;
}

KeyMap ReadIni(const std::string& path) {
    boost::property_tree::ptree tree;
    boost::property_tree::read_ini(path, tree);
    KeyMap map;
    for (const auto& [key, value] : tree.get_child("AI")) map[key] = SignalId(value.data());
    return map;
}

int LeadingNumber(const Json::Value& level) {
    // asString throws for an array or object, so those count as level 0.
    if (!level.isConvertibleTo(Json::stringValue)) return 0;
    return LeadingInt(level.asString());
}

}  // namespace

bool IsPlainName(const std::string& name) {
    // The NUL test matters because stat takes a C string: a name with a NUL inside would be
    // checked as a shorter path.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

std::string FindMappingFile(const std::string& root, std::uint32_t data_id, const std::string& model) {
    const std::string id = std::to_string(data_id);
    // The name is joined directly, so root must end in '/'. For id 7 and model "M" the order is
    // 7.yaml, 7.ini, M.yaml, M.ini in root, then the same four in dalvent/.
    for (const std::string& dir : {root, root + "dalvent/"}) {
        for (const std::string& name : {id, model}) {
            if (!IsPlainName(name)) continue;
            for (const char* ext : {".yaml", ".ini"}) {
                const std::string path = dir + name + ext;
                if (Exists(path)) return path;
            }
        }
    }
    return {};
}

KeyMap ReadMappingFile(const std::string& path) {
    return EndsWith(path, ".yaml") ? ReadYaml(path) : ReadIni(path);
}

std::map<std::string, int> AlarmLevels(const std::string& threshold_setting) {
    std::map<std::string, int> levels;
    Json::CharReaderBuilder builder;
    builder["allowComments"] = true;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    const char* begin = threshold_setting.data();
    if (!reader->parse(begin, begin + threshold_setting.size(), &root, &errors) || !root.isObject())
        return levels;
    for (const std::string& name : root.getMemberNames()) {
        const Json::Value& member = root[name];
        // isObject has to come first, since looking up a name in a number or text is an error in
        // the JSON library.
        if (member.isObject() && !member["AlarmLevel"].isNull())
            levels[name] = LeadingNumber(member["AlarmLevel"]);
    }
    return levels;
}

}  // namespace trq::b
