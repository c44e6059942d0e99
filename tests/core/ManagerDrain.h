// Taking a device manager down in a test or benchmark site.
#pragma once

#include <boost/asio/io_context.hpp>

#include "core/DriverManager.h"
#include "tests/core/DriverManagerPeer.h"

namespace trq::test {

// Stops the manager and its timers and runs what its loops (stopped already)
// still hold, so every handler that keeps the manager alive lets it go.
inline void DrainManager(DriverManager& manager, boost::asio::io_context& work,
                         boost::asio::io_context& sample) {
    manager.Stop();
    DriverManagerPeer(manager).CancelTimers();
    for (auto* loop : {&work, &sample, &work}) {
        loop->restart();
        loop->poll();
    }
}

}  // namespace trq::test
