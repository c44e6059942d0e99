// Process-wide objects: the event loops. Start-up creates each once and never
// replaces it; they are final before any reader thread exists, so no lock
// guards them.
#pragma once

#include <boost/asio/io_context.hpp>

// The four event loops (see docs/ARCHITECTURE.md for what runs on each).
extern boost::asio::io_context gControllerIoContext;  // 1 thread: the controller plug-in
extern boost::asio::io_context gSampleIoContext;      // sample_thread_num threads: polling, sampling
extern boost::asio::io_context gNetIoContext;         // 1 thread: WebSocket, central server, broker
extern boost::asio::io_context gWorkIoContext;        // work_thread_num threads: jobs, network ports
