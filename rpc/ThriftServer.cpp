#include "rpc/ThriftServer.h"

#include <thrift/concurrency/ThreadFactory.h>
#include <thrift/server/TThreadedServer.h>
#include <thrift/transport/TServerSocket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "base/Clock.h"
#include "base/PrintLine.h"
#include "rpc/ApiCallServerProcessor.h"
#include "rpc/BoundedTransport.h"
#include "rpc/CappedServerSocket.h"
#include "rpc/ThriftOutput.h"
#include "rpc/ThriftServerHandler.h"

namespace trq::rpc {

using apache::thrift::TProcessor;
using apache::thrift::concurrency::ThreadFactory;
using apache::thrift::server::TServer;
using apache::thrift::server::TServerEventHandler;
using apache::thrift::server::TThreadedServer;
using apache::thrift::transport::TServerSocket;

namespace {

void PublishStart(const ServerSettings& settings, bool ok) {
    if (settings.on_start) settings.on_start(ok);
}

// Runs once the socket listens: only then has the server started, so the
// start hand-shake is given here, and the loop's owner learns the port.
class ListeningHook : public TServerEventHandler {
  public:
    ListeningHook(const ServerSettings& settings, TServerSocket* socket, TServer* server, bool* published)
        : settings_(settings), socket_(socket), server_(server), published_(published) {}

    void preServe() override {
        if (settings_.on_listening) settings_.on_listening(socket_->getPort());
        if (settings_.control) settings_.control->Serving(server_);
        PublishStart(settings_, true);
        *published_ = true;
    }

  private:
    const ServerSettings& settings_;
    TServerSocket* socket_;
    TServer* server_;
    bool* published_;  // the loop's; preServe runs on the loop's thread
};

// Clears the control's server pointer before the server is destroyed, on
// every way out of a cycle.
struct NotServingGuard {
    ServerControl* control;
    ~NotServingGuard() {
        if (control) control->NotServing();
    }
};

}  // namespace

void ServerControl::Stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    if (serving_) serving_->stop();
}

bool ServerControl::StopRequested() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stop_;
}

void ServerControl::StopServing() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (serving_) serving_->stop();
}

void ServerControl::Serving(TServer* server) {
    std::lock_guard<std::mutex> lock(mutex_);
    serving_ = server;
    if (stop_) server->stop();
}

void ServerControl::NotServing() {
    std::lock_guard<std::mutex> lock(mutex_);
    serving_ = nullptr;
}

void RunServerCycles(const ServerSettings& settings) {
    RouteThriftOutput();
    bool published = false;
    for (;;) {
        if (settings.control && settings.control->StopRequested()) return;
        try {
            std::shared_ptr<trq_api::ApiCallIf> handler =
                settings.make_handler ? settings.make_handler() : std::make_shared<ThriftServerHandler>(settings.parts);
            std::shared_ptr<TProcessor> processor = std::make_shared<ApiCallServerProcessor>(handler);
            auto socket = std::make_shared<CappedServerSocket>(settings.bind_address, settings.port,
                                                               settings.max_clients,
                                                               static_cast<int>(settings.idle_timeout.count()));
            auto server = std::make_shared<TThreadedServer>(
                processor, socket, std::make_shared<BoundedBufferedTransportFactory>(),
                MakeBoundedProtocolFactory(), std::make_shared<ThreadFactory>(false));
            server->setServerEventHandler(
                std::make_shared<ListeningHook>(settings, socket.get(), server.get(), &published));
            NotServingGuard guard{settings.control};

            // Binds, listens (the hook gives the hand-shake), and runs each
            // connection on a thread of its own.
            server->serve();
        } catch (const std::exception& e) {
            PrintLine(std::string("in thrift_server get exception:") + e.what());
            // A first cycle that never listened is a failed start; later
            // cycles only retry.
            if (!published) {
                PublishStart(settings, false);
                published = true;
            }
        }
        if (settings.control && settings.control->StopRequested()) return;
        PrintLine("sleep 3 seconds to retry");
        trq::SleepFor(std::chrono::seconds(3));
        PrintLine("sleep 3 seconds, now retry");
    }
}

bool StartThriftServerThread(ServerSettings settings) {
    // Before any thread of the service can print.
    RouteThriftOutput();
    // The hand-shake is the first outcome the loop tells; later cycles tell
    // nobody.
    struct HandShake {
        std::promise<bool> started;
        std::atomic_flag told = ATOMIC_FLAG_INIT;
    };
    auto hand_shake = std::make_shared<HandShake>();
    std::future<bool> started = hand_shake->started.get_future();
    settings.on_start = [hand_shake](bool ok) {
        if (!hand_shake->told.test_and_set()) hand_shake->started.set_value(ok);
    };
    std::thread(thrift_server, std::move(settings)).detach();
    return started.get();
}

}  // namespace trq::rpc

void thrift_server(trq::rpc::ServerSettings settings) {
    trq::rpc::RunServerCycles(settings);
}
