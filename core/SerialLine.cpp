#include "core/SerialLine.h"

#include <boost/date_time/c_local_time_adjustor.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <thread>
#include <utility>

#include "base/LogTopics.h"
#include "base/PrintLine.h"
#include "core/LinePort.h"
#include "vdevice/TRQSPDevice.h"

namespace {

using namespace std::chrono_literals;
using us = std::chrono::microseconds;

constexpr auto kRoundPause = 500ms;
constexpr int kLineRefused = -1;

std::string WallNow() {
    return boost::posix_time::to_simple_string(boost::posix_time::microsec_clock::local_time());
}

// A moment of the wall clock as WallNow shows one.
std::string WallText(std::chrono::system_clock::time_point t) {
    using namespace boost::posix_time;
    const auto since = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    const ptime utc = from_time_t(static_cast<std::time_t>(since / 1000000)) + microseconds(since % 1000000);
    return to_simple_string(boost::date_time::c_local_adjustor<ptime>::utc_to_local(utc));
}

// fn(line) while the line lives and has not ended its calls. The line's
// fence counts the jobs that run, so EndCalls can wait for one in progress.
template <typename Fn>
auto Weakly(std::weak_ptr<SerialLine> weak, std::atomic<int>& running, std::atomic<bool>& ended, Fn fn) {
    return [weak = std::move(weak), &running, &ended, fn = std::move(fn)]() mutable {
        const auto self = weak.lock();
        if (!self) return;
        running.fetch_add(1);
        if (!ended.load()) fn(*self);
        running.fetch_sub(1);
    };
}

}  // namespace

SerialLine::SerialLine(LineOwner& owner, std::shared_ptr<LineLoop> loop, std::shared_ptr<LinePort> port,
                       int port_key, LineSettings settings)
    : owner_(owner),
      loop_(std::move(loop)),
      port_(std::move(port)),
      key_(port_key),
      end_wait_(settings.end_wait),
      stopped_(std::make_shared<std::atomic<bool>>(false)),
      calls_(*this, owner, loop_, port_, port_key, stopped_, std::move(settings)) {}

SerialLine::~SerialLine() {
    EndCalls();
}

void SerialLine::Add(const DevicePtr& device) {
    devices_.push_back(device);
    schedule_.AddDevice();
}

// The job holds the line weakly (and so the fence's counters, which live as
// long as the line): a job left in a stopped loop keeps nothing alive.
template <typename Fn>
void SerialLine::Post(Fn fn) {
    loop_->Post(Weakly(weak_from_this(), running_, ended_, std::move(fn)));
}

template <typename Fn>
void SerialLine::After(us d, Fn fn) {
    loop_->After(d, Weakly(weak_from_this(), running_, ended_, std::move(fn)));
}

template <typename Fn>
void SerialLine::Within(us slack, Fn fn) {
    loop_->PostWithin(slack, Weakly(weak_from_this(), running_, ended_, std::move(fn)));
}

void SerialLine::OnLine(std::function<void(SerialLine&)> job) {
    Post(std::move(job));
}

// ---- the stop ----

void SerialLine::Stop() {
    if (stopped_->exchange(true)) return;
    calls_.Interrupt();
    Post([](SerialLine& line) { line.AfterStop(); });
}

// Calls waiting for a turn end with the stop; what waits behind a call in
// progress ends after it.
void SerialLine::AfterStop() {
    if (std::exchange(stop_done_, true)) return;
    std::deque<Request> dropped;
    dropped.swap(queue_);
    if (in_flight_) dropped.push_back(std::move(in_flight_->second));
    in_flight_.reset();
    devices_.clear();
    schedule_.Stop();
    for (Request& r : dropped)
        if (r.done) r.done(kLineRefused);
    calls_.EndFrames();
    calls_.RunWaiting();
    CheckFreeWaits();
}

// Once the fence has passed no job of the line runs again, so what the stop
// left to the loop (a loop that no longer runs) is done here.
bool SerialLine::EndCalls() {
    Stop();
    if (ended_.load()) return returned_;
    returned_ = calls_.EndCalls(std::chrono::steady_clock::now() + end_wait_);
    ended_ = true;
    const int here = loop_->RunsHere() ? 1 : 0;  // the caller is a job of the line
    while (running_.load() > here) std::this_thread::yield();
    AfterStop();
    return returned_;
}

// ---- what the call runner asks of the line ----

