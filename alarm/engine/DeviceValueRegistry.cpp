/*
 * Finds the current value of a device's signal. GetValue asks the registered device while it is
 * alive, and otherwise parses the device's cached JSON text and picks the member named by the key.
 * The device map and the cache reader have a mutex each, and neither is held while a device or the
 * reader is called.
 */
#include "alarm/engine/DeviceValueRegistry.h"

#include <json/json.h>

#include <cstdio>
#include <stdexcept>

#include "alarm/engine/ThresholdRule.h"
#include "base/PrintLine.h"
#include "core/VDeviceInterface.h"

void DeviceValueRegistry::RegisterDevice(std::uint32_t data_id, std::weak_ptr<VDeviceInterface> device) {
    std::lock_guard<std::mutex> lock(mutex_);
    devices_[data_id] = std::move(device);
}

void DeviceValueRegistry::CopyDeviceRegistration(std::uint32_t from, std::uint32_t to) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = devices_.find(from);
    if (it == devices_.end()) return;
    // Copied out first, so the assignment doesn't depend on the found entry once devices_[to] may
    // insert a new one.
    std::weak_ptr<VDeviceInterface> device = it->second;
    devices_[to] = std::move(device);
}

void DeviceValueRegistry::SetCacheReader(CacheReader reader) {
    std::lock_guard<std::mutex> lock(reader_mutex_);
    cache_reader_ = std::move(reader);
}

float DeviceValueRegistry::GetValue(std::uint32_t data_id, const std::string& key) {
    std::shared_ptr<VDeviceInterface> device;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = devices_.find(data_id);
        // The strong reference outlasts the lock, so the device can't be destroyed during
        // Get_Value.
        if (it != devices_.end()) device = it->second.lock();
    }
    // A live device answers itself, also when it has no value.
    if (device) return device->Get_Value(data_id, key);

    const std::string offline = std::to_string(data_id) + "数据未在线";
    const std::string cache_key = "device_signal_data_" + std::to_string(data_id);
    CacheReader reader;
    {
        std::lock_guard<std::mutex> lock(reader_mutex_);
        // A copy lets the reader run unlocked, and a concurrent SetCacheReader doesn't disturb
        // this call.
        reader = cache_reader_;
    }
    std::string text;
    // An unset reader counts as nothing found and ends in the same out_of_range as a cache miss.
    const bool found = reader && reader(cache_key, text);
    if (!found) throw std::out_of_range(offline);
    trq::PrintLine("get value key:", cache_key, " value:", text);
    Json::Value root;
    if (!trq::alarm::ParseJsonText(text, root)) {
        trq::PrintLine("get value key parse failed");
        throw std::out_of_range(offline);
    }
    // Must come before the lookup: jsoncpp refuses a string key on a value that is neither object
    // nor null.
    if (!root.isObject()) throw std::out_of_range(offline);
    // A missing key yields a null member, which the next test turns into out_of_range.
    const Json::Value& member = root[key];
    // An array or object member holds no value either.
    if (member.isNull() || member.isArray() || member.isObject()) throw std::out_of_range(offline);
    const std::string member_text = member.asString();
    float value = 0.0f;
    // Leading digits are enough: "12.5V" reads as 12.5, while text without a number, such as
    // "true", gives 0 instead of an exception.
    if (std::sscanf(member_text.c_str(), "%f", &value) != 1) value = 0.0f;
    return value;
}
