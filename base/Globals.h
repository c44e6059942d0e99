// Process-wide objects: the event loops, the central link's TLS context and
// the RPC start hand-shake. Start-up creates each once and never replaces it;
// they are final before any reader thread exists, so no lock guards them.
#pragma once

#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <mutex>

namespace boost::asio::ssl {
class context;
}

// The four event loops (see docs/ARCHITECTURE.md for what runs on each).
extern boost::asio::io_context gControllerIoContext;  // 1 thread: the controller plug-in
extern boost::asio::io_context gSampleIoContext;      // sample_thread_num threads: polling, sampling
extern boost::asio::io_context gNetIoContext;         // 1 thread: WebSocket, central server, broker
extern boost::asio::io_context gWorkIoContext;        // work_thread_num threads: jobs, network ports

// Client context of the central-server session: generic TLS method,
// compression off; configured by start-up.
extern boost::asio::ssl::context& gSslContext;

// RPC start hand-shake: once its socket listens (or its first start failed),
// the server thread sets gThriftStartOk and gThriftStarted under the mutex and
// signals once; main waits for gThriftStarted.
extern std::mutex gThriftStartMutex;
extern std::condition_variable gThriftStartCond;
extern bool gThriftStarted;
extern bool gThriftStartOk;
