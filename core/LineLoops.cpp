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

// What was posted runs first, then a deadline that has passed; else the
// loop waits for one handler (or a post's wake-up), at most until the next
// deadline. The work guard keeps it waiting while the loop is idle.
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

// Posted jobs keep the port's handlers waiting for a round at most this
// many rounds, so a job that posts itself again and again starves no read.
constexpr int kFairRounds = 64;

void PortLoop::RunOnce() {
    if (RunDue()) {
        if (++busy_rounds_ % kFairRounds == 0) io_.poll_one();
        return;
    }
    busy_rounds_ = 0;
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
    for (auto& job : soon) {
        if (ending_) break;  // the rest goes unrun
        RunJob(job);
    }
    if (!soon.empty()) return true;
    if (due_.empty() || due_.begin()->first > Clock::now()) return false;
    auto job = std::move(due_.begin()->second);
    due_.erase(due_.begin());
    if (job) RunJob(job);  // none: a WakeBy
    return true;
}

void PortLoop::RunJob(std::function<void()>& job) {
    try {
        job();
    } catch (const std::exception& e) {
        trq::PrintLine("port loop handler failed: ", e.what());
    }
}

// Once the loop ends, a job handed to it goes at once, unrun, with what it
// holds (a late call's end holds its line, which holds the loop). The loop's
// own thread runs what it posts before it waits again.
bool PortLoop::Queue(std::chrono::microseconds slack, std::function<void()> job) {
    std::unique_lock<std::mutex> lk(soon_mu_);
    if (closed_ || ending_) {
        lk.unlock();
        job = nullptr;  // here, outside the lock
        return false;
    }
    soon_.push_back(std::move(job));
    return !RunsHere() && waits_until_ - Clock::now() > slack;
}

void PortLoop::PostWithin(std::chrono::microseconds slack, std::function<void()> job) {
    if (Queue(slack, std::move(job))) boost::asio::post(io_, [] {});
}

void PortLoop::Post(std::function<void()> job) {
    PostWithin(std::chrono::microseconds(0), std::move(job));
}

void PortLoop::After(std::chrono::microseconds d, std::function<void()> job) {
    if (d.count() <= 0) return Post(std::move(job));
    due_.emplace(Clock::now() + d, std::move(job));
}

void PortLoop::WakeBy(TimePoint at) {
    if (at > Clock::now()) due_.emplace(at, nullptr);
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
