// Small helpers shared by the central-link tests.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <thread>

namespace trq::test {

// Polls pred until it holds (true) or the limit, which only bounds a hung
// test, has passed (false).
inline bool Eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

// An io_context run by one thread for the life of the object.
class LoopThread {
  public:
    LoopThread() : guard_(boost::asio::make_work_guard(ioc)), thread_([this] { ioc.run(); }) {}
    ~LoopThread() { Stop(); }
    void Stop() {
        if (thread_.joinable()) {
            ioc.stop();
            thread_.join();
        }
    }
    boost::asio::io_context ioc;

  private:
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::thread thread_;
};

}  // namespace trq::test
