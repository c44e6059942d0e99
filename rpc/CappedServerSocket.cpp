/*
 * Accepts connections for a Thrift server up to a fixed cap and rides out spells without free
 * descriptors. The base accept calls createSocket, which asks for a slot and wraps the descriptor
 * even when none is free; acceptImpl then returns admitted sockets and closes the others. The slot
 * lives inside the socket, so closing the connection gives it back. An accept that failed for want
 * of descriptors comes back from TryAccept as null, which makes the loop pause and try again.
 */
#include "rpc/CappedServerSocket.h"

#include <cerrno>
#include <thread>

#include "base/Clock.h"
#include "base/PrintLine.h"
#include "rpc/ThriftOutput.h"

namespace trq::rpc {

using apache::thrift::TOutput;
using apache::thrift::transport::TSocket;
using apache::thrift::transport::TTransport;
using apache::thrift::transport::TTransportException;

namespace {

// An accepted connection holding one slot (or none, when the cap was
// reached) until it is closed.
class SlottedSocket : public TSocket {
  public:
    SlottedSocket(THRIFT_SOCKET fd, std::shared_ptr<THRIFT_SOCKET> interrupt, ConnectionSlots::Slot slot)
        : TSocket(fd, std::move(interrupt)), slot_(std::move(slot)) {}
    explicit SlottedSocket(THRIFT_SOCKET fd, ConnectionSlots::Slot slot)
        : TSocket(fd), slot_(std::move(slot)) {}

    bool admitted() const { return static_cast<bool>(slot_); }
    // The descriptor goes first and the slot second, so a newcomer cannot be admitted on this slot
    // while the old descriptor is still open.
    void close() override {
        TSocket::close();
        slot_.Release();
    }

  private:
    ConnectionSlots::Slot slot_;
};

// The library reports a failed accept only by its text.
bool OutOfDescriptors(const TTransportException& e) {
    if (e.getType() != TTransportException::UNKNOWN) return false;
    const std::string what = e.what();
    for (int code : {EMFILE, ENFILE, ENOBUFS, ENOMEM}) {
        const std::string reason = TOutput::strerror_s(code);
        // The reason stands at the end of the text, after the library's prefix: with a
        // 30-character text and a 19-character reason, the comparison starts at 11. The size test
        // keeps that subtraction from wrapping.
        if (what.size() >= reason.size() && what.compare(what.size() - reason.size(), reason.size(), reason) == 0)
            return true;
    }
    return false;
}

}  // namespace

CappedServerSocket::CappedServerSocket(const std::string& address, int port, int max_clients,
                                       int idle_timeout_ms)
    : TServerSocket(address, port), slots_(ConnectionSlots::Make(max_clients)) {
    if (idle_timeout_ms > 0) {
        setRecvTimeout(idle_timeout_ms);
        setSendTimeout(idle_timeout_ms);
    }
}

std::shared_ptr<TSocket> CappedServerSocket::createSocket(THRIFT_SOCKET client) {
    auto slot = slots_->TryTake();
    if (interruptableChildren_)
        return std::make_shared<SlottedSocket>(client, pChildInterruptSockReader_, std::move(slot));
    return std::make_shared<SlottedSocket>(client, std::move(slot));
}

std::shared_ptr<TTransport> CappedServerSocket::TryAccept() {
    HeldThriftLines held;  // the library's own line of a failed accept
    try {
        std::shared_ptr<TTransport> client = TServerSocket::acceptImpl();
        accept_failures_.Recovered();
        return client;
    } catch (const TTransportException& e) {
        // Other exceptions, such as the interruption a stop causes, must reach the server loop.
        if (!OutOfDescriptors(e)) throw;
        const std::string line = held.TakeLast();
        accept_failures_.Failed(line.empty() ? std::string("thrift server accept: ") + e.what() : line);
        return nullptr;
    }
}

std::shared_ptr<TTransport> CappedServerSocket::acceptImpl() {
    for (;;) {
        std::shared_ptr<TTransport> client = TryAccept();
        if (!client) {
            // A stop during the pause is seen by the next accept.
            trq::SleepFor(kAcceptRetry);
            continue;
        }
        // The cast holds because the base accept gets its sockets from createSocket, which makes
        // nothing else.
        auto* socket = static_cast<SlottedSocket*>(client.get());
        if (socket->admitted()) return client;
        PrintLine("thrift server refused " + socket->getPeerAddress() + ": " + std::to_string(slots_->cap()) +
                  " clients already");
        socket->close();
    }
}

}  // namespace trq::rpc
