#include "core/CallThread.h"

#include <sys/resource.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>

std::size_t CallThread::StackSize() {
    rlimit lim{};
    std::size_t size = kMinStackSize;
    if (getrlimit(RLIMIT_STACK, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
        size = std::max<std::size_t>(size, lim.rlim_cur);
    return size;
}

namespace {
thread_local bool in_loop_handler = false;
}  // namespace

CallThread::CallThread(boost::asio::io_context* loop) : loop_(loop) {
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc == 0) rc = pthread_attr_setstacksize(&attr, StackSize());
    if (rc == 0) rc = pthread_attr_setguardsize(&attr, kGuardSize);
    if (rc == 0) rc = pthread_create(&thread_, &attr, &CallThread::Main, this);
    pthread_attr_destroy(&attr);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "serial line thread");
}

CallThread::~CallThread() {
    Join();
}

void* CallThread::Main(void* self) {
    static_cast<CallThread*>(self)->Run();
    return nullptr;
}

// With a loop the thread sleeps in it, not on cv_: a job posted from another
// thread nudges it.
void CallThread::Run() {
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    if (loop_) work.emplace(loop_->get_executor());
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
        if (!loop_) cv_.wait(lk, [this] { return ending_ || !jobs_.empty(); });
        if (!jobs_.empty()) {
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lk.unlock();
            job();
            job = nullptr;  // what the job held goes on this thread, before the next
            lk.lock();
            continue;
        }
        if (ending_) return;
        lk.unlock();
        RunOne();
        lk.lock();
    }
}

// A deadline that has passed runs first; else the loop waits for one
// handler, at most until the next deadline. The thread's work guard keeps it
// waiting while the loop is idle.
void CallThread::RunOne() {
    struct InHandler {
        bool outer = std::exchange(in_loop_handler, true);
        ~InHandler() { in_loop_handler = outer; }
    } in_handler;
    std::function<void()> fn;
    std::optional<std::chrono::steady_clock::time_point> next;
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (!due_.empty()) {
            const auto first = due_.begin();
            if (first->first <= std::chrono::steady_clock::now()) {
                fn = std::move(first->second);
                due_.erase(first);
            } else {
                next = first->first;
            }
        }
        if (!fn) waits_until_ = next.value_or(std::chrono::steady_clock::time_point::max());
    }
    if (fn) return fn();
    if (next) {
        loop_->run_one_until(*next);
    } else {
        loop_->run_one();
    }
}

void CallThread::After(std::chrono::microseconds d, std::function<void()> fn) {
    {
        std::lock_guard<std::mutex> lk(mu_);
        due_.emplace(std::chrono::steady_clock::now() + d, std::move(fn));
    }
    Nudge();
}

void CallThread::PostWithin(std::chrono::microseconds slack, std::function<void()> fn) {
    const auto now = std::chrono::steady_clock::now();
    bool wake = false;
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (ending_) return;
        due_.emplace(now, std::move(fn));
        wake = waits_until_ - now > slack;
    }
    if (wake) Nudge();
}

void CallThread::RunLoopUntil(const std::function<bool()>& done) {
    while (!done()) RunOne();
}

void CallThread::Nudge() {
    if (loop_ && !OnThisThread()) boost::asio::post(*loop_, [] {});
}

bool CallThread::InLoopHandler() {
    return in_loop_handler;
}

bool CallThread::Post(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (ending_) return false;
        jobs_.push_back(std::move(job));
    }
    if (loop_) {
        Nudge();
    } else {
        cv_.notify_one();
    }
    return true;
}

bool CallThread::OnThisThread() const {
    return pthread_equal(thread_, pthread_self()) != 0;
}

void CallThread::Join() {
    if (joined_) return;
    joined_ = true;
    {
        std::lock_guard<std::mutex> lk(mu_);
        ending_ = true;
    }
    if (loop_) Nudge();
    cv_.notify_one();
    if (OnThisThread()) {
        pthread_detach(thread_);
        return;
    }
    pthread_join(thread_, nullptr);
}
