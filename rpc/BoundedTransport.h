// Transport of the RPC service with bounded lengths. A peer names string and
// list lengths before it sends them; these limits keep the server from
// allocating what a peer merely names, and from reading one endless message.
// A message over a limit ends its connection only.
#pragma once

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TVirtualTransport.h>

#include <cstdint>
#include <memory>

namespace trq::rpc {

constexpr int kMaxStringBytes = 1 << 20;      // one string or binary field
constexpr int kMaxContainerElements = 10000;  // one list
constexpr int kMaxMessageBytes = 4 << 20;     // one whole message

// Counts the bytes read from the connection since the last message ended and
// ends the connection (a transport error) when one message grows past the
// budget. Reading ahead into the next message counts against the next budget
// only roughly, by at most one read buffer.
class MessageBudgetTransport : public apache::thrift::transport::TVirtualTransport<MessageBudgetTransport> {
  public:
    MessageBudgetTransport(std::shared_ptr<apache::thrift::transport::TTransport> inner,
                           std::uint32_t budget);

    bool isOpen() const override { return inner_->isOpen(); }
    bool peek() override { return inner_->peek(); }
    void open() override { inner_->open(); }
    void close() override { inner_->close(); }
    void flush() override { inner_->flush(); }
    const std::string getOrigin() const override { return inner_->getOrigin(); }

    std::uint32_t read(std::uint8_t* buf, std::uint32_t len);
    void write(const std::uint8_t* buf, std::uint32_t len) { inner_->write(buf, len); }

    void StartMessage() { used_ = 0; }

  private:
    std::shared_ptr<apache::thrift::transport::TTransport> inner_;
    std::uint64_t used_ = 0;
    const std::uint64_t budget_;
};

// The buffered transport of the service; the end of each message read
// restores the budget.
class BoundedBufferedTransport : public apache::thrift::transport::TBufferedTransport {
  public:
    explicit BoundedBufferedTransport(std::shared_ptr<MessageBudgetTransport> inner);
    std::uint32_t readEnd() override;

  private:
    std::shared_ptr<MessageBudgetTransport> budget_;
};

class BoundedBufferedTransportFactory : public apache::thrift::transport::TTransportFactory {
  public:
    std::shared_ptr<apache::thrift::transport::TTransport> getTransport(
        std::shared_ptr<apache::thrift::transport::TTransport> trans) override;
};

// The binary protocol with the limits above, and type codes checked before
// they become enum values: an unknown type or message code from a peer is a
// protocol error (its connection ends) rather than an out-of-range enum.
class CheckedBinaryProtocol
    : public apache::thrift::protocol::TBinaryProtocolT<apache::thrift::transport::TTransport> {
  public:
    explicit CheckedBinaryProtocol(std::shared_ptr<apache::thrift::transport::TTransport> trans);

    std::uint32_t readMessageBegin_virt(std::string& name,
                                        apache::thrift::protocol::TMessageType& messageType,
                                        std::int32_t& seqid) override;
    std::uint32_t readFieldBegin_virt(std::string& name, apache::thrift::protocol::TType& fieldType,
                                      std::int16_t& fieldId) override;
    std::uint32_t readMapBegin_virt(apache::thrift::protocol::TType& keyType,
                                    apache::thrift::protocol::TType& valType, std::uint32_t& size) override;
    std::uint32_t readListBegin_virt(apache::thrift::protocol::TType& elemType, std::uint32_t& size) override;
    std::uint32_t readSetBegin_virt(apache::thrift::protocol::TType& elemType, std::uint32_t& size) override;
    // Skipping goes through the checked reads above.
    std::uint32_t skip_virt(apache::thrift::protocol::TType type) override;

    // Calls on this type itself take the checked reads too (the server reads
    // through TProtocol, which reaches the ones above).
    std::uint32_t readMessageBegin(std::string& name, apache::thrift::protocol::TMessageType& messageType,
                                   std::int32_t& seqid) {
        return readMessageBegin_virt(name, messageType, seqid);
    }
    std::uint32_t readFieldBegin(std::string& name, apache::thrift::protocol::TType& fieldType,
                                 std::int16_t& fieldId) {
        return readFieldBegin_virt(name, fieldType, fieldId);
    }
    std::uint32_t readMapBegin(apache::thrift::protocol::TType& keyType,
                               apache::thrift::protocol::TType& valType, std::uint32_t& size) {
        return readMapBegin_virt(keyType, valType, size);
    }
    std::uint32_t readListBegin(apache::thrift::protocol::TType& elemType, std::uint32_t& size) {
        return readListBegin_virt(elemType, size);
    }
    std::uint32_t readSetBegin(apache::thrift::protocol::TType& elemType, std::uint32_t& size) {
        return readSetBegin_virt(elemType, size);
    }
    std::uint32_t skip(apache::thrift::protocol::TType type) { return skip_virt(type); }

  private:
    std::uint32_t ReadSize(std::uint32_t& size);
};

// Strict read off and strict write on.
std::shared_ptr<apache::thrift::protocol::TProtocolFactory> MakeBoundedProtocolFactory();

}  // namespace trq::rpc
