// The RPC service's wire reader on arbitrary bytes: message headers and
// argument structures read (and skipped) through the checked binary protocol
// and the bounded transports, as the server reads a connection.
#include <thrift/transport/TBufferTransports.h>

#include <cstdint>
#include <memory>
#include <string>

#include "rpc/BoundedTransport.h"

using namespace apache::thrift;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto memory = std::make_shared<transport::TMemoryBuffer>(
        const_cast<std::uint8_t*>(data), static_cast<std::uint32_t>(size), transport::TMemoryBuffer::OBSERVE);
    auto budget = std::make_shared<trq::rpc::MessageBudgetTransport>(memory, trq::rpc::kMaxMessageBytes);
    auto buffered = std::make_shared<trq::rpc::BoundedBufferedTransport>(budget);
    trq::rpc::CheckedBinaryProtocol checked(buffered);
    // Through the base, as the server's dispatcher and generated readers do.
    protocol::TProtocol& protocol = checked;
    try {
        for (int i = 0; i < 8; ++i) {
            std::string name;
            protocol::TMessageType type;
            std::int32_t seqid = 0;
            protocol.readMessageBegin(name, type, seqid);
            protocol.skip(protocol::T_STRUCT);
            protocol.readMessageEnd();
            buffered->readEnd();
        }
    } catch (const TException&) {
    }
    return 0;
}
