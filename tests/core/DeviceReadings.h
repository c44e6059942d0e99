// What a test reads of a running device manager's serial devices.
#pragma once

#include <stdexcept>
#include <string>

#include "core/DriverManager.h"
#include "tests/core/DriverManagerPeer.h"

namespace trq::test {

// The device's current value of key, -1 while it has none (or no such device).
inline float DeviceValue(DriverManager& manager, unsigned id, const std::string& key) {
    for (auto& [port, d] : DriverManagerPeer(manager).Devices().SpDevices()) {
        if (d->DataId() != id) continue;
        return DriverManagerPeer(manager).Devices().WithDevice(d.get(), [&d = d, &key] {
            try {
                return d->Get_Value(0, key);
            } catch (const std::out_of_range&) {
                return -1.0f;
            }
        });
    }
    return -1.0f;
}

inline int MissedPolls(DriverManager& manager, unsigned id) {
    return DriverManagerPeer(manager).MissedPolls(id);
}

}  // namespace trq::test
