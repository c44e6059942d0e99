// The options the device core reads, handed in by start-up (or a test) with
// the manager's Env and fixed from then on. A value made with {} holds the
// daemon's defaults.
#pragma once

#include <functional>
#include <vector>

#include "base/Options.h"

namespace trq {

struct CoreSettings {
    int b_mode = 1;            // into every device's "appSetting"
    int save_interval = 600;   // into every device's "appSetting" as "SaveInterval"
    int env_mode = 0;          // environment sub-devices take the "venv" device's thresholds
    int save_history = 0;      // SaveDeviceHistory stores the record
    int refresh_interval = 5;  // seconds between refresh passes; 0: 5
    int enable_sp_hook = 0;    // with sp_monitor: the ports the core only listens to
    std::vector<int> sp_monitor;
    // Whether the first_time switch still holds (the central session clears
    // it once its first hand-shake is done); read on every sampler report.
    // Empty: never.
    std::function<bool()> first_time;

    // A port whose traffic the core only listens to (enable_sp_hook with the
    // port key in sp_monitor): no poll goes out on it.
    bool Listened(int port_key) const { return enable_sp_hook != 0 && Listed(sp_monitor, port_key); }
    bool FirstTime() const { return first_time && first_time(); }
    // The rest between refresh passes (and socket polls), in seconds.
    int RefreshSeconds() const { return refresh_interval == 0 ? 5 : refresh_interval; }
};

// The core's fields of the parsed options; first_time as it was parsed.
inline CoreSettings CoreSettingsFrom(const Options& o) {
    CoreSettings s;
    s.b_mode = o.b_mode;
    s.save_interval = o.save_interval;
    s.env_mode = o.env_mode;
    s.save_history = o.save_history;
    s.refresh_interval = o.refresh_interval;
    s.enable_sp_hook = o.enable_sp_hook;
    s.sp_monitor = o.sp_monitor;
    if (o.first_time) s.first_time = [] { return true; };
    return s;
}

}  // namespace trq