std::function<void(std::function<void()>)> SerialLine::Poster() {
    return [weak = weak_from_this(), loop = loop_, &running = running_,
            &ended = ended_](std::function<void()> job) {
        loop->Post(Weakly(weak, running, ended, [job = std::move(job)](SerialLine&) { job(); }));
    };
}

std::function<void(us, std::function<void()>)> SerialLine::LazyPoster() {
    return [weak = weak_from_this(), loop = loop_, &running = running_, &ended = ended_](
               us slack, std::function<void()> job) {
        loop->PostWithin(slack, Weakly(weak, running, ended, [job = std::move(job)](SerialLine&) { job(); }));
    };
}

std::function<void(std::function<void()>)> SerialLine::Guarded() {
    return [weak = weak_from_this(), &running = running_, &ended = ended_](std::function<void()> job) {
        Weakly(weak, running, ended, [job = std::move(job)](SerialLine&) { job(); })();
    };
}

void SerialLine::AfterJob(us d, std::function<void()> job) {
    After(d, [job = std::move(job)](SerialLine&) { job(); });
}

void SerialLine::WatchJob(us d, std::function<void()> job) {
    loop_->Watch(d, Weakly(weak_from_this(), running_, ended_, [job = std::move(job)](SerialLine&) { job(); }));
}

// No call is in progress and nothing waits behind one: the line takes its
// next turn.
void SerialLine::CallsIdle() {
    TakeNextTurn();
}

// ---- requests ----

// The turn is judged as of the moment it was given; a polling line's loop
// wakes within the round's pause anyway, and takes it then.
void SerialLine::Tick() {
    const auto at = loop_->Now();
    Within(kRoundPause, [at](SerialLine& line) { line.OnTick(at); });
}

void SerialLine::Received(const unsigned char* data, int len) {
    Post([bytes = std::vector<unsigned char>(data, data + len)](SerialLine& line) mutable {
        line.OnChunk(std::move(bytes));
    });
}

void SerialLine::Enqueue(Request request) {
    if (Stopped()) {
        if (request.done) request.done(kLineRefused);
        return;
    }
    Post([request = std::move(request)](SerialLine& line) mutable {
        if (line.Stopped()) {
            if (request.done) request.done(kLineRefused);
            return;
        }
        line.queue_.push_back(std::move(request));
        line.TakeNextTurn();
    });
}

// Its moment is taken now; the loop takes the news at its next wake-up,
// before anything of the line that comes after it.
void SerialLine::Reported(unsigned id) {
    const auto at = loop_->Now();
    Within(std::chrono::hours(24), [id, at](SerialLine& line) { line.schedule_.Reported(id, at); });
}

void SerialLine::SetLocked(bool on) {
    // An unlocked line resumes a chain the lock held.
    Post([on](SerialLine& line) {
        line.schedule_.SetLocked(on);
        if (!on) line.TakeNextTurn();
    });
}

// The exchange is set before the call, so that an answer arriving while the
// device writes already finds its device. A device that wrote no request is
// not left waiting for an answer.
void SerialLine::StartFirst(const DevicePtr& device, bool listened) {
    Post([device, listened](SerialLine& line) {
        if (line.Stopped()) return;
        line.schedule_.SetOutstanding(device->DataId(), line.loop_->Now());
        if (listened) return;
        line.calls_.Make(
            device, What::kRefreshStatus, Mode::kHeld, false, [device] { return device->RefreshStatus(); },
            [&line](const End& end) {
                if (end.failed || end.result == 0) line.ClearOutstanding();
            });
    });
}

void SerialLine::ClearOutstanding() {
    schedule_.ClearOutstanding();
    TakeNextTurn();
}

SerialLine::DevicePtr SerialLine::DeviceOf(unsigned id) const {
    for (const DevicePtr& d : devices_)
        if (d->DataId() == id) return d;
    return nullptr;
}

// ---- the refresh cycle's turn ----

// The schedule decides (LineSchedule::OnTick); the devices' status lines
// print up to the one the line awaits.
void SerialLine::OnTick(LineLoop::TimePoint now) {
    if (Stopped()) return;
    const LineSchedule::Tick tick = schedule_.OnTick(now);
    if (!tick.listed) return;
    const auto& exchange = schedule_.Outstanding();
    for (std::size_t i = 0; trq::LogOn(trq::LogTopic::kDriver) && i < devices_.size(); ++i) {
        const unsigned id = devices_[i]->DataId();
        const bool on = exchange && exchange->id == id;
        trq::PrintLine("RefreshDevice:" + std::to_string(key_) + " data_id:" + std::to_string(id) +
                       " status:" + (on ? "1" : "0"));
        if (on) break;
    }
    if (tick.check) CheckTimeout(*tick.check, now);
    if (tick.take_turn) TakeNextTurn();
}

