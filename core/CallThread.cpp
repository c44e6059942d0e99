/*
 * Jobs run one at a time, in the order they were handed over, on a detached thread. Make starts
 * that thread; Run and End both go through Hand, which queues under mu_ and wakes the thread only
 * if it sleeps. An empty function is the end mark, so Run drops empty jobs and End alone can queue
 * one.
 */
#include "core/CallThread.h"

#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/PrintLine.h"

namespace {

constexpr std::size_t kGuardSize = 1024 * 1024;
constexpr std::size_t kSmallGuardSize = 64 * 1024;

}  // namespace

std::size_t CallThread::DefaultStackSize() {
    rlimit lim{};
    std::size_t size = kMinStackSize;
    if (getrlimit(RLIMIT_STACK, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
        size = std::max<std::size_t>(size, lim.rlim_cur);
    return size;
}

std::shared_ptr<CallThread> CallThread::Make(std::size_t stack_size, std::string* error) {
    const std::size_t stack = stack_size == 0 ? DefaultStackSize() : std::max(stack_size, kSmallestStack);
    auto thread = std::make_shared<CallThread>();
    thread->self_ = thread;
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc == 0) rc = pthread_attr_setstacksize(&attr, stack);
    // The guard follows the stack size: a 1 MiB stack gets 64 KiB, one of 8 MiB or more gets 1
    // MiB.
    if (rc == 0) rc = pthread_attr_setguardsize(&attr, stack >= kMinStackSize ? kGuardSize : kSmallGuardSize);
    if (rc == 0) rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t id{};
    if (rc == 0) rc = pthread_create(&id, &attr, &CallThread::Main, thread.get());
    pthread_attr_destroy(&attr);
    if (rc == 0) return thread;
    // No thread took this reference over, so the object would keep itself alive for good without
    // the reset.
    thread->self_.reset();
    if (error) *error = std::strerror(rc);
    return nullptr;
}

void* CallThread::Main(void* raw) {
    std::shared_ptr<CallThread> self = std::move(static_cast<CallThread*>(raw)->self_);
    self->Loop();
    return nullptr;
}

// What a job held goes on this thread, before the next job.
void CallThread::Loop() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
        while (jobs_.empty()) {
            // Set before mu_ is released, so a Hand that comes between the unlock and Sleep
            // already sees it and calls Wake.
            sleeping_ = true;
            lk.unlock();
            wakeup_.Sleep();
            lk.lock();
        }
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        if (!job) return;
        lk.unlock();
        RunJob(job);
        // Frees what the job captured while mu_ is not held, so a destructor that calls Run or End
        // cannot deadlock.
        job = nullptr;
        lk.lock();
    }
}

// A job's failure (memory the system would not give) ends that job only: the
// thread lives on for the line's next call.
void CallThread::RunJob(const std::function<void()>& job) {
    try {
        job();
    } catch (const std::exception& e) {
        trq::PrintLine("DriverManager call thread job failed: ", e.what());
    }
}

void CallThread::Run(std::function<void()> job) {
    if (job) Hand(std::move(job));
}

void CallThread::End() {
    Hand(nullptr);
}

void CallThread::Hand(std::function<void()> job) {
    std::unique_lock<std::mutex> lk(mu_);
    jobs_.push_back(std::move(job));
    if (!std::exchange(sleeping_, false)) return;
    lk.unlock();
    wakeup_.Wake();
}
