#include "core/LineCalls.h"

#include <algorithm>
#include <utility>

#include "base/PrintLine.h"
#include "core/CallThread.h"
#include "core/LineOwner.h"
#include "core/LinePort.h"
#include "vdevice/TRQSPDevice.h"

namespace {

using namespace std::chrono_literals;
using us = std::chrono::microseconds;

// A call may run as long as its device's answer time-out and the pauses of
// an exchange before it counts as stuck.
constexpr auto kExchangePauses = 2s;
// A bound checked while its call hands a step over is checked again soon.
constexpr us kRecheck = 10ms;

long long Seconds(us d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

LineCalls::LineCalls(Host& host, LineOwner& owner, std::shared_ptr<LineLoop> loop,
                     std::shared_ptr<LinePort> port, int port_key,
                     std::shared_ptr<const std::atomic<bool>> stopped, LineSettings settings)
    : host_(host),
      owner_(owner),
      loop_(std::move(loop)),
      port_(std::move(port)),
      key_(port_key),
      stopped_(std::move(stopped)),
      settings_(std::move(settings)) {}

// Each thread ends once the call it runs (if any) has returned.
LineCalls::~LineCalls() {
    for (const auto& thread : idle_) thread->End();
    auto end = [](const CallPtr& call) {
        if (call && call->line.thread) call->line.thread->End();
    };
    end(active_);
    end(readied_);
    for (const auto& call : parked_) end(call);
}

// ---- making calls ----

LineCalls::CallPtr LineCalls::NewCall(const DevicePtr& device, What what, Mode mode,
                                      std::function<int()> code) {
    if (!post_) {
        post_ = host_.Poster();
        lazy_post_ = host_.LazyPoster();
        guarded_ = host_.Guarded();
    }
    LineCall::Hooks hooks;
    // Run on the call's thread: they only post, and what they post uses the
    // runner only while the line lives.
    hooks.step = [post = post_, this](const CallPtr& call, LineCall::Step step) {
        post([this, call, step = std::move(step)]() mutable { OnStep(call, std::move(step)); });
    };
    hooks.ended = [post = post_, lazily = lazy_post_, this](const CallPtr& call, us slack) {
        if (slack.count() <= 0) return post([this, call] { OnEnded(call); });
        lazily(slack, [this, call] { OnEnded(call); });
    };
    hooks.written = [post = post_, this](const CallPtr& call, std::uint64_t wait, int r) {
        post([this, call, wait, r] { OnWritten(call, wait, r); });
    };
    hooks.loop = loop_;
    hooks.port = port_;
    hooks.stopped = stopped_;
    auto call = std::make_shared<LineCall>(device, what, mode, owner_.GuardOf(*device), std::move(code),
                                           std::move(hooks));
    std::lock_guard<std::mutex> lk(live_mu_);
    live_.erase(std::remove_if(live_.begin(), live_.end(), [](Live& c) { return c.let_go->IsOpen(); }),
                live_.end());
    live_.push_back({call, call->LetGoLatch()});
    return call;
}

void LineCalls::Make(const DevicePtr& device, What what, Mode mode, bool pause_unused,
                     std::function<int()> code, Then then) {
    Make(device, what, mode, pause_unused, std::move(code), std::move(then), Tail());
}

void LineCalls::Make(const DevicePtr& device, What what, Mode mode, bool pause_unused,
                     std::function<int()> code, Then then, Tail tail) {
    if (Stopped()) return;
    if (InProgress()) {
        WaitBehind([=, code = std::move(code), then = std::move(then), tail = std::move(tail)]() mutable {
            Make(device, what, mode, pause_unused, std::move(code), std::move(then), std::move(tail));
        });
        return;
    }
    if (Stuck(device->DataId())) {
        if (then) then(End{-1, false, true});
        return;
    }
    auto call = NewCall(device, what, mode, std::move(code));
    call->line.pause_unused = pause_unused;
    call->line.then = std::move(then);
    if (tail.after) call->AfterCode(std::move(tail.after));
    if (tail.within.count() > 0) call->line.end_within = tail.within;
    Start(call);
}

// The call becomes the one in progress: a new one starts on a thread of the
// line, a parked one goes on where it waits.
void LineCalls::Start(const CallPtr& call) {
    active_ = call;
    auto& line = call->line;
    if (line.started) {
        if (auto go = std::move(line.resume)) go(kTurnGiven);
        return;
    }
    line.started = true;
    line.thread = TakeThread();
    if (!line.thread) {
        call->NeverRun();
        call->LetGo();
        return Finish(call, End{-1, false, true});
    }
    line.started_at = line.running_since = loop_->Now();
    Watch(BoundOf(call->DeviceId()));
    // A call that holds the line, its first write owing no pause of the
    // line's, makes that write itself.
    if (line.mode == Mode::kHeld && (line.pause_unused || port_->WritePause().count() == 0))
        call->GrantWrite();
    if (call->Kind() == What::kRefreshStatus || call->Kind() == What::kProcess) call->EndLazily();
    // What waits behind the call already needs its end at once.
    if (line.end_within.count() > 0 && behind_.empty() && after_call_.empty() && !host_.EndAwaited()) {
        call->EndBy(line.started_at + line.end_within);
        loop_->WakeBy(line.started_at + line.end_within);
    }
    loop_->Working(1);
    line.thread->Run(LineCall::Job(call));
}

std::shared_ptr<CallThread> LineCalls::TakeThread() {
    if (!idle_.empty()) {
        auto thread = std::move(idle_.back());
        idle_.pop_back();
        return thread;
    }
    std::string why;
    auto thread = settings_.make_thread ? settings_.make_thread(settings_.call_stack, &why)
                                        : CallThread::Make(settings_.call_stack, &why);
    if (!thread && !std::exchange(thread_failed_, true))
        trq::PrintLine("DriverManager cannot make a call thread for port " + std::to_string(key_) + ": " +
                       why);
    if (thread) thread_failed_ = false;
    return thread;
}

// One spare thread is kept; one more (a parked call's) goes.
void LineCalls::GiveBack(const std::shared_ptr<CallThread>& thread) {
    if (!thread) return;
    if (idle_.empty() && !Stopped()) {
        idle_.push_back(thread);
    } else {
        thread->End();
    }
}

// ---- a call's steps ----

void LineCalls::OnStep(const CallPtr& call, LineCall::Step step) {
    auto& line = call->line;
    if (line.given_up || line.finished || Stopped()) return;  // its wait has ended already
    line.ran += std::chrono::duration_cast<us>(loop_->Now() - line.running_since);
    line.in_step = true;
    if (step.granted) return AwaitWritten(call, step.wait);
    if (step.write) return Write(call, std::move(step));
    const auto wait = step.wait;
    host_.AfterJob(step.pause, [this, call, wait] { Resume(call, wait, 0); });
}

// A granted write's answer and its call's step meet here, whichever comes first.
void LineCalls::AwaitWritten(const CallPtr& call, std::uint64_t wait) {
    auto& line = call->line;
    if (line.written && line.written->first == wait) return Resume(call, wait, line.written->second);
    line.awaiting_write = wait;
}

void LineCalls::OnWritten(const CallPtr& call, std::uint64_t wait, int r) {
    auto& line = call->line;
    if (line.awaiting_write == wait) return Resume(call, wait, r);
    line.written.emplace(wait, r);
}

void LineCalls::Resume(const CallPtr& call, std::uint64_t wait, int result) {
    auto& line = call->line;
    if (line.given_up || line.finished) return;
    line.in_step = false;
    line.running_since = loop_->Now();
    call->Answer(wait, result);
}

// A call that asks takes the line first, or waits parked for a turn of its own.
void LineCalls::Write(const CallPtr& call, LineCall::Step step) {
    // A parked call keeps its go-ahead: it holds the call weakly, so a call
    // the stop leaves parked is let go of with the line's lists.
    auto go = [this, weak = std::weak_ptr<LineCall>(call), step = std::move(step)](int turn) mutable {
        const CallPtr call = weak.lock();
        if (!call || turn != kTurnGiven || Stopped()) return;  // the stop ends the call's wait
        call->line.mode = Mode::kHeld;
        call->line.wrote = true;
        const us pause = WritePauseOf(call);
        if (pause.count() <= 0) return WriteNow(call, std::move(step));
        host_.AfterJob(pause,
                       [this, call, step = std::move(step)]() mutable { WriteNow(call, std::move(step)); });
    };
    if (call->line.mode == Mode::kAsk) return host_.TakeLine(call, std::move(go));
    go(kTurnGiven);
}

void LineCalls::WriteNow(const CallPtr& call, LineCall::Step step) {
    if (Stopped()) return;  // the stop ended the call's wait and its frame
    const auto wait = step.wait;
    port_->Write(
        step.id, std::move(step.bytes), step.parity, call.get(),
        [run = guarded_, this, call, wait](int r) { run([this, call, wait, r] { Resume(call, wait, r); }); });
}

us LineCalls::WritePauseOf(const CallPtr& call) {
    if (call->UsedGrant()) call->line.pause_unused = false;
    const us own = port_->WritePause();
    if (own.count() == 0) return own;
    const us settle = port_->SettleLeft();
    return std::exchange(call->line.pause_unused, false) ? settle : settle + own;
}

// ---- a call's end ----

void LineCalls::OnEnded(const CallPtr& call) {
    auto& line = call->line;
    if (!line.given_up)
        return Finish(call, End{call->Result(), line.wrote || call->UsedGrant(), call->Failed(),
                                call->EndedAt(), call->EndedWall()});
    trq::PrintLine("DriverManager device call returned late: data_id:" + std::to_string(call->DeviceId()) +
                   " call:" + LineCall::NameOf(call->Kind()) + " after " +
                   std::to_string(Seconds(std::chrono::duration_cast<us>(loop_->Now() - line.started_at))) +
                   " s; its result is dropped");
    auto stuck = stuck_.find(call->DeviceId());
    if (stuck != stuck_.end() && stuck->second == call) stuck_.erase(stuck);
}

// The call's frame ends, its thread goes back, its continuation runs, and
// what waited behind it goes on.
void LineCalls::Finish(const CallPtr& call, const End& end) {
    if (active_ == call) active_.reset();
    if (readied_ == call) readied_.reset();
    parked_.erase(std::remove(parked_.begin(), parked_.end(), call), parked_.end());
    auto& line = call->line;
    line.finished = true;
    // The call's own thread ended the frame as its code returned; a call
    // given up ends it here, its code still running, and so does one whose
    // code returned on a stopped line (its thread left the port alone).
    if (end.wrote && (line.given_up || Stopped())) port_->EndFrame(call.get());
    if (end.failed && !line.given_up && !call->Failure().empty())
        trq::PrintLine(LineCall::ThrewLine(call->DeviceId(), owner_.Describe(call->DeviceId()),
                                           LineCall::NameOf(call->Kind()), call->Failure()));
    auto thread = std::move(line.thread);
    if (!line.given_up) GiveBack(thread);
    if (auto then = std::move(line.then)) then(end);
    for (auto& job : after_call_) behind_.push_back(std::move(job));
    after_call_.clear();
    RunWaiting();
}

// ---- the bound ----

us LineCalls::BoundOf(unsigned id) const {
    const us own = std::chrono::seconds(std::max(owner_.Timeout(id), 0)) + kExchangePauses;
    return std::max<us>(settings_.call_timeout, own);
}

us LineCalls::Ran(const CallPtr& call) const {
    const auto& line = call->line;
    if (line.in_step) return line.ran;
    return line.ran + std::chrono::duration_cast<us>(loop_->Now() - line.running_since);
}

// One watch a line, armed while a call may be running its code: each call
// costs no timer of its own.
void LineCalls::Watch(us in) {
    if (std::exchange(watching_, true)) return;
    host_.WatchJob(in, [this] {
        watching_ = false;
        CheckBound();
    });
}

// Time the call waits on the line is not its code's: the bound is checked
// again once what is left of it may have run out.
void LineCalls::CheckBound() {
    const CallPtr call = active_;  // GiveUp lets go of active_
    if (!call || call->line.finished || Stopped()) return;
    const us bound = BoundOf(call->DeviceId()), ran = Ran(call);
    if (call->line.in_step || ran < bound) return Watch(std::max(bound - ran, kRecheck));
    GiveUp(call);
}

void LineCalls::GiveUp(const CallPtr& call) {
    if (!call->GiveUp()) return Watch(kRecheck);  // it has just handed a step over
    auto& line = call->line;
    line.given_up = true;
    const unsigned id = call->DeviceId();
    stuck_[id] = call;
    ++given_up_;
    const int all = owner_.GaveUpThread();
    trq::PrintLine("DriverManager device call given up: data_id:" + std::to_string(id) + " " +
                   owner_.Describe(id) + " call:" + LineCall::NameOf(call->Kind()) + " after " +
                   std::to_string(Seconds(Ran(call))) +
                   " s; call threads given up: " + std::to_string(given_up_) + " on port " +
                   std::to_string(key_) + ", " + std::to_string(all) + " in all");
    if (line.thread) line.thread->End();  // once the code returns
    Finish(call, End{-1, line.wrote || call->UsedGrant(), true});
}

// ---- behind a call; parked calls ----

bool LineCalls::WaitBehind(std::function<void()> job) {
    if (!InProgress()) return false;
    behind_.push_back(std::move(job));
    NeedEnd();
    return true;
}

void LineCalls::HurryEnd() {
    if (active_) active_->EndUrgently();
}

void LineCalls::NeedEnd() {
    if (active_ && active_->line.end_within.count() > 0) active_->EndUrgently();
}

void LineCalls::AfterCall(std::function<void()> job) {
    after_call_.push_back(std::move(job));
    NeedEnd();
}

// What waited behind the call runs in order until one of them makes a call;
// then the host hears the line is free of calls.
void LineCalls::RunWaiting() {
    if (running_behind_) return;  // the loop below goes on
    running_behind_ = true;
    struct Reset {
        bool& flag;
        ~Reset() { flag = false; }
    } reset{running_behind_};
    while (!InProgress() && !behind_.empty()) {
        auto job = std::move(behind_.front());
        behind_.pop_front();
        job();
    }
    if (!InProgress()) host_.CallsIdle();
}

void LineCalls::Park(const CallPtr& call, std::function<void(int)> go) {
    call->line.resume = std::move(go);
    if (active_ == call) active_.reset();
    parked_.push_back(call);
}

unsigned LineCalls::ReadyParked() {
    readied_ = std::move(parked_.front());
    parked_.pop_front();
    return readied_->DeviceId();
}

void LineCalls::Repark() {
    if (readied_) parked_.push_front(std::move(readied_));
}

void LineCalls::Resume(bool pause_unused) {
    auto call = std::move(readied_);
    if (!call) return;
    call->line.pause_unused = pause_unused;
    Start(call);
}

bool LineCalls::DeviceParked(unsigned id) const {
    if (readied_ && readied_->DeviceId() == id) return true;
    return std::any_of(parked_.begin(), parked_.end(),
                       [id](const CallPtr& c) { return c->DeviceId() == id; });
}

// ---- the stop ----

// A call blocked on something of its own (a lock, another device) returns
// whenever it does: its write claim goes now. A given-up call's frame ended
// when it was given up; a parked one has written nothing.
void LineCalls::EndFrames() {
    for (const CallPtr& call : {active_, readied_}) {
        if (!call || call->line.given_up || call->line.finished) continue;
        if (call->line.wrote || call->UsedGrant()) port_->EndFrame(call.get());
    }
}

void LineCalls::Interrupt() {
    std::vector<CallPtr> live;
    {
        std::lock_guard<std::mutex> lk(live_mu_);
        for (const auto& entry : live_)
            if (auto call = entry.call.lock()) live.push_back(std::move(call));
    }
    for (const auto& call : live) call->Interrupt();
}

bool LineCalls::EndCalls(std::chrono::steady_clock::time_point deadline) {
    Interrupt();
    std::vector<std::shared_ptr<LineCall::Latch>> latches;
    {
        std::lock_guard<std::mutex> lk(live_mu_);
        for (const auto& live : live_) latches.push_back(live.let_go);
    }
    bool all = true;
    for (const auto& let_go : latches) all = let_go->Wait(deadline) && all;
    return all;
}
