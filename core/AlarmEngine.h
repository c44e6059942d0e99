// What the device core asks of the alarm engine: value checks, per-device
// rules and delays, the registry of live devices for value lookup, and the
// linkage rule sets. The engine implements it; start-up hands it to the
// device manager, so the core never names the engine itself.
//
// Threads: every call may come from any thread (poll strands, the sample and
// work loops, device threads); implementations guard their own tables.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class VDeviceInterface;

class AlarmEngine {
  public:
    virtual ~AlarmEngine() = default;

    // 1 when a rule whose condition the value meets applies, else 0.
    virtual int CheckThreshold(std::uint32_t data_id, const std::string& model, const std::string& key,
                               const std::string& label, float value, int signal_index) = 0;
    // A boolean signal's check; 1 only when the raise or end was stored at once.
    virtual int CheckThresholdBool(std::uint32_t data_id, const std::string& ignored, int level,
                                   const std::string& key, const std::string& signal_id,
                                   const std::string& signal_name, const std::string& label, int value,
                                   unsigned short signal_index) = 0;
    virtual int LoadDeviceThreshold(std::uint32_t data_id, const std::string& model, const std::string& setting,
                                    const std::string& key_filter) = 0;
    virtual void SetDeviceThreshold(std::uint32_t data_id, const std::string& key, const std::string& type,
                                    int level, const std::string& signal_id, const std::string& msg,
                                    float value) = 0;
    virtual void SetAlarmIdBDelay(std::uint32_t data_id, const std::string& signal_id, float seconds) = 0;
    virtual void SetAlarmIdEDelay(std::uint32_t data_id, const std::string& signal_id, float seconds) = 0;

    virtual void RegisterDevice(std::uint32_t data_id, std::weak_ptr<VDeviceInterface> device) = 0;
    // The device's alarms are stored under stored_id, not its own data_id
    // (an environment sub-device's go to the environment device). Told while
    // the devices are built, before the device is checked.
    virtual void SetStoredId(std::uint32_t data_id, std::uint32_t stored_id) = 0;
    // Throws std::out_of_range when the device has no such value.
    virtual float GetValue(std::uint32_t data_id, const std::string& key) = 0;

    // Builds the device's linkage rule set afresh.
    virtual void LoadDynamicConfig(std::uint32_t data_id) = 0;
    // One check of the device's linkage rule set: its JSON text.
    virtual std::string RunDynamicConfig(std::uint32_t data_id) = 0;
};
