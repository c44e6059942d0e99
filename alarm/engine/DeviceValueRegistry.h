// DeviceValueRegistry: the live devices by data_id, and the lookup of a
// device's current value: from the live device when it is registered and
// alive, else from the device's signal document in the value cache.
//
// Threads: registrations come from the device-building thread, lookups from
// checking threads and the linkage. mutex_ guards the device table,
// reader_mutex_ the cache reader; neither is held while a device or the
// cache is asked.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class VDeviceInterface;

class DeviceValueRegistry {
  public:
    DeviceValueRegistry() = default;
    DeviceValueRegistry(const DeviceValueRegistry&) = delete;
    DeviceValueRegistry& operator=(const DeviceValueRegistry&) = delete;

    void RegisterDevice(std::uint32_t data_id, std::weak_ptr<VDeviceInterface> device);
    void CopyDeviceRegistration(std::uint32_t from, std::uint32_t to);
    // Throws std::out_of_range(data_id + "数据未在线") when no value is found;
    // a live device's own exceptions pass through.
    float GetValue(std::uint32_t data_id, const std::string& key);
    // Where the cache is read (start-up: the value cache); none: no value
    // is found there.
    using CacheReader = std::function<bool(const std::string& key, std::string& out)>;
    void SetCacheReader(CacheReader reader);

  private:
    mutable std::mutex mutex_;
    std::map<std::uint32_t, std::weak_ptr<VDeviceInterface>> devices_;  // guarded by mutex_
    std::mutex reader_mutex_;
    CacheReader cache_reader_;  // guarded by reader_mutex_
};
