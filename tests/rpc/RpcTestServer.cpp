#include "tests/rpc/RpcTestServer.h"

namespace trq::test {

using namespace apache::thrift;

RpcTestServer::RpcTestServer(HandlerMaker make_handler, int port,
                             const std::function<void(rpc::ServerSettings&)>& adjust) {
    rpc::ServerSettings settings;
    settings.port = port;
    settings.make_handler = std::move(make_handler);
    settings.control = &control_;
    settings.on_listening = [this](int bound) {
        std::lock_guard<std::mutex> lock(mutex_);
        port_ = bound;
        ++listen_count_;
        cond_.notify_all();
    };
    if (adjust) adjust(settings);
    thread_ = std::thread([settings] { rpc::RunServerCycles(settings); });
}

RpcTestServer::~RpcTestServer() {
    Stop();
}

void RpcTestServer::Stop() {
    control_.Stop();
    if (thread_.joinable()) thread_.join();
}

int RpcTestServer::WaitListening(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait_for(lock, limit, [this] { return listen_count_ > 0; });
    return port_;
}

int RpcTestServer::ListenCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return listen_count_;
}

RpcClient::RpcClient(int port) {
    socket = std::make_shared<transport::TSocket>("127.0.0.1", port);
    transport = std::make_shared<transport::TBufferedTransport>(socket);
    protocol = std::make_shared<protocol::TBinaryProtocol>(transport);
    api = std::make_unique<trq_api::ApiCallClient>(protocol);
    transport->open();
}

RpcClient::~RpcClient() {
    try {
        transport->close();
    } catch (...) {
    }
}

}  // namespace trq::test

// ThreadSanitizer: libthrift is not instrumented, so the reference counts it
// drops on connection threads are invisible to it, and the per-connection
// transports and protocols that the acceptor thread frees after a connection
// has ended look racy. Only reports in which the acceptor takes part are
// suppressed; handler code runs on connection threads and stays checked.
extern "C" const char* __tsan_default_suppressions() {
    return "race:TServerFramework::serve\n";
}
