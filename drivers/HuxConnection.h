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

// A closed connection to host:port.
HuxConnection MakeHuxConnection(const std::string& host, int port);

// The same with the addresses of the options hux_server_ip and hux_server_port.
HuxConnection MakeHuxConnection();

}  // namespace trq
