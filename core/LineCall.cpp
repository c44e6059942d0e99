#include "core/LineCall.h"

#include <algorithm>
#include <utility>

#include "base/PrintLine.h"
#include "core/LinePort.h"
#include "vdevice/ControllerSeat.h"
#include "vdevice/TRQSPDevice.h"

thread_local LineCall* LineCall::here_ = nullptr;
std::atomic<int> LineCall::alive_{0};

LineCall::LineCall(DevicePtr device, What what, Mode mode, Guard guard, std::function<int()> code,
                   Hooks hooks)
    : device_(std::move(device)),
      what_(what),
      guard_(std::move(guard)),
      code_(std::move(code)),
      hooks_(std::move(hooks)) {
    alive_.fetch_add(1);
    line.mode = mode;
}

LineCall* LineCall::Here() {
    return here_;
}

unsigned LineCall::DeviceId() const {
    return device_->DataId();
}

const char* LineCall::NameOf(What what) {
    switch (what) {
        case What::kRefreshStatus:
            return "RefreshStatus";
        case What::kProcess:
            return "process";
        case What::kReset:
            return "Reset";
        case What::kDeviceIoControl:
            return "DeviceIoControl";
    }
    return "?";
}

std::string LineCall::ThrewLine(unsigned id, const std::string& describe, const char* slot,
                                const std::string& what) {
    return "DriverManager device call threw: data_id:" + std::to_string(id) + " " + describe +
           " call:" + slot + " what:" + what;
}

// The device's code under its lock and seat; what it throws is the call's
// failure, never the thread's. The line hears of the end after the code has
// let the lock go.
void LineCall::Run() {
    if (Stopped()) {
        NeverRun();
        hooks_.ended(shared_from_this(), std::chrono::microseconds(0));
        hooks_.loop->Working(-1);
        return;
    }
    here_ = this;
    {
        const vdevice::ControllerSeat::Sitting seated(guard_.seat.get());
        try {
            std::unique_lock<DeviceLock> locked;
            if (guard_.lock) locked = std::unique_lock<DeviceLock>(*guard_.lock);
            result_ = code_();
        } catch (const std::exception& e) {
            failed_ = true;
            failure_ = e.what();
        } catch (...) {
            failed_ = true;
            failure_ = "unknown exception";
        }
    }
    here_ = nullptr;
    RunAfterCode();
    Ended(shared_from_this());
    hooks_.loop->Working(-1);
}

// The line cannot give the call up meanwhile: it tries again a moment later.
void LineCall::RunAfterCode() {
    if (failed_ || !after_code_) return;
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (given_up_ || Stopped()) return;
        following_ = true;
    }
    try {
        after_code_(result_);
    } catch (const std::exception& e) {
        trq::PrintLine("DriverManager after device call failed: data_id:" + std::to_string(DeviceId()) +
                       " what:" + e.what());
    }
}

std::chrono::microseconds LineCall::EndSlack() const {
    using us = std::chrono::microseconds;
    if (failed_) return us(0);
    if (lazy_end_ && result_ != 0) return std::chrono::hours(24);  // the answer wakes the line
    if (!end_by_) return us(0);
    return std::max(us(0), std::chrono::duration_cast<us>(*end_by_ - ended_at_));
}

// The frame ends here, as the code returns, so that another writer of the
// port goes on at once whenever the line takes the news. A call its line gave
// up or a stopped line leaves the port alone (the line has ended the frame,
// or the port may be gone).
void LineCall::Ended(const std::shared_ptr<LineCall>& self) {
    ended_at_ = hooks_.loop->Now();
    ended_wall_ = std::chrono::system_clock::now();
    bool end_frame = false;
    {
        std::lock_guard<std::mutex> lk(mu_);
        end_frame = wrote_ && !given_up_ && !Stopped();
    }
    if (end_frame) hooks_.port->EndFrame(this);
    auto slack = EndSlack();
    {
        std::lock_guard<std::mutex> lk(mu_);
        ended_ = true;
        if (hurried_) slack = std::chrono::microseconds(0);
    }
    hooks_.ended(self, slack);
    if (slack.count() == 0) return;
    // The line may have asked for the end meanwhile: the lazy end is queued
    // by now, and a wake-up takes it.
    bool wake = false;
    {
        std::lock_guard<std::mutex> lk(mu_);
        wake = hurried_;
    }
    if (wake) hooks_.loop->Post([] {});
}

// Either Ended sees hurried_ (its end goes urgently, or it wakes the loop
// after its lazy end), or the lazy end was queued before this job of the
// loop ran, and the loop takes it before it waits again.
void LineCall::EndUrgently() {
    std::lock_guard<std::mutex> lk(mu_);
    hurried_ = true;
}

void LineCall::NeverRun() {
    failed_ = true;
    MarkEnded();
}

void LineCall::MarkEnded() {
    std::lock_guard<std::mutex> lk(mu_);
    ended_ = true;
}

bool LineCall::Ended() const {
    std::lock_guard<std::mutex> lk(mu_);
    return ended_;
}

