#include "core/LineCalls.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <utility>

#include "base/Clock.h"
#include "core/HeardReports.h"
#include "vdevice/TRQSPDevice.h"

LineCalls::LineCalls(Host& host, const Strand& strand, CallThread* home)
    : host_(host), strand_(strand), home_(home) {}

// What is left holds the line's jobs; the threads are joined first.
LineCalls::~LineCalls() {
    EndCalls();
    waiting_.clear();
    after_call_.clear();
    std::lock_guard<std::mutex> lk(mu_);
    readied_.reset();
    parked_.clear();
    active_.reset();
}

// Set on a line's thread for the length of a device call.
thread_local LineCalls::Call* LineCalls::current_call_ = nullptr;

LineCalls::Call* LineCalls::Here() const {
    Call* const here = current_call_;
    return here && &here->runner_ == this ? here : nullptr;
}

bool LineCalls::InProgress() const {
    std::lock_guard<std::mutex> lk(mu_);
    return active_ != nullptr;
}

bool LineCalls::AnyParked() const {
    std::lock_guard<std::mutex> lk(mu_);
    return !parked_.empty();
}

bool LineCalls::Holding() const {
    std::lock_guard<std::mutex> lk(mu_);
    return active_ || readied_;
}

bool LineCalls::Readied() const {
    std::lock_guard<std::mutex> lk(mu_);
    return readied_ != nullptr;
}

void LineCalls::Interrupt() {
    std::vector<std::shared_ptr<Call>> live;
    {
        std::lock_guard<std::mutex> lk(mu_);
        stopped_ = true;
        for (const auto& weak : live_calls_)
            if (auto call = weak.lock()) live.push_back(std::move(call));
    }
    for (const auto& call : live) call->Interrupt();
}

// Joined outside mu_: a call that ends takes it.
void LineCalls::EndCalls() {
    Interrupt();
    std::vector<CallThread*> threads;
    {
        std::lock_guard<std::mutex> lk(mu_);
        for (const auto& t : threads_) threads.push_back(t.get());
    }
    for (CallThread* t : threads) t->Join();
    if (!home_ || home_->OnThisThread()) return;
    // The home thread goes on for its port: what this line posted to it runs
    // out first. One that has ended runs nothing of the line any more.
    std::promise<void> drained;
    if (home_->Post([&drained] { drained.set_value(); })) drained.get_future().wait();
}

// The call waits behind a call in progress; a new one starts on a thread of
// the line from now.
void LineCalls::Make(const DevicePtr& device, Mode mode, bool pause_unused, std::function<int()> fn, Then then) {
    if (InProgress()) {
        waiting_.push_back([this, device, mode, pause_unused, fn = std::move(fn), then = std::move(then)]() mutable {
            Make(device, mode, pause_unused, std::move(fn), std::move(then));
        });
        return;
    }
    auto call = std::make_shared<Call>(*this, device, mode, pause_unused, std::move(fn), std::move(then));
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (stopped_) return;
        live_calls_.erase(std::remove_if(live_calls_.begin(), live_calls_.end(),
                                         [](const std::weak_ptr<Call>& c) { return c.expired(); }),
                          live_calls_.end());
        live_calls_.push_back(call);
    }
    Run(call);
}

// The call becomes the one in progress: a new one starts on its thread, a
// parked one goes on where it waits.
void LineCalls::Run(const std::shared_ptr<Call>& call) {
    {
        std::lock_guard<std::mutex> lk(mu_);
        active_ = call;
    }
    if (call->started_) {
        if (auto go = std::move(call->resume_)) go(Call::kTurnGiven);
        return;
    }
    call->started_ = true;
    CallThread* const thread = FreeThread();
    call->thread_ = thread;
    trq::OffLoopWork(1);
    // The runner keeps the call until it has run; a call the runner let go
    // first (it ended before a thread that outlives it, its port's, got to
    // the call) is not made, and a thread that has ended takes none.
    const bool taken = thread->Post([weak = std::weak_ptr<Call>(call)] {
        if (auto c = weak.lock()) return c->RunHere();
        trq::OffLoopWork(-1);
    });
    if (!taken) trq::OffLoopWork(-1);
}

CallThread* LineCalls::FreeThread() {
    std::lock_guard<std::mutex> lk(mu_);
    auto held = [this](const CallThread* t) {
        if (readied_ && readied_->thread_ == t) return true;
        for (const auto& call : parked_)
            if (call->thread_ == t) return true;
        return false;
    };
    if (home_ && !held(home_)) return home_;
    for (const auto& t : threads_)
        if (!held(t.get())) return t.get();
    threads_.push_back(std::make_unique<CallThread>());
    return threads_.back().get();
}

