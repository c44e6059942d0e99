// The threads of a running device manager in a test: the sample loop on two
// threads (so a device call that blocks one leaves the other port's chunks
// going), the work loop and the controller loop; and, on demand, a ticker
// that runs the simulated clock 20 times faster than the real one, with the
// alarm engine's timer pass every simulated second.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <thread>
#include <vector>

#include "alarm/engine/ThresholdController.h"
#include "core/DriverManager.h"
#include "tests/support/SimClock.h"

namespace trq::test {

class SiteLoops {
  public:
    SiteLoops(boost::asio::io_context& sample, boost::asio::io_context& work,
              boost::asio::io_context& controller)
        : sample_(sample), work_(work), controller_(controller) {}
    ~SiteLoops() { Stop(nullptr); }

    void Start() {
        controller_.restart();
        for (auto* loop : {&sample_, &sample_, &work_, &controller_}) {
            guards_.push_back(boost::asio::make_work_guard(*loop));
            threads_.emplace_back([loop] { loop->run(); });
        }
    }
    void StartTicking(SimClock& clock, ThresholdController& engine) {
        ticking_ = true;
        ticker_ = std::thread([this, &clock, &engine] {
            while (ticking_) {
                clock.Advance(std::chrono::seconds(1));
                engine.RunTimerPass();
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    }
    // Stops the ticker, the manager (when given) and the loops; the sample
    // and work loops can run again afterwards.
    void Stop(DriverManager* manager) {
        ticking_ = false;
        if (ticker_.joinable()) ticker_.join();
        if (manager) manager->Stop();
        guards_.clear();
        sample_.stop();
        work_.stop();
        controller_.stop();
        for (auto& t : threads_) t.join();
        threads_.clear();
        if (manager) manager->SetController(nullptr);
        // A report's notice to the controller may still be queued, holding
        // the manager: it runs here, with no controller left to tell.
        controller_.restart();
        controller_.poll();
        sample_.restart();
        work_.restart();
    }

  private:
    boost::asio::io_context& sample_;
    boost::asio::io_context& work_;
    boost::asio::io_context& controller_;
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;
    std::vector<std::thread> threads_;
    std::atomic<bool> ticking_{false};
    std::thread ticker_;
};

}  // namespace trq::test
