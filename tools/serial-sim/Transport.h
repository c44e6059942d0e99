// Where the simulator's bytes go: a small table of operations, so the main
// loop and the protocol engine never touch termios. Two ways to open a line:
// a pty pair of the simulator's own (the client opens the slave side) or a
// device path given by the caller (for example one end of a socat pair).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace trq::sim {

struct Link {
    int fd = -1;       // what the simulator reads and writes
    int keep_fd = -1;  // holds an own pty's slave open, so clients may reopen it
    std::string path;  // what a client opens
};

struct TransportOps {
    // Opens the line; path is the device for the device transport and
    // ignored for the pty one. False with errno set on failure.
    bool (*open)(Link& link, const std::string& path);
    // Up to len bytes; 0 when nothing is there, -1 on a failure.
    long (*recv)(Link& link, std::uint8_t* data, std::size_t len);
    // Writes all bytes; false on a failure.
    bool (*send)(Link& link, const std::uint8_t* data, std::size_t len);
    void (*close)(Link& link);
};

extern const TransportOps kPtyTransport;
extern const TransportOps kDeviceTransport;

}  // namespace trq::sim