// Past its time-out the exchange counts as missed (LineSchedule::TimeOut);
// from the fifth miss in a row the device is reset and its communication
// failure reported.
void SerialLine::CheckTimeout(const Exchange& e, LineLoop::TimePoint now) {
    const long long seconds = LineSchedule::WaitedSeconds(e, now);
    const int timeout = owner_.Timeout(e.id);
    trq::PrintLine("timeout test:" + std::to_string(e.id) + " total_seconds:" + std::to_string(seconds) +
                   " vs timeout:" + std::to_string(timeout));
    if (seconds < timeout || !schedule_.TimeOut(e, calls_.InProgress())) return;
    CountMiss(e.id, DeviceOf(e.id), false);
}

void SerialLine::CountMiss(unsigned id, const DevicePtr& dev, bool reset) {
    const bool failed = LineSchedule::CommFails(owner_.Missed(id));
    if (!dev || (!failed && !reset)) return TakeNextTurn();
    MakeReset(dev, [this, id, failed] {
        if (failed && !Stopped()) owner_.CommFailed(id);
        TakeNextTurn();
    });
}

// A device whose call was given up is not called: its reset is skipped.
void SerialLine::MakeReset(const DevicePtr& dev, std::function<void()> then) {
    calls_.Make(
        dev, What::kReset, Mode::kHeld, false,
        [dev] {
            dev->Reset();
            return 0;
        },
        [then = std::move(then)](const End&) { then(); });
}

void SerialLine::FailedExchange(std::uint64_t serial, const DevicePtr& dev) {
    if (!schedule_.CallFailed(serial)) return TakeNextTurn();
    CountMiss(dev->DataId(), dev, false);
}

// ---- taking turns ----

// The only place a turn begins: the schedule names it (LineSchedule::NextTurn).
void SerialLine::TakeNextTurn() {
    CheckFreeWaits();  // a caller waiting for the line free goes first
    if (Stopped()) return;
    std::optional<unsigned> front;
    if (!queue_.empty()) front = queue_.front().device->DataId();
    const LineSchedule::Turn turn =
        schedule_.NextTurn(loop_->Now(), calls_.Holding(), calls_.AnyParked(), front);
    switch (turn.kind) {
        case LineSchedule::TurnKind::kParked:
            return StartParked();
        case LineSchedule::TurnKind::kRequest: {
            Request request = std::move(queue_.front());
            queue_.pop_front();
            return StartRequest(std::move(request));
        }
        case LineSchedule::TurnKind::kChain:
            return StartChainAt(turn.device, turn.how);
        case LineSchedule::TurnKind::kNone:
            return;
    }
}

// Starts devices[i] and, while a device has nothing to ask, the ones after
// it, until one awaits an answer; after the last the chain has ended.
void SerialLine::StartChainAt(std::size_t i, ChainStart how) {
    if (Stopped()) return;
    const DevicePtr dev = i < devices_.size() ? devices_[i] : nullptr;
    const std::uint64_t serial = schedule_.BeginPoll(i, dev ? dev->DataId() : 0, loop_->Now());
    if (!dev) return TakeNextTurn();
    if (how.verbose) trq::PrintLine("timeout before refreshStatus:" + WallNow());
    After(port_->WritePause(), [i, how, serial](SerialLine& line) { line.RefreshAt(i, how, serial); });
}

// The device's request, once the pause before it has passed, and only while
// the exchange the chain started is still the line's: one a caller cleared
// meanwhile has no request left to make.
void SerialLine::RefreshAt(std::size_t i, ChainStart how, std::uint64_t serial) {
    if (calls_.WaitBehind([this, i, how, serial] { RefreshAt(i, how, serial); })) return;
    if (Stopped() || i >= devices_.size() || !schedule_.RequestOut(serial, loop_->Now())) return;
    const DevicePtr dev = devices_[i];
    calls_.Make(
        dev, What::kRefreshStatus, Mode::kHeld, port_->LinePausesFirstWrite(),
        [dev] { return dev->RefreshStatus(); },
        [this, i, how, serial](const End& end) { AfterRefresh(i, how, serial, end); });
}

