// The port layer's test fixture: the port options a test hands its ports and
// manager (a DevManager::Env), the log switches put back after the test, an optional simulated
// clock, the sample loop (run on threads only when the
// test asks), a pty pair, the recording serial layer, the scripted board, the
// recording device core and the cache writes a manager made here performs.
//
// Threads: the loop's threads start in RunLoop and end in TearDown (or
// StopLoop); a derived fixture releases its ports and manager before that.
// The recorded cache writes are guarded by their own mutex.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ports/DevManager.h"
#include "ports/SPDev.h"
#include "tests/ports/PortFakes.h"
#include "tests/support/PtyPair.h"
#include "tests/support/SimClock.h"

namespace trq::test {

class PortFixture : public ::testing::Test {
  protected:
    struct CacheWrite {
        std::string key, value;
        unsigned expiry;
    };

    void TearDown() override { StopLoop(); }

    // From now on the time seam runs on a simulated clock.
    void UseSimulatedClock() { sim_.emplace(); }
    // Runs the loop on `threads` threads until StopLoop.
    void RunLoop(int threads);
    void StopLoop();

    // A port's or a manager's environment over the fixture's doubles and the
    // port options of options_ (port `index`'s entries of the lists); the
    // manager's cache writes are recorded.
    SPDev::Env PortEnv(int index = 0);
    DevManager::Env ManagerEnv();
    std::vector<CacheWrite> CacheWrites() const;

    // The port options this test's ports and manager are made with (the
    // option's defaults unless the test sets them): board_version,
    // diai_interval, sp_sync, sp_debug, sp_monitor. ManagerEnv hands the
    // fixture's doubles in place of its ops, board, sink and cache writer.
    DevManager::Env options_;
    LogSwitchesGuard log_switches_;
    std::optional<SimClock> sim_;
    boost::asio::io_context io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
    std::vector<std::thread> loop_;
    PtyPair pty_;
    RecordingSerialOps ops_;
    FakeBoard board_;
    std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();

  private:
    mutable std::mutex cache_mutex_;
    std::vector<CacheWrite> cache_;  // cache_mutex_
};

}  // namespace trq::test
