// The real port manager over pseudo-terminals on a sample loop of its own,
// handed to the bridges and the live view as start-up hands its own. Pauses
// of the port layer run on a simulated clock, so writes do not wait their
// 50 ms.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "ports/DevManager.h"
#include "tests/ports/PortFakes.h"
#include "tests/support/PtyPair.h"
#include "tests/support/SimClock.h"

namespace trq::test {

class PortSite {
  public:
    // Serial indexes backed by a pty each, open at 9600 baud, on a loop of
    // `threads` threads made with `concurrency_hint` (the daemon's sample loop
    // is made with 1: see main/main.cpp).
    explicit PortSite(std::vector<int> indexes, int threads = 3,
                      int concurrency_hint = BOOST_ASIO_CONCURRENCY_HINT_DEFAULT)
        : io_(concurrency_hint) {
        for (int i : indexes) {
            ptys_[i] = std::make_unique<PtyPair>();
            board_.SetNode(i, ptys_[i]->slavePath());
        }
        DevManager::Env env;
        env.board = &board_;
        env.sink = sink_;
        env.set_cache_text = [](const std::string&, const std::string&, unsigned) {};
        env.diai_interval = 99;  // a sampling pass only when a test runs one; re-armed timers stay far off
        manager_ = std::make_unique<DevManager>(io_, env);
        for (int i : indexes) manager_->OpenSP(i, 9600, 8, 1);
        for (int t = 0; t < threads; ++t) threads_.emplace_back([this] { io_.run(); });
    }
    ~PortSite() {
        guard_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }
    PortSite(const PortSite&) = delete;
    PortSite& operator=(const PortSite&) = delete;

    boost::asio::io_context& io() { return io_; }
    DevManager& manager() { return *manager_; }
    PtyPair& pty(int index) { return *ptys_.at(index); }
    RecordingSink& sink() { return *sink_; }
    FakeBoard& board() { return board_; }
    SimClock& clock() { return clock_; }

  private:
    LogSwitchesGuard log_switches_;
    SimClock clock_;
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{io_.get_executor()};
    FakeBoard board_;
    std::map<int, std::unique_ptr<PtyPair>> ptys_;
    std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
    std::unique_ptr<DevManager> manager_;
    std::vector<std::thread> threads_;
};

}  // namespace trq::test