// A failure of the device's code ends its call and leaves the line as the
// call's end would, then goes on to the loop as it always has.
void LineCalls::Finish(const std::shared_ptr<Call>& call) {
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (active_ == call) active_.reset();
        // A parked call the stop woke ends parked: it is let go here, or the
        // stop's release would make it the call in progress for ever.
        if (readied_ == call) readied_.reset();
        parked_.erase(std::remove(parked_.begin(), parked_.end(), call), parked_.end());
    }
    if (call->then_) call->then_(call->result_, call->wrote_);
    // A job kept back by a parked call may go now.
    for (auto& q : after_call_) waiting_.push_back(std::move(q));
    after_call_.clear();
    RunWaiting();
    if (call->failure_) std::rethrow_exception(call->failure_);
}

bool LineCalls::WaitBehind(std::function<void()> job) {
    if (!InProgress()) return false;
    waiting_.push_back(std::move(job));
    return true;
}

void LineCalls::AfterCall(std::function<void()> job) {
    after_call_.push_back(std::move(job));
}

// What waited behind the call runs in order until one of them makes a call;
// then the host hears the line is free of calls.
void LineCalls::RunWaiting() {
    if (running_waiting_) return;  // the loop below goes on
    running_waiting_ = true;
    struct Reset {
        bool& flag;
        ~Reset() { flag = false; }  // also when a job throws: later jobs still run
    } reset{running_waiting_};
    while (!InProgress() && !waiting_.empty()) {
        auto job = std::move(waiting_.front());
        waiting_.pop_front();
        job();
    }
    if (!InProgress()) host_.CallsIdle();
}

// ---- parked calls ----

void LineCalls::Park(const std::shared_ptr<Call>& call, std::function<void(int)> go) {
    call->resume_ = std::move(go);
    std::lock_guard<std::mutex> lk(mu_);
    if (active_ == call) active_.reset();
    parked_.push_back(call);
}

unsigned LineCalls::ReadyParked() {
    std::lock_guard<std::mutex> lk(mu_);
    readied_ = std::move(parked_.front());
    parked_.pop_front();
    return readied_->DeviceId();
}

void LineCalls::Repark() {
    std::lock_guard<std::mutex> lk(mu_);
    if (readied_) parked_.push_front(std::move(readied_));
}

void LineCalls::Resume(bool pause_unused) {
    std::shared_ptr<Call> call;
    {
        std::lock_guard<std::mutex> lk(mu_);
        call = std::move(readied_);
    }
    if (!call) return;
    call->pause_unused_ = pause_unused;
    Run(call);
}

bool LineCalls::DeviceParked(unsigned id) const {
    std::lock_guard<std::mutex> lk(mu_);
    if (readied_ && readied_->DeviceId() == id) return true;
    for (const auto& call : parked_)
        if (call->DeviceId() == id) return true;
    return false;
}

void LineCalls::ReleaseParked() {
    for (;;) {
        std::shared_ptr<Call> call;
        {
            std::lock_guard<std::mutex> lk(mu_);
            if (readied_) parked_.push_front(std::move(readied_));
            if (parked_.empty()) return;
            call = std::move(parked_.front());
            parked_.pop_front();
        }
        if (!WaitBehind([this, call] { Run(call); })) Run(call);
    }
}

// ---- a device call in progress ----

// Fires its call's wait once; dropped unfired (a loop ended with the timer
// or completion holding it), it wakes the call with kNoHandOver.
class LineCalls::Call::Waker {
  public:
    Waker(std::weak_ptr<Call> call, std::uint64_t wait) : shot_(std::make_shared<Shot>(std::move(call), wait)) {}
    void Fire(int result) const { shot_->Fire(result); }

  private:
    struct Shot {
        Shot(std::weak_ptr<Call> c, std::uint64_t w) : call(std::move(c)), wait(w) {}
        ~Shot() { Fire(kNoHandOver); }
        void Fire(int result) {
            if (fired.exchange(true)) return;
            if (auto c = call.lock()) c->Wake(wait, result);
        }
        std::weak_ptr<Call> call;
        std::uint64_t wait;
        std::atomic<bool> fired{false};
    };
    std::shared_ptr<Shot> shot_;
};

LineCalls::Call::Call(LineCalls& runner, DevicePtr device, Mode mode, bool pause_unused, std::function<int()> fn,
                      Then then)
    : runner_(runner),
      device_(std::move(device)),
      mode_(mode),
      pause_unused_(pause_unused),
      fn_(std::move(fn)),
      then_(std::move(then)) {}

unsigned LineCalls::Call::DeviceId() const {
    return device_->DataId();
}

