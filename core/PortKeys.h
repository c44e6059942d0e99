// How the device core names a serial port: a device row's port is 1-based
// for the board's own ports and 10000 plus the row id for a network serial
// port; the core keys its lines by the 0-based index of a local port and by
// the port itself above 10000. Frame routing keeps one entry for each of the
// first 16 local ports and a shared one for every other key.
#pragma once

#include <algorithm>
#include <vector>

namespace trq {

constexpr int kMaxLocalPort = 10000;  // a port key above it names a network serial port
constexpr int kPortTables = 17;

// The port key of a device row's port: port - 1 locally, the port itself
// for a network serial port.
constexpr int PortKey(int port) {
    return port <= kMaxLocalPort ? port - 1 : port;
}

// The routing entry of a port key.
constexpr int PortTableIndex(int port_key) {
    return port_key >= 0 && port_key < 16 ? port_key : 16;
}

// Adds a port to a list of ports in the order first seen.
inline void AppendPortOnce(std::vector<int>& ports, int port) {
    if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
}

}  // namespace trq
