// The unit's central-server session against the test peer, as the tests of the
// report path start it: online and past its login frame, ready to be the
// manager's report sink. Null when it never came online or never logged in.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "north/ConnectionManager.h"
#include "tests/north/central/CentralTestUtil.h"
#include "tests/north/central/RecordingPorts.h"
#include "tests/support/CentralServer.h"

namespace trq::test {

inline std::shared_ptr<ConnectionManager> ConnectUpstream(CentralServer& server, const char* server_ip,
                                                          boost::asio::io_context& ioc,
                                                          boost::asio::ssl::context* ssl,
                                                          const char* broker_ip) {
    trq::ConnectionSettings s;
    s.ssl = ssl;
    s.server_addr = server_ip;
    s.server_port = std::to_string(server.port());
    s.session.device_id = 5;
    s.broker_ip = broker_ip;
    s.check_period = std::chrono::hours(1);
    s.broker_wait = std::chrono::milliseconds(50);
    s.session.ports = std::make_shared<RecordingPorts>();
    // The peer never answers the login; with its check far away the session
    // outlives the simulated hours a site's clock may run through.
    s.session.keepalive_period = std::chrono::hours(1);
    auto upstream = std::make_shared<ConnectionManager>(ioc, s);
    upstream->Start();
    if (!Eventually([&] { return upstream->session() && upstream->session()->is_online(); })) return nullptr;
    if (!server.NextFrame()) return nullptr;  // login
    return upstream;
}

}  // namespace trq::test
