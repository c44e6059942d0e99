// The B-interface server thread: serves the operator's SOAP service on the
// port b_mode_port with b_mode_worker workers, builds its server again 5 seconds
// after serving returns, and ends for good on an error (printed on standard
// error), such as a port it cannot open.
#pragma once

#include <boost/shared_ptr.hpp>
#include <functional>
#include <string>
#include <vector>

#include "north/b/DalventBService.h"

namespace trq::b {

// The server's options and what the second edition reads of the rest of
// the daemon, handed in by start-up.
struct BParts {
    // The options b_mode (1: the first edition, 2: the second, other: none
    // bound), b_mode_port (1..65535), b_mode_worker, b_mode_allow
    // (supervision centres served; empty: any) and b_mode_max_clients.
    int b_mode = 1;
    int b_mode_port = 0;
    int b_mode_worker = 5;
    std::vector<std::string> b_mode_allow;
    int b_mode_max_clients = 32;
    // Every device row, ascending id; read each time its server is built.
    // None: no device.
    std::function<std::vector<boost::shared_ptr<device>>()> devices;
    // The value cache's integer read; none: no value is found.
    CacheIntFn cache_int;
    // The device I/O control it reads devices through; none: every device
    // refuses.
    DeviceIoControlFn io_control;
};

}  // namespace trq::b

// The thread body. b_mode 1 binds the first operator edition at
// "/services/SUService", b_mode 2 the second over parts; any other value
// binds nothing.
void b_soap_server(trq::b::BParts parts);

namespace trq::b {

// Start-up's step: starts the thread, which runs detached for the life of
// the process (it is never joined).
void StartBSoapServer(BParts parts);

}  // namespace trq::b