void SerialLine::AfterRefresh(std::size_t i, ChainStart how, std::uint64_t serial, const End& end) {
    if (Stopped() || i >= devices_.size() || !schedule_.IsCurrent(serial)) return;
    const DevicePtr dev = devices_[i];
    if (end.failed) return FailedExchange(serial, dev);
    if (end.result != 0) {
        if (how.after_chunk && port_->ReaderRests()) schedule_.HoldReadsFrom(end.at);
        if (how.verbose) trq::PrintLine("timeout after refreshStatus:" + WallText(end.wall));
        return;
    }
    owner_.RefreshLinkage(dev->DataId(), {}, how.cycle);
    if (!schedule_.EndIfCurrent(serial)) return;
    // A call parked for a turn of its own goes first, as on any free line:
    // it holds its device, which may be the chain's next.
    if (calls_.AnyParked()) return TakeNextTurn();
    StartChainAt(i + 1, how);
}

void SerialLine::StartRequest(Request request) {
    const std::uint64_t serial = schedule_.BeginRequest(request.device->DataId(), loop_->Now());
    // Never dropped: a request still waiting for its pause keeps its place.
    if (in_flight_) queue_.push_front(std::move(in_flight_->second));
    in_flight_.emplace(serial, std::move(request));
    After(port_->WritePause(), [serial](SerialLine& line) { line.RunRequest(serial); });
}

// A command's exchange stays outstanding unless the device refused or was
// busy; any other request's only when it wrote. A request whose exchange a
// caller took away during its pause goes back to the queue's front.
void SerialLine::RunRequest(std::uint64_t serial) {
    if (calls_.WaitBehind([this, serial] { RunRequest(serial); })) return;
    if (Stopped() || !in_flight_ || in_flight_->first != serial) return;
    auto request = std::make_shared<Request>(std::move(in_flight_->second));
    in_flight_.reset();
    if (!schedule_.RequestOut(serial, loop_->Now())) {
        queue_.push_front(std::move(*request));
        return TakeNextTurn();
    }
    calls_.Make(request->device, What::kDeviceIoControl, Mode::kHeld, port_->LinePausesFirstWrite(),
                request->call,
                [this, serial, request](const End& end) { AfterRequest(serial, *request, end); });
}

void SerialLine::AfterRequest(std::uint64_t serial, Request& request, const End& end) {
    const int r = end.failed ? kLineRefused : end.result;
    const bool keep =
        !end.failed && (request.command ? !(r < 0 || (request.refused && request.refused(r))) : end.wrote);
    if (request.done) request.done(r);
    if (keep) return;
    if (end.failed) return FailedExchange(serial, request.device);
    schedule_.RequestLeftLine(serial);
    TakeNextTurn();
}

// ---- a query's write: the line's turn ----

// In its device's own exchange the call writes in it; one whose request has
// not gone out yet becomes the call's, and the request it was started for is
// not made (a command's goes back to the queue, a poll's turn of the chain
// ends). On a free line the call's exchange starts here. Otherwise the call
// leaves the line to the exchange that holds it and waits, parked, for a
// turn of its own.
void SerialLine::TakeLine(const LineCalls::CallPtr& call, std::function<void(int)> go) {
    if (Stopped()) return go(LineCalls::kNoTurn);
    if (schedule_.TakeForQuery(call->DeviceId(), loop_->Now(), calls_.AnyParked() || calls_.Readied()) !=
        LineSchedule::QueryWrite::kPark)
        return go(LineCalls::kTurnGiven);
    calls_.Park(call, std::move(go));
    Post([](SerialLine& line) { line.calls_.RunWaiting(); });
}

void SerialLine::StartParked() {
    const unsigned id = calls_.ReadyParked();
    const std::uint64_t serial = schedule_.BeginParkedTurn(id, loop_->Now());
    After(port_->WritePause(), [serial](SerialLine& line) { line.ResumeParked(serial); });
}

// The turn's pause has passed: the parked call goes on in it, writing first.
void SerialLine::ResumeParked(std::uint64_t serial) {
    if (calls_.WaitBehind([this, serial] { ResumeParked(serial); })) return;
    if (!calls_.Readied()) return;
    if (Stopped() || !schedule_.RequestOut(serial, loop_->Now())) {
        // The turn was taken from it: it waits for the next one.
        calls_.Repark();
        return calls_.RunWaiting();
    }
    calls_.Resume(port_->LinePausesFirstWrite());
}

// ---- the receive path ----

