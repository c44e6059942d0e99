// Device settings for the device fuzz targets: the JSON text the front end
// stored, taken from the input.
#pragma once

#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace trq::fuzz {

// The settings parsed from data[pos] up to the first 0x1E (null when not
// JSON); pos moves past the separator.
inline Json::Value SettingsText(const std::uint8_t* data, std::size_t size, std::size_t& pos) {
    std::size_t end = pos;
    while (end < size && data[end] != 0x1E) ++end;
    Json::Value settings;
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    reader->parse(reinterpret_cast<const char*>(data + pos), reinterpret_cast<const char*>(data + end), &settings,
                  &errors);
    pos = end < size ? end + 1 : size;
    return settings;
}

}  // namespace trq::fuzz
