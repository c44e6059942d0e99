// Starves this whole process of descriptors while a client waits in a
// listener's backlog, to see how the listener bears failed accepts. Run it in
// a child process (a death-test child), never in a test process that goes on.
// Linking this source interposes the C library's accept() to count calls.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "tests/support/DescriptorsTaken.h"

namespace trq::test {

// accept() calls made by this process so far.
long AcceptCalls();

// A TCP socket made while descriptors are still free, not yet connected.
int NewClientSocket();

struct StarvationReport {
    bool failing = false;       // accepts were tried and failed while starved
    long accepts_in_window = 0;  // accept() calls in the measured window
    long window_ms = 0;
};

// Lowers the soft descriptor limit to what is open plus a few, takes the rest,
// connects `client` to 127.0.0.1:port (a connection needs no descriptor on
// this side), waits until the listener has tried and failed twice, counts its
// accepts during `window`, then frees the descriptors and the limit.
StarvationReport StarveWhileConnecting(int client, unsigned short port,
                                       std::chrono::milliseconds window = std::chrono::seconds(1));

// The death-test body of a listener under starvation: start() brings the
// listener up and returns its port; served(client, why) tells whether the
// listener serves again once descriptors are free. Ends the process: status
// 0 with "served again" on standard error, else a status and the reason.
// A listener that waits between failed accepts makes about one call per
// pause; the bound allows five times that.
[[noreturn]] void RunStarvedListener(const std::function<unsigned short()>& start,
                                     const std::function<bool(int client, std::string& why)>& served);

}  // namespace trq::test
