// An ApiCall server loop on a thread of its own, on 127.0.0.1 and a port the
// system picks (or a given one), for tests and benchmarks; plus clients.
#pragma once

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ApiCall.h"
#include "rpc/ThriftServer.h"

namespace trq::test {

class RpcTestServer {
  public:
    using HandlerMaker = std::function<std::shared_ptr<trq_api::ApiCallIf>()>;

    // adjust: changes to the loop's settings (caps, time-outs) before it starts.
    explicit RpcTestServer(HandlerMaker make_handler, int port = 0,
                           const std::function<void(rpc::ServerSettings&)>& adjust = {});
    ~RpcTestServer();  // stops the loop and waits for it
    RpcTestServer(const RpcTestServer&) = delete;
    RpcTestServer& operator=(const RpcTestServer&) = delete;

    // The bound port once listening (waits; 0 when it did not listen within
    // the limit, which only bounds a hung test).
    int WaitListening(std::chrono::milliseconds limit = std::chrono::seconds(60));
    // How many times a cycle started listening.
    int ListenCount();
    // Ends the current serving; the loop builds its server again.
    void StopServing() { control_.StopServing(); }
    void Stop();

  private:
    rpc::ServerControl control_;
    std::mutex mutex_;
    std::condition_variable cond_;
    int port_ = 0;          // guarded by mutex_
    int listen_count_ = 0;  // guarded by mutex_
    std::thread thread_;
};

// A connected client speaking the service's wire form (buffered transport,
// binary protocol).
struct RpcClient {
    explicit RpcClient(int port);
    ~RpcClient();
    std::shared_ptr<apache::thrift::transport::TSocket> socket;
    std::shared_ptr<apache::thrift::transport::TTransport> transport;
    std::shared_ptr<apache::thrift::protocol::TProtocol> protocol;
    std::unique_ptr<trq_api::ApiCallClient> api;
};

}  // namespace trq::test
