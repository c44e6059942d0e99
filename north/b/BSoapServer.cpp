/*
 * Runs the SOAP server in a detached thread. Each round builds a server from the same parts, binds
 * the service that b_mode selects and blocks until serving returns. The loop lies inside the try
 * block, so a normal return leads to another round while an exception ends the thread's work.
 */
#include "north/b/BSoapServer.h"

#include <chrono>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "base/Clock.h"
#include "base/PrintLine.h"
#include "north/b/BShared.h"
#include "north/b/OstrelBService.h"
#include "north/b/SoapConstants.h"
#include "north/b/SoapServer.h"

namespace trq::b {
namespace {

std::shared_ptr<DalventBService> MakeDalventService(const BParts& parts) {
    // The sources not set here, such as the mapping folder and the forward target, keep their
    // defaults.
    DalventSources sources;
    if (parts.devices) sources.devices = parts.devices();
    sources.io_control = parts.io_control;
    sources.cache_int = parts.cache_int;
    return std::make_shared<DalventBService>(std::move(sources));
}

std::uint16_t ServerPort(int port) {
    // Checked before the cast, which would otherwise wrap: 65616 would become port 80.
    if (port <= 0 || port > 65535) throw std::invalid_argument("b_mode_port out of range");
    return static_cast<std::uint16_t>(port);
}

// One server's life: built, bound, run until it returns.
void ServeOnce(const BParts& parts) {
    webcc::SoapServer server(ServerPort(parts.b_mode_port), parts.b_mode_worker);
    PrintLine("in b_soap_server 2");
    server.set_format_raw(false);
    server.set_indent_str("  ");
    PrintLine("in b_soap_server 3");
    // Peers, connection limit and service are all set before Run, which does not come back while
    // the server is serving.
    server.SetAllowedPeers(parts.b_mode_allow);
    server.SetMaxConnections(parts.b_mode_max_clients);
    if (parts.b_mode == 1) {
        PrintLine("in b_soap_server 4");
        server.Bind(std::make_shared<OstrelBService>(), kServicePath);
    } else if (parts.b_mode == 2) {
        PrintLine("in b_soap_server 5");
        server.Bind(MakeDalventService(parts), kServicePath);
    }
    PrintLine("in b_soap_server 6");
    server.Run();
}

}  // namespace

void StartBSoapServer(BParts parts) {
    // The thread gets its own copy of the parts, because it can outlive the caller's.
    std::thread(b_soap_server, std::move(parts)).detach();
}

}  // namespace trq::b

void b_soap_server(trq::b::BParts parts) {
    trq::PrintLine("in b_soap_server 1");
    try {
        for (;;) {
            trq::b::ServeOnce(parts);
            // The old server has already gone out of scope when this pause starts.
            trq::SleepFor(std::chrono::seconds(5));
        }
    } catch (const std::exception& e) {
        std::cerr << "Exception: " << e.what() << std::endl;
    }
}