std::function<void()> LineCall::Job(std::shared_ptr<LineCall> call) {
    // The call and its latch, held by every copy of the job: the call is let
    // go of first, then the latch opens, once the job has run and once it is
    // dropped unrun alike.
    struct Held {
        std::shared_ptr<LineCall> call;
        std::shared_ptr<Latch> let_go;
        void LetGo() {
            call.reset();
            let_go->Open();
        }
        ~Held() { LetGo(); }
    };
    auto held = std::make_shared<Held>();
    held->let_go = call->let_go_;
    held->call = std::move(call);
    return [held] {
        held->call->Run();
        held->LetGo();
    };
}

bool LineCall::GivenUp() const {
    std::lock_guard<std::mutex> lk(mu_);
    return given_up_;
}

LineCall::Went LineCall::Pause(std::chrono::microseconds d) {
    Step step;
    step.pause = d;
    return Ask(std::move(step), nullptr);
}

LineCall::Went LineCall::Write(unsigned data_id, std::vector<unsigned char> bytes, int parity, int* result) {
    Went went = Went::kOn;
    if (std::exchange(granted_, false) && hooks_.port->SettleLeft().count() <= 0) {
        went = WriteGranted(data_id, std::move(bytes), parity, result);
    } else {
        Step step;
        step.write = true;
        step.bytes = std::move(bytes);
        step.parity = parity;
        step.id = data_id;
        went = Ask(std::move(step), result);
    }
    if (went == Went::kOn) wrote_ = true;
    return went;
}

// The step goes to the line first; the thread then sleeps unless the line
// has answered already. Whoever wakes a sleeping call counts it back among
// the loop's working calls before it runs on.
LineCall::Went LineCall::Ask(Step step, int* result) {
    if (const Went went = BeginWait(step.wait); went != Went::kOn) return went;
    hooks_.step(shared_from_this(), std::move(step));
    return EndWait(result);
}

// Written from here: a port that answers at once answers on this thread
// (Here() is this call then); one that makes the write wait answers on the
// loop, and the line, told of the wait, passes the answer on.
LineCall::Went LineCall::WriteGranted(unsigned data_id, std::vector<unsigned char> bytes, int parity,
                                      int* result) {
    std::uint64_t wait = 0;
    if (const Went went = BeginWait(wait); went != Went::kOn) return went;
    used_grant_ = true;
    std::weak_ptr<LineCall> weak = shared_from_this();
    hooks_.port->Write(data_id, std::move(bytes), parity, this, [weak, wait](int r) {
        auto call = weak.lock();
        if (!call) return;
        if (Here() == call.get()) return call->Answer(wait, r);
        call->hooks_.written(call, wait, r);
    });
    // A stop that came meanwhile may have ended the frame before this write
    // took the port: it ends again, so the claim never outlasts the stop.
    if (Stopped()) hooks_.port->EndFrame(this);
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (answered_) return EndWaitLocked(result);
    }
    Step step;
    step.granted = true;
    step.wait = wait;
    hooks_.step(shared_from_this(), std::move(step));
    return EndWait(result);
}

LineCall::Went LineCall::BeginWait(std::uint64_t& wait) {
    std::lock_guard<std::mutex> lk(mu_);
    if (Stopped()) return Went::kStopped;
    if (given_up_) return Went::kGivenUp;
    wait = ++wait_;
    answered_ = false;
    stepping_ = true;
    return Went::kOn;
}

LineCall::Went LineCall::EndWait(int* result) {
    std::unique_lock<std::mutex> lk(mu_);
    while (!answered_ && !Stopped() && !given_up_) {
        sleeping_ = true;
        hooks_.loop->Working(-1);
        lk.unlock();
        wakeup_.Sleep();
        lk.lock();
    }
    return EndWaitLocked(result);
}

// mu_ held.
LineCall::Went LineCall::EndWaitLocked(int* result) {
    stepping_ = false;
    if (answered_) {
        if (result) *result = answer_;
        return Went::kOn;
    }
    return given_up_ ? Went::kGivenUp : Went::kStopped;
}

void LineCall::Answer(std::uint64_t wait, int result) {
    std::unique_lock<std::mutex> lk(mu_);
    if (wait != wait_ || answered_ || !stepping_) return;
    answered_ = true;
    answer_ = result;
    WakeLocked(lk);
}

// The one wake-up for the sleeper's one sleep, counted back among the loop's
// working calls before it runs on.
void LineCall::WakeLocked(std::unique_lock<std::mutex>& lk) {
    if (!std::exchange(sleeping_, false)) return;
    hooks_.loop->Working(1);
    lk.unlock();
    wakeup_.Wake();
}

bool LineCall::GiveUp() {
    std::lock_guard<std::mutex> lk(mu_);
    if (ended_ || stepping_ || following_) return false;
    given_up_ = true;
    return true;
}

void LineCall::Interrupt() {
    std::unique_lock<std::mutex> lk(mu_);
    WakeLocked(lk);
}
