// The live view's options, handed in by start-up to its listener and shared
// by its sessions.
#pragma once

#include <string>
#include <vector>

namespace trq {

struct LiveViewSettings {
    // Sessions served at once (at least 1).
    int ws_max_clients = 64;
    // Seconds in which a client sends nothing, not even the answer to a ping
    // (sent at half the time), after which it is closed; 0: never.
    int ws_idle_timeout = 300;
    // Page origins allowed to open the live view; empty: the unit's own host
    // at web_port. A handshake without Origin is always allowed.
    std::vector<std::string> ws_origin;
    int web_port = 80;
};

}  // namespace trq
