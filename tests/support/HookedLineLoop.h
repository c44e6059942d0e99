// A serial line's loop for a test that keeps its own clock: a strand of the
// test's loop, with the time the clock gives, and each pause handed to the
// clock (which moves on by it) before the pause's job is posted at once. So
// the line's pauses take no real time and are kept where the test reads them.
//
// The watch over a device call's bound is a pause too, unless the loop is
// made with real-time watches: then it runs as a real timer of the strand and
// moves nothing, so a call is never given up because the clock jumped by its
// own watch.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <functional>
#include <memory>
#include <utility>

#include "core/LineLoop.h"

namespace trq::test {

class HookedLineLoop final : public LineLoop {
  public:
    HookedLineLoop(boost::asio::io_context& io, std::function<TimePoint()> now,
                   std::function<void(std::chrono::microseconds)> pause,
                   bool real_time_watches = false)
        : strand_(boost::asio::make_strand(io)),
          now_(std::move(now)),
          pause_(std::move(pause)),
          real_time_watches_(real_time_watches) {}

    TimePoint Now() const override { return now_(); }
    void Post(std::function<void()> job) override { boost::asio::post(strand_, std::move(job)); }
    void After(std::chrono::microseconds d, std::function<void()> job) override {
        if (d.count() > 0) pause_(d);
        Post(std::move(job));
    }
    void Watch(std::chrono::microseconds d, std::function<void()> job) override {
        if (!real_time_watches_) return After(d, std::move(job));
        auto timer = std::make_shared<boost::asio::steady_timer>(strand_, d);
        timer->async_wait([timer, job = std::move(job)](const boost::system::error_code&) { job(); });
    }
    bool RunsHere() const override { return strand_.running_in_this_thread(); }
    boost::asio::any_io_executor Executor() override { return strand_; }

  private:
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    const std::function<TimePoint()> now_;
    const std::function<void(std::chrono::microseconds)> pause_;
    const bool real_time_watches_;
};

}  // namespace trq::test
