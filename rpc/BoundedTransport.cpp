/*
 * Limits what one peer can make the server read or allocate while decoding a message. The factory
 * stacks a byte counter under a buffered transport, and the protocol on top checks type codes and
 * lengths before they are used. Bytes flow from the connection through the counter into the buffer
 * and then to the protocol; a broken limit surfaces as an exception from whichever layer noticed
 * it. The counter is shared by both transports, and readEnd must run after each message to restart
 * it.
 */
#include "rpc/BoundedTransport.h"

#include <thrift/TConfiguration.h>
#include <thrift/transport/TTransportException.h>

namespace trq::rpc {

using apache::thrift::TConfiguration;
using apache::thrift::transport::TTransport;
using apache::thrift::transport::TTransportException;

MessageBudgetTransport::MessageBudgetTransport(std::shared_ptr<TTransport> inner, std::uint32_t budget)
    : inner_(std::move(inner)), budget_(budget) {}

std::uint32_t MessageBudgetTransport::read(std::uint8_t* buf, std::uint32_t len) {
    const std::uint32_t got = inner_->read(buf, len);
    used_ += got;
    // Checked after the read, so the chunk that crosses the budget has left the connection but is
    // not passed up. Exactly 4194304 bytes still pass with the 4 MiB budget; one more throws. The
    // 64-bit count cannot wrap when a 32-bit length is added.
    if (used_ > budget_) throw TTransportException(TTransportException::CORRUPTED_DATA, "message too large");
    return got;
}

BoundedBufferedTransport::BoundedBufferedTransport(std::shared_ptr<MessageBudgetTransport> inner)
    : TBufferedTransport(inner, std::make_shared<TConfiguration>(kMaxMessageBytes)),
      budget_(std::move(inner)) {}

std::uint32_t BoundedBufferedTransport::readEnd() {
    // Without this the count would run over the whole connection, and a long-lived client would be
    // cut off after 4 MiB in total.
    budget_->StartMessage();
    return TBufferedTransport::readEnd();
}

std::shared_ptr<TTransport> BoundedBufferedTransportFactory::getTransport(std::shared_ptr<TTransport> trans) {
    return std::make_shared<BoundedBufferedTransport>(
        std::make_shared<MessageBudgetTransport>(std::move(trans), kMaxMessageBytes));
}

namespace {

using namespace apache::thrift::protocol;

// Element types of a container header also take the two codes the library
// accepts there (an element count of "nothing"); the elements themselves are
// read as the declared type.
TType CheckedType(std::int8_t code, bool container = false) {
    switch (code) {
        case T_STOP:
        case T_VOID:
            if (!container) break;
            return static_cast<TType>(code);
        case T_BOOL:
        case T_BYTE:
        case T_DOUBLE:
        case T_I16:
        case T_I32:
        case T_I64:
        case T_STRING:
        case T_STRUCT:
        case T_MAP:
        case T_SET:
        case T_LIST:
            return static_cast<TType>(code);
        default:
            break;
    }
    throw TProtocolException(TProtocolException::INVALID_DATA, "invalid TType");
}

TMessageType CheckedMessageType(std::int32_t code) {
    if (code < T_CALL || code > T_ONEWAY) {
        throw TProtocolException(TProtocolException::INVALID_DATA, "invalid message type");
    }
    return static_cast<TMessageType>(code);
}

class CheckedProtocolFactory : public TProtocolFactory {
  public:
    std::shared_ptr<TProtocol> getProtocol(std::shared_ptr<TTransport> trans) override {
        return std::make_shared<CheckedBinaryProtocol>(std::move(trans));
    }
};

}  // namespace

CheckedBinaryProtocol::CheckedBinaryProtocol(std::shared_ptr<TTransport> trans)
    : TBinaryProtocolT(std::move(trans), kMaxStringBytes, kMaxContainerElements, false, true) {}

std::uint32_t CheckedBinaryProtocol::readMessageBegin_virt(std::string& name, TMessageType& messageType,
                                                           std::int32_t& seqid) {
    std::uint32_t n = 0;
    std::int32_t sz = 0;
    n += readI32(sz);
    // A version word has its top bit set and so reads as negative: 0x80010001 matches VERSION_1 in
    // its upper half, and its low byte 1 is T_CALL. A value of zero or more is the name's length
    // in the old form.
    if (sz < 0) {
        if ((sz & VERSION_MASK) != VERSION_1) {
            throw TProtocolException(TProtocolException::BAD_VERSION, "Bad version identifier");
        }
        messageType = CheckedMessageType(sz & 0xff);
        n += readString(name);
    } else {
        // The old header form without a version word: name, then type byte.
        n += readStringBody(name, sz);
        std::int8_t type = 0;
        n += readByte(type);
        messageType = CheckedMessageType(type);
    }
    n += readI32(seqid);
    return n;
}

std::uint32_t CheckedBinaryProtocol::readFieldBegin_virt(std::string&, TType& fieldType,
                                                         std::int16_t& fieldId) {
    std::int8_t type = 0;
    std::uint32_t n = readByte(type);
    if (type == T_STOP) {
        fieldType = T_STOP;
        fieldId = 0;
        return n;
    }
    // The stop code has returned above, since no field id follows it; CheckedType would refuse it
    // here.
    fieldType = CheckedType(type);
    return n + readI16(fieldId);
}

std::uint32_t CheckedBinaryProtocol::ReadSize(std::uint32_t& size) {
    std::int32_t sizei = 0;
    const std::uint32_t n = readI32(sizei);
    if (sizei < 0) throw TProtocolException(TProtocolException::NEGATIVE_SIZE);
    // The limit itself is accepted: 10000 elements pass, 10001 throw. Both checks come before the
    // cast, which would turn -1 into 4294967295.
    if (sizei > container_limit_) throw TProtocolException(TProtocolException::SIZE_LIMIT);
    size = static_cast<std::uint32_t>(sizei);
    return n;
}

std::uint32_t CheckedBinaryProtocol::readMapBegin_virt(TType& keyType, TType& valType, std::uint32_t& size) {
    std::int8_t k = 0, v = 0;
    std::uint32_t n = readByte(k);
    keyType = CheckedType(k, true);
    n += readByte(v);
    valType = CheckedType(v, true);
    n += ReadSize(size);
    TMap map(keyType, valType, size);
    // Compares the smallest encoding the entries could have with what the transport still allows:
    // 1000 pairs of i32 and i64 need at least 12000 bytes. A count that cannot fit throws before
    // the caller sizes anything by it.
    checkReadBytesAvailable(map);
    return n;
}

std::uint32_t CheckedBinaryProtocol::readListBegin_virt(TType& elemType, std::uint32_t& size) {
    std::int8_t e = 0;
    std::uint32_t n = readByte(e);
    elemType = CheckedType(e, true);
    n += ReadSize(size);
    TList list(elemType, size);
    checkReadBytesAvailable(list);
    return n;
}

std::uint32_t CheckedBinaryProtocol::readSetBegin_virt(TType& elemType, std::uint32_t& size) {
    std::int8_t e = 0;
    std::uint32_t n = readByte(e);
    elemType = CheckedType(e, true);
    n += ReadSize(size);
    TSet set(elemType, size);
    checkReadBytesAvailable(set);
    return n;
}

std::uint32_t CheckedBinaryProtocol::skip_virt(TType type) {
    // The cast selects the skip that reads through virtual calls, so nested fields and containers
    // reach the overrides in this class.
    return apache::thrift::protocol::skip(*static_cast<TProtocol*>(this), type);
}

std::shared_ptr<TProtocolFactory> MakeBoundedProtocolFactory() {
    return std::make_shared<CheckedProtocolFactory>();
}

}  // namespace trq::rpc
