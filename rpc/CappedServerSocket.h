// The RPC service's listening socket. It serves at most max_clients
// connections at once: one more is closed at once with one line, so idle
// clients cannot take the process's descriptors and threads. A connection
// that waits longer than the idle time-out for its next call (or for its
// client to take an answer) is closed; a call being handled is not waiting.
// An accept that fails for want of descriptors is tried again after a pause
// instead of ending the server; its line is printed once, then once with a
// count every few seconds while the failures last and when they end.
//
// Threads: accepts run on the server thread; a connection gives its slot
// back when its own thread closes it.
#pragma once

#include <thrift/transport/TServerSocket.h>
#include <thrift/transport/TSocket.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/ConnectionSlots.h"
#include "base/RepeatedFailureLine.h"

namespace trq::rpc {

class CappedServerSocket : public apache::thrift::transport::TServerSocket {
  public:
    static constexpr std::chrono::milliseconds kAcceptRetry{100};
    // Repeated accept failures within this window are told as one count.
    static constexpr std::chrono::seconds kAcceptFailureWindow{5};

    // idle_timeout_ms 0: no limit.
    CappedServerSocket(const std::string& address, int port, int max_clients, int idle_timeout_ms);

    int in_use() const { return slots_->in_use(); }

  protected:
    std::shared_ptr<apache::thrift::transport::TTransport> acceptImpl() override;
    std::shared_ptr<apache::thrift::transport::TSocket> createSocket(THRIFT_SOCKET client) override;

  private:
    // One accept; null when it failed for want of descriptors.
    std::shared_ptr<apache::thrift::transport::TTransport> TryAccept();

    std::shared_ptr<ConnectionSlots> slots_;
    trq::RepeatedFailureLine accept_failures_{kAcceptFailureWindow};  // server thread only
};

}  // namespace trq::rpc
