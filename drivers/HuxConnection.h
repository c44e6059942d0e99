// The connection to the local protocol-parsing service (HUXApiCall over
// Thrift): a TCP socket, a buffered transport with 512-byte buffers and the
// binary protocol (strict write, non-strict read). It is not opened here.
//
// Unlike a bare Thrift socket it has connect, send and receive time-outs and
// bounded reads: a service that accepts a call and never answers, or names a
// huge string, costs one failed call (a Thrift exception), not the caller's
// thread or memory. The caller owns both objects; one caller at a time.
#pragma once

#include <memory>
#include <string>

namespace apache::thrift::transport {
class TTransport;
}
namespace hux_api {
class HUXApiCallClient;
}

namespace trq {

constexpr int kHuxTimeoutMs = 2000;           // connect, send and receive, each
constexpr int kHuxMaxStringBytes = 1 << 20;   // one string or binary field of a reply
constexpr int kHuxMaxMessageBytes = 4 << 20;  // one reply

struct HuxConnection {
    std::shared_ptr<apache::thrift::transport::TTransport> transport;
    std::shared_ptr<hux_api::HUXApiCallClient> client;
};

// Where the service listens (options hux_server_ip and hux_server_port),
// handed by start-up to the makers of the devices that call it.
struct HuxAddress {
    std::string host = "127.0.0.1";
    int port = 9001;
};

// A closed connection to host:port.
HuxConnection MakeHuxConnection(const std::string& host, int port);
HuxConnection MakeHuxConnection(const HuxAddress& address);

}  // namespace trq