// The device's lock is taken and let go here, on this thread. The call's
// result goes to the strand before the call counts as done, so a stepped
// clock sees it.
void LineCalls::Call::RunHere() {
    current_call_ = this;
    runner_.host_.EnterThread();
    try {
        result_ = runner_.host_.RunDevice(*device_, fn_);
    } catch (...) {
        failure_ = std::current_exception();
    }
    current_call_ = nullptr;
    RunAtEnd();
    // The runner holds the call until it is finished; a job left unrun in a
    // stopped loop must not keep the call, and through it the device, alive
    // past the line (and the plug-in that made the device).
    runner_.host_.PostJob([weak = weak_from_this()] {
        if (auto call = weak.lock()) call->runner_.Finish(call);
    });
    trq::OffLoopWork(-1);
}

int LineCalls::Call::Wait(const std::function<void(Waker)>& arm) {
    std::uint64_t wait = 0;
    {
        std::lock_guard<std::mutex> lk(wait_mu_);
        if (interrupted_) return kStopped;
        wait = ++wait_;
        woken_ = false;
    }
    arm(Waker(weak_from_this(), wait));
    CallThread* const thread = thread_.load();
    if (thread->Loop() && thread->OnThisThread()) return WaitInLoop();
    std::unique_lock<std::mutex> lk(wait_mu_);
    if (!woken_ && !interrupted_) {
        sleeping_ = true;
        trq::OffLoopWork(-1);
        wait_cv_.wait(lk, [this] { return woken_ || interrupted_; });
    }
    return woken_ ? wake_result_ : kStopped;
}

// The loop's handlers are no part of the call: they run outside it, as they
// do between calls.
int LineCalls::Call::WaitInLoop() noexcept {
    Call* const here = std::exchange(current_call_, nullptr);
    {
        const trq::HeardReports::Hidden hidden;
        thread_.load()->RunLoopUntil([this] {
            std::lock_guard<std::mutex> lk(wait_mu_);
            return woken_ || interrupted_;
        });
    }
    current_call_ = here;
    std::lock_guard<std::mutex> lk(wait_mu_);
    return woken_ ? wake_result_ : kStopped;
}

// Whoever wakes a sleeping call counts its work back in, before it runs.
void LineCalls::Call::Wake(std::uint64_t wait, int result) {
    {
        std::lock_guard<std::mutex> lk(wait_mu_);
        if (wait != wait_ || woken_) return;
        woken_ = true;
        wake_result_ = result;
        if (std::exchange(sleeping_, false)) trq::OffLoopWork(1);
    }
    wait_cv_.notify_one();
    if (CallThread* thread = thread_.load()) thread->Nudge();
}

void LineCalls::Call::Interrupt() {
    {
        std::lock_guard<std::mutex> lk(wait_mu_);
        interrupted_ = true;
        if (std::exchange(sleeping_, false)) trq::OffLoopWork(1);
    }
    wait_cv_.notify_one();
    if (CallThread* thread = thread_.load()) thread->Nudge();
    RunAtEnd();
}

void LineCalls::Call::AtEnd(std::function<void()> fn) {
    {
        std::lock_guard<std::mutex> lk(wait_mu_);
        if (!interrupted_) {
            at_end_.push_back(std::move(fn));
            return;
        }
    }
    fn();
}

void LineCalls::Call::RunAtEnd() {
    std::vector<std::function<void()>> fns;
    {
        std::lock_guard<std::mutex> lk(wait_mu_);
        fns.swap(at_end_);
    }
    for (auto& fn : fns) fn();
}

bool LineCalls::Call::Pause(std::chrono::microseconds d) {
    Host& host = runner_.host_;
    if (host.Stopped()) return false;
    if (d.count() <= 0) return true;
    // Armed on the strand, as every timer of the line is.
    const int r = Wait([&host, d](Waker w) {
        host.PostJob([&host, d, w] { host.AfterJob(d, [w] { w.Fire(0); }); });
    });
    return r == 0 && !host.Stopped();
}

bool LineCalls::Call::BeforeWrite(std::chrono::microseconds settle) {
    Host& host = runner_.host_;
    if (host.Stopped()) return false;
    if (mode_ == Mode::kAsk) {
        const int turn = Wait([this, &host](Waker w) {
            host.PostJob([weak = weak_from_this(), &host, w] {
                if (auto call = weak.lock()) host.TakeLine(call, [w](int r) { w.Fire(r); });
            });
        });
        if (turn != kTurnGiven || host.Stopped()) return false;
        mode_ = Mode::kHeld;
    }
    wrote_ = true;
    const auto write_pause = host.WritePause();
    if (write_pause.count() == 0) return true;
    // A write's own pause follows the tty's rest after an open.
    if (std::exchange(pause_unused_, false)) return Pause(settle);
    return Pause(settle + write_pause);
}

int LineCalls::Call::Await(const std::function<void(std::function<void(int)>)>& start) {
    return Wait([&start](Waker w) { start([w](int r) { w.Fire(r); }); });
}
