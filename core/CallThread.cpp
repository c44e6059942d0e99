#include "core/CallThread.h"

#include <sys/resource.h>

#include <algorithm>
#include <system_error>
#include <utility>

std::size_t CallThread::StackSize() {
    rlimit lim{};
    std::size_t size = kMinStackSize;
    if (getrlimit(RLIMIT_STACK, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
        size = std::max<std::size_t>(size, lim.rlim_cur);
    return size;
}

CallThread::CallThread() {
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
    static_cast<CallThread*>(self)->Loop();
    return nullptr;
}

void CallThread::Loop() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
        cv_.wait(lk, [this] { return ending_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lk.unlock();
        job();
        job = nullptr;  // what the job held goes on this thread, before the next
        lk.lock();
    }
}

void CallThread::Post(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> lk(mu_);
        jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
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
    cv_.notify_one();
    if (OnThisThread()) {
        pthread_detach(thread_);
        return;
    }
    pthread_join(thread_, nullptr);
}
