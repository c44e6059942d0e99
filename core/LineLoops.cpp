#include "core/LineLoops.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <thread>

#include "base/PrintLine.h"
#include "core/PortKeys.h"

namespace {
thread_local const PortLoop* running_loop = nullptr;
}  // namespace

std::shared_ptr<PortLoop> PortLoop::Start() {
    auto loop = std::make_shared<PortLoop>();
    loop->self_ = loop;
    std::thread([raw = loop.get()] { raw->Run(); }).detach();
    return loop;
}

// A deadline that has passed runs first; else the loop waits for one
// handler, at most until the next deadline. The work guard keeps it waiting
// while the loop is idle.
void PortLoop::Run() {
    const std::shared_ptr<PortLoop> self = std::move(self_);
    running_loop = this;
    auto work = boost::asio::make_work_guard(io_);
    while (!ending_) {
        try {
            RunOnce();
        } catch (const std::exception& e) {
            // A handler that could not go on (memory the system would not
            // give) ends itself only: the port's loop goes on.
            trq::PrintLine("port loop handler failed: ", e.what());
        }
    }
    // What is left goes here, unrun: a job may hold the loop itself.
    due_.clear();
    std::vector<std::function<void()>> soon;
    {
        std::lock_guard<std::mutex> lk(soon_mu_);
        soon.swap(soon_);
        closed_ = true;
    }
    soon.clear();
    running_loop = nullptr;
}

void PortLoop::RunOnce() {
    if (RunDue()) return;
    const TimePoint next = due_.empty() ? TimePoint::max() : due_.begin()->first;
    {
        std::lock_guard<std::mutex> lk(soon_mu_);
        if (!soon_.empty()) return;
        waits_until_ = next;
    }
    if (next == TimePoint::max()) {
        io_.run_one();
    } else {
        io_.run_one_until(next);
    }
    std::lock_guard<std::mutex> lk(soon_mu_);
    waits_until_ = Clock::now();  // busy: a job posted now is taken before the next wait
}

bool PortLoop::RunDue() {
    std::vector<std::function<void()>> soon;
    {
        std::lock_guard<std::mutex> lk(soon_mu_);
        soon.swap(soon_);
    }
    for (auto& job : soon) job();
    if (!soon.empty()) return true;
    if (due_.empty() || due_.begin()->first > Clock::now()) return false;
    auto job = std::move(due_.begin()->second);
    due_.erase(due_.begin());
    job();
    return true;
}

// Once the loop ends, a job handed to it goes at once, unrun, with what it
// holds (a late call's end holds its line, which holds the loop).
void PortLoop::PostWithin(std::chrono::microseconds slack, std::function<void()> job) {
    bool wake = false;
    {
        std::unique_lock<std::mutex> lk(soon_mu_);
        if (closed_ || ending_) {
            lk.unlock();
            return;  // job goes here, outside the lock
        }
        soon_.push_back(std::move(job));
        wake = waits_until_ - Clock::now() > slack;
    }
    if (wake) boost::asio::post(io_, [] {});
}

void PortLoop::Post(std::function<void()> job) {
    if (ending_) return;
    boost::asio::post(io_, std::move(job));
}

void PortLoop::After(std::chrono::microseconds d, std::function<void()> job) {
    if (d.count() <= 0) return Post(std::move(job));
    due_.emplace(Clock::now() + d, std::move(job));
}

bool PortLoop::RunsHere() const {
    return running_loop == this;
}

bool PortLoop::InPortLoop() {
    return running_loop != nullptr;
}

void PortLoop::End() {
    ending_ = true;
    io_.stop();
}

LineLoops::~LineLoops() {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& [key, loop] : loops_) loop->End();
}

std::shared_ptr<PortLoop> LineLoops::LoopOf(int port_key) {
    if (port_key < 0 || port_key >= trq::kMaxLocalPort) return nullptr;
    std::lock_guard<std::mutex> lk(mu_);
    auto& loop = loops_[port_key];
    if (!loop) loop = PortLoop::Start();
    return loop;
}

std::shared_ptr<boost::asio::io_context> LineLoops::ContextOf(int index) {
    auto loop = LoopOf(index);
    return loop ? std::shared_ptr<boost::asio::io_context>(loop, &loop->Context()) : nullptr;
}
