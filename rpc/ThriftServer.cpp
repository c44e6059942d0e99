#include "rpc/ThriftServer.h"

#include <thrift/concurrency/ThreadFactory.h>
#include <thrift/server/TThreadedServer.h>
#include <thrift/transport/TServerSocket.h>

#include <chrono>
#include <future>
#include <optional>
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

void TellStart(const ServerSettings& settings, StartOutcome outcome) {
    if (settings.on_start) settings.on_start(outcome);
}

// The first cycle that does not listen tells the hand-shake why; a later one
// only retries.
void TellFirstFailure(const ServerSettings& settings, bool* told, StartOutcome outcome) {
    if (*told) return;
    *told = true;
    TellStart(settings, outcome);
}

// Runs once the socket listens: only then has the server started, so the
// start hand-shake is given here, and the loop's owner learns the port.
class ListeningHook : public TServerEventHandler {
  public:
    ListeningHook(const ServerSettings& settings, TServerSocket* socket, TServer* server, bool* told)
        : settings_(settings), socket_(socket), server_(server), told_(told) {}

    void preServe() override {
        if (settings_.on_listening) settings_.on_listening(socket_->getPort());
        if (settings_.control) settings_.control->Serving(server_);
        TellStart(settings_, StartOutcome::kListening);
        *told_ = true;
    }

  private:
    const ServerSettings& settings_;
    TServerSocket* socket_;
    TServer* server_;
    bool* told_;  // the loop's; preServe runs on the loop's thread
};

// Clears the control's server pointer before the server is destroyed, on
// every way out of a cycle.
struct NotServingGuard {
    ServerControl* control;
    ~NotServingGuard() {
        if (control) control->NotServing();
    }
};

void PrintCycleFailure(const std::exception& e) {
    PrintLine(std::string("in thrift_server get exception:") + e.what());
}

std::shared_ptr<TThreadedServer> BuildServer(const ServerSettings& settings, bool* told) {
    std::shared_ptr<trq_api::ApiCallIf> handler = settings.make_handler
                                                      ? settings.make_handler()
                                                      : std::make_shared<ThriftServerHandler>(settings.parts);
    std::shared_ptr<TProcessor> processor = std::make_shared<ApiCallServerProcessor>(handler);
    auto socket =
        std::make_shared<CappedServerSocket>(settings.bind_address, settings.port, settings.max_clients,
                                             static_cast<int>(settings.idle_timeout.count()));
    auto server = std::make_shared<TThreadedServer>(
        processor, socket, std::make_shared<BoundedBufferedTransportFactory>(), MakeBoundedProtocolFactory(),
        std::make_shared<ThreadFactory>(false));
    server->setServerEventHandler(
        std::make_shared<ListeningHook>(settings, socket.get(), server.get(), told));
    return server;
}

// One cycle: build, listen and serve until serving ends. Objects that cannot
// be built fail the start; a socket that cannot listen (the port is held)
// only makes the loop retry.
void RunCycle(const ServerSettings& settings, bool* told) {
    std::shared_ptr<TThreadedServer> server;
    try {
        server = BuildServer(settings, told);
    } catch (const std::exception& e) {
        PrintCycleFailure(e);
        TellFirstFailure(settings, told, StartOutcome::kFailed);
        return;
    }
    NotServingGuard guard{settings.control};
    try {
        // Binds, listens (the hook gives the hand-shake), and runs each
        // connection on a thread of its own; once it listens, the library
        // keeps its own failures inside.
        server->serve();
    } catch (const std::exception& e) {
        PrintCycleFailure(e);
        TellFirstFailure(settings, told, StartOutcome::kRetrying);
    }
}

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
    bool told = false;  // a cycle has listened, or the first one told why not
    for (;;) {
        if (settings.control && settings.control->StopRequested()) return;
        RunCycle(settings, &told);
        if (settings.control && settings.control->StopRequested()) return;
        PrintLine("sleep 3 seconds to retry");
        trq::SleepFor(std::chrono::seconds(3));
        PrintLine("sleep 3 seconds, now retry");
    }
}

StartOutcome StartThriftServerThread(ServerSettings settings) {
    // Before any thread of the service can print.
    RouteThriftOutput();
    // Told on the server thread only, one outcome after the other.
    struct HandShake {
        std::promise<StartOutcome> first;
        std::optional<StartOutcome> first_told;
        bool success_printed = false;
    };
    auto hand_shake = std::make_shared<HandShake>();
    std::future<StartOutcome> first = hand_shake->first.get_future();
    settings.on_start = [hand_shake](StartOutcome outcome) {
        HandShake& h = *hand_shake;
        // Once, when the service first listens; never after a failed start,
        // which ends the process.
        if (outcome == StartOutcome::kListening && !h.success_printed &&
            h.first_told != StartOutcome::kFailed) {
            PrintLine("thrift server start success");
            h.success_printed = true;
        }
        if (h.first_told) return;
        h.first_told = outcome;
        h.first.set_value(outcome);
    };
    std::thread(thrift_server, std::move(settings)).detach();
    return first.get();
}

}  // namespace trq::rpc

void thrift_server(trq::rpc::ServerSettings settings) {
    trq::rpc::RunServerCycles(settings);
}
