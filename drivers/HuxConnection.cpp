/*
 * Builds a client for the parsing service without opening its socket: the time-outs go on the
 * socket, the size limits into the configuration and the protocol, and the caller opens the
 * transport before the first call.
 */
#include "drivers/HuxConnection.h"

#include <thrift/TConfiguration.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include "HUXApiCall.h"

using apache::thrift::TConfiguration;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::transport::TBufferedTransport;
using apache::thrift::transport::TSocket;

namespace trq {

namespace {

// Thrift's buffered transport counts every byte read against the message
// limit for the life of the connection; here each reply gets its own budget.
class ReplyBufferedTransport : public TBufferedTransport {
  public:
    using TBufferedTransport::TBufferedTransport;
    // A generated client calls this after reading a whole reply, so many small replies on a
    // long-lived connection do not add up to the limit.
    uint32_t readEnd() override {
        resetConsumedMessageSize();
        return 0;
    }
};

}  // namespace

HuxConnection MakeHuxConnection(const std::string& host, int port) {
    auto config = std::make_shared<TConfiguration>(kHuxMaxMessageBytes);
    auto socket = std::make_shared<TSocket>(host, port, config);
    socket->setConnTimeout(kHuxTimeoutMs);
    socket->setSendTimeout(kHuxTimeoutMs);
    socket->setRecvTimeout(kHuxTimeoutMs);
    HuxConnection c;
    c.transport = std::make_shared<ReplyBufferedTransport>(socket, 512, 512, config);
    // The 0 sets no separate limit on the element count of containers; false and true are strict
    // read and strict write.
    auto protocol = std::make_shared<TBinaryProtocol>(c.transport, kHuxMaxStringBytes, 0, false, true);
    c.client = std::make_shared<hux_api::HUXApiCallClient>(protocol);
    return c;
}

HuxConnection MakeHuxConnection(const HuxAddress& address) {
    return MakeHuxConnection(address.host, address.port);
}

}  // namespace trq