// The chunk goes to the device the line awaits an answer from. A command
// the same device's new claim found still unanswered is cut short instead:
// the new command supersedes it (a neighbour's answer still reaches the
// neighbour, so no reading is lost to a command). What a result query wrote
// is no command: its answer is the device's, whatever it asks next.
void SerialLine::OnChunk(std::vector<unsigned char> chunk) {
    if (HoldChunk(chunk)) return;
    // Bytes before the request went out answer nothing of the line's.
    if (Stopped() || !schedule_.AwaitsAnswer()) return;
    if (calls_.InProgress()) {
        // The answer came while the call ran (its request call, still
        // returning): no later chunk wakes the loop for the call's end.
        calls_.HurryEnd();
        calls_.WaitBehind([this, chunk = std::move(chunk)]() mutable { OnChunk(std::move(chunk)); });
        return;
    }
    const LineSchedule::Answer answer = schedule_.Answered(loop_->Now());
    const Exchange e = answer.exchange;
    if (answer.cut) return TakeNextTurn();
    const DevicePtr dev = DeviceOf(e.id);
    if (!dev) return;
    auto bytes = std::make_shared<std::vector<unsigned char>>(std::move(chunk));
    // A finished round's children are asked for within the call: they are
    // the device's code too.
    auto children = std::make_shared<std::vector<unsigned>>();
    // A finished exchange's linkage texts follow the answer at once, on the
    // call's thread; the line needs its end only by the end of the round's
    // pause, and its loop wakes then for it and the pause alike.
    LineCalls::Tail tail;
    tail.within = kRoundPause;
    // Fenced as the line's jobs are: EndCalls waits for it, and once the
    // line has ended its calls it does not run.
    auto refresh = Weakly(weak_from_this(), running_, ended_, [id = e.id, children](SerialLine& line) {
        line.RefreshAfterExchange(id, *children);
    });
    tail.after = [refresh](int r) mutable {
        if (r == 0) refresh();
    };
    calls_.Make(
        dev, What::kProcess, Mode::kHeld, false,
        [dev, bytes, children] {
            const int r = dev->process(bytes->data(), static_cast<unsigned>(bytes->size()));
            if (r == 0)
                for (const auto& child : dev->GetAllChildVDevices())
                    if (child) children->push_back(child->DataId());
            return r;
        },
        [this, dev, e](const End& end) {
            if (Stopped()) return;
            if (end.failed) return FailedExchange(e.serial, dev);
            if (end.result == 0) FinishExchange(e.kind, e.serial, end.at);
        },
        std::move(tail));
}

bool SerialLine::HoldChunk(const std::vector<unsigned char>& chunk) {
    if (Stopped()) return false;
    const auto hold = schedule_.ReadHold(loop_->Now());
    if (!hold) return false;
    held_.insert(held_.end(), chunk.begin(), chunk.end());
    if (std::exchange(hold_armed_, true)) return true;
    After(*hold, [](SerialLine& line) { line.ReleaseHeld(); });
    return true;
}

void SerialLine::ReleaseHeld() {
    hold_armed_ = false;
    schedule_.ReleaseReads();
    std::vector<unsigned char> bytes;
    bytes.swap(held_);
    if (!bytes.empty()) OnChunk(std::move(bytes));
}

// The device's exchange is over: its linkage texts are refreshed (on the
// call's thread, as its answer's processing returns).
void SerialLine::RefreshAfterExchange(unsigned id, const std::vector<unsigned>& children) {
    if (trq::LogOn(trq::LogTopic::kDriver))
        trq::PrintLine(" data_id:" + std::to_string(id) + " return false;");
    owner_.RefreshLinkage(id, children, true);
}

// The line rests before the next turn, from the moment the device's code
// returned, however late the line heard of it.
void SerialLine::FinishExchange(Kind kind, std::uint64_t serial, LineLoop::TimePoint ended) {
    schedule_.BeginRoundPause(serial, kind);
    const auto rested = std::chrono::duration_cast<us>(loop_->Now() - ended);
    After(kRoundPause - std::max(rested, us(0)), [](SerialLine& line) { line.EndPause(); });
}

void SerialLine::EndPause() {
    if (Stopped()) return;
    schedule_.EndRoundPause();
    TakeNextTurn();
    schedule_.EndAfterChunk();
}

// ---- an I/O-control caller's jobs ----

int SerialLine::ClaimJob(unsigned id) {
    return schedule_.Claim(id, loop_->Now());
}

