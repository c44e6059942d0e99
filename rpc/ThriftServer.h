// The RPC server thread of the ApiCall service. Kept free of Thrift headers:
// start-up includes it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "rpc/DaemonParts.h"

namespace apache::thrift::server {
class TServer;
}
namespace trq_api {
class ApiCallIf;
}
namespace trq::rpc {
// The service has no login: it listens for local clients only unless a site
// names another address.
inline constexpr char kDefaultBindAddress[] = "127.0.0.1";
}  // namespace trq::rpc

namespace trq::rpc {

// Lets another thread end a server loop (tests, benchmarks). Thread-safe.
class ServerControl {
  public:
    // Stops the current server, if any, and ends the loop after it.
    void Stop();
    bool StopRequested() const;
    // Stops the current server, if any; the loop builds it again.
    void StopServing();

    // For the loop: the server now listens (stopped at once when a stop was
    // asked before), and no longer serves.
    void Serving(apache::thrift::server::TServer* server);
    void NotServing();

  private:
    mutable std::mutex mutex_;
    bool stop_ = false;                                   // guarded by mutex_
    apache::thrift::server::TServer* serving_ = nullptr;  // guarded by mutex_
};

// How the start of a cycle went, as the start hand-shake tells it.
enum class StartOutcome {
    kListening,  // its socket listens
    kRetrying,   // its socket could not listen (the port is held); the loop retries
    kFailed,     // its objects could not be built
};

struct ServerSettings {
    std::string bind_address = kDefaultBindAddress;
    // The option thrift_port (9000). Unlike the option, {} holds 0, the port
    // the system picks, so a server made on its own never takes the daemon's.
    int port = 0;
    // Makes the handler of one cycle; empty: a ThriftServerHandler on the
    // daemon's services over parts.
    std::function<std::shared_ptr<trq_api::ApiCallIf>()> make_handler;
    DaemonParts parts;
    // Told the bound port each time a cycle starts listening.
    std::function<void(int port)> on_listening;
    // The start hand-shake: told kListening each time a cycle listens, and
    // once, when the first cycle does not listen, why (kRetrying or kFailed).
    std::function<void(StartOutcome)> on_start;
    // Ends the loop when asked; null: the loop runs for ever.
    ServerControl* control = nullptr;
    // Connections served at once; one more is closed at once with a line
    // (the option thrift_max_clients).
    int max_clients = 64;
    // A connection waiting this long for its next call is closed; 0: never
    // (the option thrift_idle_timeout, in seconds).
    std::chrono::milliseconds idle_timeout{std::chrono::minutes(5)};
};

// The server loop itself: the cycles of thrift_server with settings.
void RunServerCycles(const ServerSettings& settings);

// Starts thrift_server on a detached thread (it lives as long as the process)
// and waits, without a time limit, for the first outcome of its start
// hand-shake, which it keeps to itself (the settings' own on_start is not
// called), and returns it. Prints "thrift server start success" when the
// service first listens: before it returns when the port is free, later, from
// the server thread, when the port was held at first and start-up went on.
StartOutcome StartThriftServerThread(ServerSettings settings);

}  // namespace trq::rpc

// Body of the RPC server thread: builds a handler on the daemon's services
// over the settings' parts, the dispatcher and a threaded server on the
// settings' address and port with their caps, serves, and builds everything
// again 3 seconds after serving ends or fails. Each cycle gives the start
// hand-shake once its socket listens. When the first cycle does not listen,
// it tells why instead, so start-up never waits for ever nor claims a service
// that is not there: a held port is retried while start-up goes on, objects
// that cannot be built are a failed start. Never returns.
void thrift_server(trq::rpc::ServerSettings settings);
