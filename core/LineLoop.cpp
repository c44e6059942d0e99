/*
 * Runs a line's jobs, its pauses and its executor's handlers through one strand of the caller's
 * io_context, which must outlive the loop.
 */
#include "core/LineLoop.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace {

class StrandLoop final : public LineLoop {
  public:
    StrandLoop(boost::asio::io_context& io, std::function<TimePoint()> now)
        : strand_(boost::asio::make_strand(io)), now_(std::move(now)) {}

    TimePoint Now() const override { return now_ ? now_() : Clock::now(); }
    void Post(std::function<void()> job) override { boost::asio::post(strand_, std::move(job)); }
    void After(std::chrono::microseconds d, std::function<void()> job) override {
        if (d.count() <= 0) return Post(std::move(job));
        // The handler shares ownership of the timer: without that the timer would be destroyed as
        // After returns, cancelling the wait, and job would run early since the error code is
        // ignored. Built on the strand, it completes there.
        auto timer = std::make_shared<boost::asio::steady_timer>(strand_, d);
        timer->async_wait([timer, job = std::move(job)](const boost::system::error_code&) { job(); });
    }
    bool RunsHere() const override { return strand_.running_in_this_thread(); }
    boost::asio::any_io_executor Executor() override { return strand_; }

  private:
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    std::function<TimePoint()> now_;
};

}  // namespace

std::shared_ptr<LineLoop> MakeStrandLoop(boost::asio::io_context& io, std::function<LineLoop::TimePoint()> now) {
    return std::make_shared<StrandLoop>(io, std::move(now));
}