// The schedule decides what the caller finds (LineSchedule::ResetForCaller);
// a device whose exchange is reset unanswered counts a miss once it has been
// silent for its time-out (LineSchedule::Silent).
SerialLine::Idle SerialLine::TryClearLine(int attempt) {
    const LineSchedule::IdleStep step =
        schedule_.ResetForCaller(loop_->Now(), attempt, kLastIdleAttempt, calls_.InProgress());
    if (!step.ended) return step.idle;
    const Exchange& e = *step.ended;
    const DevicePtr reset = DeviceOf(e.id);
    if (!e.answered && Silent(e.id, e.since)) {
        CountMiss(e.id, reset, true);
    } else if (reset) {
        MakeReset(reset, [this] { TakeNextTurn(); });
    } else {
        TakeNextTurn();
    }
    return step.idle;
}

// The line answers a waiting caller instead of being asked at every idle
// step: it checks at each turn it takes (an exchange or a call has ended),
// when the exchange outstanding would turn stale, and last at the moment the
// caller's last idle step would have come, so the peers see the same waits.
void SerialLine::WhenFree(std::function<void(int)> done) {
    auto w = std::make_shared<FreeWait>();
    w->done = std::move(done);
    w->last = loop_->Now() + kLastIdleAttempt * kIdleStep;
    free_waits_.push_back(w);
    calls_.NeedEnd();
    CheckFree(w);
}

void SerialLine::CheckFreeWaits() {
    if (checking_free_ || free_waits_.empty()) return;
    const auto waits = free_waits_;  // a check may tell its caller and drop it
    for (const auto& w : waits) CheckFree(w);
}

bool SerialLine::CheckFree(const std::shared_ptr<FreeWait>& w) {
    if (Stopped()) {
        TellFree(w, kLineRefused, {});
        return true;
    }
    const auto now = loop_->Now();
    const bool last = now >= w->last;
    // A reset here takes the line's next turn: that turn checks no caller.
    const bool outer = std::exchange(checking_free_, true);
    const Idle idle = TryClearLine(last ? kLastIdleAttempt : 0);
    checking_free_ = outer;
    if (idle == Idle::kFree) {
        TellFree(w, static_cast<int>(idle), schedule_.Interrupted() ? us(kIdleStep) : us(0));
        return true;
    }
    if (idle == Idle::kCutShort || last) {
        TellFree(w, static_cast<int>(idle), idle == Idle::kCutShort ? kAfterReset : kIdleStep);
        return true;
    }
    // An exchange turns stale kYoungExchange after its start or its last
    // answer; one still in the pause before its request counts from its
    // request. A call in progress ends in a turn of the line.
    auto at = w->last;
    const auto& e = schedule_.Outstanding();
    if (e && !calls_.InProgress()) {
        auto stale = e->since + LineSchedule::kYoungExchange;
        if (stale <= now) stale = now + kIdleStep;
        at = std::min(at, stale);
    }
    const std::uint64_t check = ++w->check;
    After(std::chrono::duration_cast<us>(at - now), [w, check](SerialLine& line) {
        if (w->check == check) line.CheckFree(w);
    });
    return false;
}

void SerialLine::TellFree(const std::shared_ptr<FreeWait>& w, int result, us after) {
    free_waits_.erase(std::remove(free_waits_.begin(), free_waits_.end(), w), free_waits_.end());
    ++w->check;  // no check armed for it runs
    if (after.count() <= 0) return w->done(result);
    After(after, [w, result](SerialLine&) { w->done(result); });
}

bool SerialLine::Silent(unsigned id, LineLoop::TimePoint asked) {
    return schedule_.Silent(id, asked, loop_->Now(), std::chrono::seconds(owner_.Timeout(id)));
}

// A result query needs no turn: it runs once no other call of the line is in
// progress, and its write takes the line only when it makes one (TakeLine).
// A query of a device whose call waits for a turn waits until that call has
// ended, since that call holds the device.
void SerialLine::Query(const DevicePtr& device, std::function<int()> call, std::function<void(int)> done) {
    auto again = [this, device, call, done] { Query(device, call, done); };
    if (Stopped()) return done(kLineRefused);
    if (calls_.DeviceParked(device->DataId())) return calls_.AfterCall(std::move(again));
    if (calls_.WaitBehind(std::move(again))) return;
    if (calls_.Stuck(device->DataId())) return done(kLineRefused);
    calls_.Make(device, What::kDeviceIoControl, Mode::kAsk, false, std::move(call),
                [done](const End& end) { done(end.failed ? kLineRefused : end.result); });
}
