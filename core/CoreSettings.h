// The options the device core reads, handed in by start-up (or a test) with
// the manager's Env and fixed from then on. A value made with {} holds the
// daemon's defaults.
#pragma once

#include <atomic>
#include <vector>

#include "base/PortList.h"

namespace trq {

struct CoreSettings {
    int b_mode = 1;            // into every device's "appSetting"
    int save_interval = 600;   // into every device's "appSetting" as "SaveInterval"
    int env_mode = 0;          // environment sub-devices take the "venv" device's thresholds
    int save_history = 0;      // SaveDeviceHistory stores the record
    int refresh_interval = 5;  // seconds between refresh passes; 0: 5
    // Seconds a device call may run its own code before its line gives it
    // up (a device with a longer answer time-out gets that and 2 s more).
    int device_call_timeout = 30;
    // KiB of stack for each of the lines' call threads; 0: the process's
    // stack limit, at least 8 MB.
    int device_call_stack = 0;
    int enable_sp_hook = 0;    // with sp_monitor: the ports the core only listens to
    std::vector<int> sp_monitor;
    // The switch first_time, start-up's flag shared with the central sessions
    // (which clear it once their first hand-shake is done); read on every
    // sampler report, so it outlives the core. Null: never set.
    const std::atomic<bool>* first_time = nullptr;

    // A port whose traffic the core only listens to (enable_sp_hook with the
    // port key in sp_monitor): no poll goes out on it.
    bool Listened(int port_key) const { return enable_sp_hook != 0 && Listed(sp_monitor, port_key); }
    bool FirstTime() const { return first_time && first_time->load(std::memory_order_relaxed); }
    // The rest between refresh passes (and socket polls), in seconds.
    int RefreshSeconds() const { return refresh_interval == 0 ? 5 : refresh_interval; }
};

}  // namespace trq
