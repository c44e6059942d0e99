#include "base/LogTopics.h"
#include "core/SerialLine.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <utility>

#include "base/Pause.h"
#include "base/PrintLine.h"
#include "core/HeardReports.h"
#include "vdevice/TRQSPDevice.h"

thread_local trq::HeardReports* trq::HeardReports::current_ = nullptr;

namespace {

using namespace std::chrono_literals;

constexpr auto kRoundPause = 500ms;
constexpr auto kWritePause = 50ms;
constexpr int kLineRefused = -1;

std::string WallNow() {
    return boost::posix_time::to_simple_string(boost::posix_time::microsec_clock::local_time());
}

}  // namespace

SerialLine::SerialLine(Owner& owner, boost::asio::io_context& sample, int port_key,
                       std::shared_ptr<CallThread> home)
    : owner_(owner),
      key_(port_key),
      port_(KindOf(port_key)),
      home_(std::move(home)),
      strand_(boost::asio::make_strand(home_ ? *home_->Loop() : sample)),
      calls_(*this, strand_, home_.get()) {}

void SerialLine::Add(const DevicePtr& device) {
    std::lock_guard<std::mutex> lk(mu_);
    devices_.push_back(device);
    schedule_.AddDevice();
}

SerialLine::~SerialLine() {
    EndCalls();
}

void SerialLine::Stop() {
    std::deque<Request> dropped;
    {
        std::lock_guard<std::mutex> lk(mu_);
        stopped_ = true;
        dropped.swap(queue_);
        if (in_flight_) dropped.push_back(std::move(in_flight_->second));
        in_flight_.reset();
        devices_.clear();
        schedule_.Stop();
    }
    for (Request& r : dropped)
        if (r.done) r.done(kLineRefused);
    calls_.Interrupt();
    // Calls waiting for a turn end now, writing nothing more, and what waits
    // behind a call in progress ends after it.
    Post([](SerialLine& line) {
        line.calls_.ReleaseParked();
        line.calls_.RunWaiting();
        line.CheckFreeWaits();
    });
}

SerialLine::Call* SerialLine::CallHere() {
    return calls_.Here();
}

void SerialLine::EndCalls() {
    {
        std::lock_guard<std::mutex> lk(mu_);
        stopped_ = true;
    }
    calls_.EndCalls();
    // The owner may go once this returns: a job that runs now (it may use the
    // owner) ends first, and later ones do nothing. The stop's own check of
    // the callers waiting for the line free may be one of those.
    std::lock_guard<std::recursive_mutex> running(jobs_mu_);
    if (std::exchange(ended_, true)) return;
    CheckFreeWaits();
}

void SerialLine::OnStrand(std::function<void(SerialLine&)> job) {
    Post(std::move(job));
}

bool SerialLine::Stopped() const {
    std::lock_guard<std::mutex> lk(mu_);
    return stopped_;
}

// A network serial port has no pause of its own before a write, and its
// reader hands chunks over with no rest after each.
const SerialLine::PortKind& SerialLine::KindOf(int port_key) {
    static const PortKind local{kWritePause, true, true}, network{std::chrono::microseconds(0), false, false};
    return port_key < trq::kMaxLocalPort ? local : network;
}

std::chrono::microseconds SerialLine::WritePause() const {
    return port_.write_pause;
}

SerialLine::DevicePtr SerialLine::DeviceOfLocked(unsigned id) const {
    for (const DevicePtr& d : devices_)
        if (d->DataId() == id) return d;
    return nullptr;
}

// ---- requests ----

// Jobs hold the line weakly and no device at all: a job left in a stopped
// loop keeps nothing alive.
template <typename Fn>
auto SerialLine::Weakly(Fn fn) {
    return [weak = weak_from_this(), fn = std::move(fn)]() mutable {
        const auto self = weak.lock();
        if (!self) return;
        std::lock_guard<std::recursive_mutex> running(self->jobs_mu_);
        if (!self->ended_) fn(*self);
    };
}

// A job the line posts on its port's own thread waits in that thread's
// list, which the thread runs before its loop's next event: posting costs
// the loop no wake-up.
template <typename Fn>
void SerialLine::Post(Fn fn) {
    if (home_ && home_->OnThisThread() && !trq::TimerScheduled()) {
        home_->After({}, Weakly(std::move(fn)));
        return;
    }
    boost::asio::post(strand_, Weakly(std::move(fn)));
}

template <typename Fn>
void SerialLine::Dispatch(Fn fn) {
    boost::asio::dispatch(strand_, Weakly(std::move(fn)));
}

// On the port's own loop the pause is a deadline of its thread, which the
// loop waits for along with its events: no timer to set and clear.
template <typename Fn>
void SerialLine::After(std::chrono::microseconds d, Fn fn) {
    if (!home_ || trq::TimerScheduled()) return trq::AfterPause(strand_, d, Weakly(std::move(fn)));
    if (d.count() <= 0 || trq::HookedTimer(d)) return Post(std::move(fn));
    home_->After(d, Weakly(std::move(fn)));
}

// ---- what the call runner asks of the line ----

void SerialLine::EnterThread() {
    owner_.EnterCallThread();
}

// The device's reports during its call mark the line's exchange answered
// here, without asking which line the device is on.
int SerialLine::RunDevice(TRQSPDevice& device, const std::function<int()>& call) {
    trq::HeardReports heard([this](unsigned id) { Reported(id); });
    return owner_.CallDevice(device, call);
}

void SerialLine::PostJob(std::function<void()> job) {
    Post([job = std::move(job)](SerialLine&) { job(); });
}

void SerialLine::AfterJob(std::chrono::microseconds d, std::function<void()> job) {
    After(d, [job = std::move(job)](SerialLine&) { job(); });
}

// No call is in progress and nothing waits behind one: the line takes its
// next turn.
void SerialLine::CallsIdle() {
    TakeNextTurn();
}

// On the port's own thread the turn waits for the thread's next wake-up
// when that comes within the round's pause, as it always does while the
// line polls: a tick then costs the thread no wake-up of its own. It keeps
// its place before the deadlines set for later and judges the exchange at
// the moment it was given.
void SerialLine::Tick() {
    const auto at = trq::MonotonicNow();
    auto tick = [at](SerialLine& line) { line.OnTick(at); };
    if (home_ && !home_->OnThisThread() && !trq::TimerScheduled())
        return home_->PostWithin(kRoundPause, Weakly(std::move(tick)));
    Post(std::move(tick));
}

void SerialLine::Received(const unsigned char* data, int len) {
    Dispatch([bytes = std::vector<unsigned char>(data, data + len)](SerialLine& line) mutable {
        line.OnChunk(std::move(bytes));
    });
}

void SerialLine::Enqueue(Request request) {
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (!stopped_) {
            queue_.push_back(std::move(request));
            request.done = nullptr;
        }
    }
    if (request.done) return request.done(kLineRefused);
    Post([](SerialLine& line) { line.TakeNextTurn(); });
}

void SerialLine::Reported(unsigned id) {
    std::lock_guard<std::mutex> lk(mu_);
    schedule_.Reported(id, trq::MonotonicNow());
}

// ---- the refresh cycle's turn ----

// The schedule decides (LineSchedule::OnTick); the devices' status lines
// print up to the one the line awaits.
void SerialLine::OnTick(trq::MonoClock::time_point now) {
    std::vector<std::string> lines;
    LineSchedule::Tick tick;
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (stopped_) return;
        tick = schedule_.OnTick(now);
        if (!tick.listed) return;
        const auto& exchange = schedule_.Outstanding();
        for (std::size_t i = 0; trq::LogOn(trq::LogTopic::kDriver) && i < devices_.size(); ++i) {
            const unsigned id = devices_[i]->DataId();
            const bool on = exchange && exchange->id == id;
            lines.push_back("RefreshDevice:" + std::to_string(key_) + " data_id:" + std::to_string(id) +
                            " status:" + (on ? "1" : "0"));
            if (on) break;
        }
    }
    for (const auto& line : lines) trq::PrintLine(line);
    if (tick.check) CheckTimeout(*tick.check, now);
    if (tick.take_turn) TakeNextTurn();
}

// Past its time-out the exchange counts as missed (LineSchedule::TimeOut);
// from the fifth miss in a row the device is reset and its communication
// failure reported.
void SerialLine::CheckTimeout(const Exchange& e, trq::MonoClock::time_point now) {
    const long long seconds = LineSchedule::WaitedSeconds(e, now);
    const int timeout = owner_.Timeout(e.id);
    trq::PrintLine("timeout test:" + std::to_string(e.id) + " total_seconds:" + std::to_string(seconds) +
                   " vs timeout:" + std::to_string(timeout));
    if (seconds < timeout) return;
    DevicePtr dev;
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (!schedule_.TimeOut(e, calls_.InProgress())) return;
        dev = DeviceOfLocked(e.id);
    }
    CountMiss(e.id, dev, false);
}

void SerialLine::CountMiss(unsigned id, const DevicePtr& dev, bool reset) {
    const bool failed = LineSchedule::CommFails(owner_.Missed(id));
    if (!dev || (!failed && !reset)) return TakeNextTurn();
    calls_.Make(
        dev, Mode::kHeld, false,
        [dev] {
            dev->Reset();
            return 0;
        },
        [this, id, failed](int, bool) {
            if (failed && !Stopped()) owner_.CommFailed(id);
            TakeNextTurn();
        });
}

// ---- taking turns ----

// The only place a turn begins: the schedule names it (LineSchedule::NextTurn).
void SerialLine::TakeNextTurn() {
    CheckFreeWaits();  // a caller waiting for the line free goes first
    std::optional<Request> request;
    LineSchedule::Turn turn;
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (stopped_) return;
        std::optional<unsigned> front;
        if (!queue_.empty()) front = queue_.front().device->DataId();
        turn = schedule_.NextTurn(trq::MonotonicNow(), calls_.Holding(), calls_.AnyParked(), front);
        if (turn.kind == LineSchedule::TurnKind::kParked) return StartParkedLocked();
        if (turn.kind == LineSchedule::TurnKind::kRequest) {
            request = std::move(queue_.front());
            queue_.pop_front();
        }
    }
    if (request) StartRequest(std::move(*request));
    if (turn.kind == LineSchedule::TurnKind::kChain) StartChainAt(turn.device, turn.how);
}

// Starts devices[i] and, while a device has nothing to ask, the ones after
// it, until one awaits an answer; after the last the chain has ended.
void SerialLine::StartChainAt(std::size_t i, ChainStart how) {
    DevicePtr dev;
    std::uint64_t serial = 0;
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (stopped_) return;
        if (i < devices_.size()) dev = devices_[i];
        serial = schedule_.BeginPoll(i, dev ? dev->DataId() : 0, trq::MonotonicNow());
    }
    if (!dev) return TakeNextTurn();
    if (how.verbose) trq::PrintLine("timeout before refreshStatus:" + WallNow());
    After(WritePause(), [i, how, serial](SerialLine& line) { line.RefreshAt(i, how, serial); });
}

// The device's request, once the pause before it has passed, and only while
// the exchange the chain started is still the line's: one a caller cleared
// meanwhile has no request left to make.
void SerialLine::RefreshAt(std::size_t i, ChainStart how, std::uint64_t serial) {
    if (calls_.WaitBehind([this, i, how, serial] { RefreshAt(i, how, serial); })) return;
    DevicePtr dev;
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (stopped_ || i >= devices_.size() || !schedule_.RequestOut(serial, trq::MonotonicNow())) return;
        dev = devices_[i];
    }
    calls_.Make(
        dev, Mode::kHeld, port_.line_pauses_first_write, [dev] { return dev->RefreshStatus(); },
        [this, i, how, serial](int r, bool) { AfterRefresh(i, how, serial, r); });
}

void SerialLine::AfterRefresh(std::size_t i, ChainStart how, std::uint64_t serial, int r) {
    DevicePtr dev;
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (stopped_ || i >= devices_.size() || !schedule_.IsCurrent(serial)) return;
        dev = devices_[i];
        if (r != 0 && how.after_chunk && port_.reader_rests) schedule_.HoldReadsFrom(trq::MonotonicNow());
    }
    const unsigned id = dev->DataId();
    if (r != 0) {
        if (how.verbose) trq::PrintLine("timeout after refreshStatus:" + WallNow());
        owner_.Flush(id);
        return;
    }
    owner_.RefreshLinkage(*dev, false, how.cycle);
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (!schedule_.EndIfCurrent(serial)) return;
    }
    StartChainAt(i + 1, how);
}

void SerialLine::StartRequest(Request request) {
    const unsigned id = request.device->DataId();
    std::uint64_t serial = 0;
    {
        std::lock_guard<std::mutex> lk(mu_);
        serial = schedule_.BeginRequest(id, trq::MonotonicNow());
        // Never dropped: a request still waiting for its pause keeps its place.
        if (in_flight_) queue_.push_front(std::move(in_flight_->second));
        in_flight_.emplace(serial, std::move(request));
    }
    After(WritePause(), [serial](SerialLine& line) { line.RunRequest(serial); });
}

// A command's exchange stays outstanding unless the device refused or was
// busy; any other request's only when it wrote. A request whose exchange a
// caller took away during its pause goes back to the queue's front.
void SerialLine::RunRequest(std::uint64_t serial) {
    if (calls_.WaitBehind([this, serial] { RunRequest(serial); })) return;
    auto request = std::make_shared<Request>();
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (stopped_ || !in_flight_ || in_flight_->first != serial) return;
        *request = std::move(in_flight_->second);
        in_flight_.reset();
        if (!schedule_.RequestOut(serial, trq::MonotonicNow())) {
            queue_.push_front(std::move(*request));
            request.reset();
        }
    }
    if (!request) return TakeNextTurn();
    calls_.Make(
        request->device, Mode::kHeld, port_.line_pauses_first_write,
        [request] {
            try {
                return request->call();
            } catch (const std::exception& e) {
                trq::PrintLine("DriverManager I/O control job failed: " + std::string(e.what()));
                return kLineRefused;
            }
        },
        [this, serial, request](int r, bool wrote) { AfterRequest(serial, *request, r, wrote); });
}

void SerialLine::AfterRequest(std::uint64_t serial, Request& request, int r, bool wrote) {
    const unsigned id = request.device->DataId();
    const bool keep = request.command ? !(r < 0 || (request.refused && request.refused(r))) : wrote;
    if (!keep) {
        std::lock_guard<std::mutex> lk(mu_);
        schedule_.RequestLeftLine(serial);
    }
    if ((request.command || wrote) && !Stopped()) owner_.Flush(id);
    if (request.done) request.done(r);
    if (!keep) TakeNextTurn();
}

// ---- a query's write: the line's turn ----

// In its device's own exchange the call writes in it; one whose request has
// not gone out yet becomes the call's, and the request it was started for is
// not made (a command's goes back to the queue, a poll's turn of the chain
// ends). On a free line the call's exchange starts here. Otherwise the call
// leaves the line to the exchange that holds it and waits, parked, for a
// turn of its own.
void SerialLine::TakeLine(const std::shared_ptr<Call>& call, std::function<void(int)> go) {
    const unsigned id = call->DeviceId();
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (stopped_) return go(Call::kNoTurn);
        if (schedule_.TakeForQuery(id, trq::MonotonicNow(), calls_.AnyParked() || calls_.Readied()) !=
            LineSchedule::QueryWrite::kPark)
            return go(Call::kTurnGiven);
        calls_.Park(call, std::move(go));
    }
    Post([](SerialLine& line) { line.calls_.RunWaiting(); });
}

// mu_ held, on the strand, the line free.
void SerialLine::StartParkedLocked() {
    const unsigned id = calls_.ReadyParked();
    const std::uint64_t serial = schedule_.BeginParkedTurn(id, trq::MonotonicNow());
    After(WritePause(), [serial](SerialLine& line) { line.ResumeParked(serial); });
}

// The turn's pause has passed: the parked call goes on in it, writing first.
void SerialLine::ResumeParked(std::uint64_t serial) {
    if (calls_.WaitBehind([this, serial] { ResumeParked(serial); })) return;
    bool goes = false;
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (!calls_.Readied()) return;
        goes = !stopped_ && schedule_.RequestOut(serial, trq::MonotonicNow());
        // The turn was taken from it: it waits for the next one.
        if (!goes) calls_.Repark();
    }
    if (!goes) {
        if (Stopped()) calls_.ReleaseParked();
        return calls_.RunWaiting();
    }
    calls_.Resume(port_.line_pauses_first_write);
}

// ---- the receive path ----

// The chunk goes to the device the line awaits an answer from. A command
// the same device's new claim found still unanswered is cut short instead:
// the new command supersedes it (a neighbour's answer still reaches the
// neighbour, so no reading is lost to a command). What a result query wrote
// is no command: its answer is the device's, whatever it asks next.
void SerialLine::OnChunk(std::vector<unsigned char> chunk) {
    if (HoldChunk(chunk)) return;
    Exchange e;
    DevicePtr dev;
    bool cut = false;
    {
        std::lock_guard<std::mutex> lk(mu_);
        // Bytes before the request went out answer nothing of the line's.
        if (stopped_ || !schedule_.AwaitsAnswer()) return;
        if (calls_.InProgress()) {
            calls_.WaitBehind([this, chunk = std::move(chunk)]() mutable { OnChunk(std::move(chunk)); });
            return;
        }
        const LineSchedule::Answer answer = schedule_.Answered(trq::MonotonicNow());
        e = answer.exchange;
        cut = answer.cut;
        dev = DeviceOfLocked(e.id);
    }
    if (cut) return TakeNextTurn();
    if (!dev) return;
    auto bytes = std::make_shared<std::vector<unsigned char>>(std::move(chunk));
    calls_.Make(
        dev, Mode::kHeld, false,
        [dev, bytes] { return dev->process(bytes->data(), static_cast<unsigned>(bytes->size())); },
        [this, dev, e](int r, bool) {
            if (Stopped()) return;
            if (r != 0) return owner_.Flush(e.id);
            FinishExchange(dev, e.kind, e.serial);
        });
}

bool SerialLine::HoldChunk(const std::vector<unsigned char>& chunk) {
    std::chrono::microseconds wait{};
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (stopped_) return false;
        const auto hold = schedule_.ReadHold(trq::MonotonicNow());
        if (!hold) return false;
        held_.insert(held_.end(), chunk.begin(), chunk.end());
        if (hold_armed_) return true;
        hold_armed_ = true;
        wait = *hold;
    }
    After(wait, [](SerialLine& line) { line.ReleaseHeld(); });
    return true;
}

void SerialLine::ReleaseHeld() {
    std::vector<unsigned char> bytes;
    {
        std::lock_guard<std::mutex> lk(mu_);
        hold_armed_ = false;
        schedule_.ReleaseReads();
        bytes.swap(held_);
    }
    if (!bytes.empty()) OnChunk(std::move(bytes));
}

// The device's exchange is over: its linkage texts are refreshed, and the
// line rests before the next turn.
void SerialLine::FinishExchange(const DevicePtr& dev, Kind kind, std::uint64_t serial) {
    const unsigned id = dev->DataId();
    if (trq::LogOn(trq::LogTopic::kDriver)) trq::PrintLine(" data_id:" + std::to_string(id) + " return false;");
    owner_.RefreshLinkage(*dev, true, true);
    {
        std::lock_guard<std::mutex> lk(mu_);
        schedule_.BeginRoundPause(serial, kind);
    }
    After(kRoundPause, [](SerialLine& line) { line.EndPause(); });
}

void SerialLine::EndPause() {
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (stopped_) return;
        schedule_.EndRoundPause();
    }
    TakeNextTurn();
    std::lock_guard<std::mutex> lk(mu_);
    schedule_.EndAfterChunk();
}

// ---- an I/O-control caller's jobs ----

int SerialLine::ClaimJob(unsigned id) {
    std::lock_guard<std::mutex> lk(mu_);
    return schedule_.Claim(id, trq::MonotonicNow());
}

// The schedule decides what the caller finds (LineSchedule::ResetForCaller);
// a device whose exchange is reset unanswered counts a miss once it has been
// silent for its time-out (LineSchedule::Silent).
SerialLine::Idle SerialLine::TryClearLine(int attempt) {
    DevicePtr reset;
    LineSchedule::IdleStep step;
    {
        std::lock_guard<std::mutex> lk(mu_);
        step = schedule_.ResetForCaller(trq::MonotonicNow(), attempt, kLastIdleAttempt, calls_.InProgress());
        if (!step.ended) return step.idle;
        reset = DeviceOfLocked(step.ended->id);
    }
    const Exchange& e = *step.ended;
    if (!e.answered && Silent(e.id, e.since)) {
        CountMiss(e.id, reset, true);
    } else if (reset) {
        calls_.Make(
            reset, Mode::kHeld, false,
            [reset] {
                reset->Reset();
                return 0;
            },
            [this](int, bool) { TakeNextTurn(); });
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
    w->last = trq::MonotonicNow() + kLastIdleAttempt * kIdleStep;
    ++free_callers_;
    free_waits_.push_back(w);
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
    const auto now = trq::MonotonicNow();
    const bool last = now >= w->last;
    // A reset here takes the line's next turn: that turn checks no caller.
    const bool outer = std::exchange(checking_free_, true);
    const Idle idle = TryClearLine(last ? kLastIdleAttempt : 0);
    checking_free_ = outer;
    if (idle == Idle::kFree) {
        TellFree(w, static_cast<int>(idle), Interrupted() ? kIdleStep : std::chrono::milliseconds(0));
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
    {
        std::lock_guard<std::mutex> lk(mu_);
        const auto& e = schedule_.Outstanding();
        if (e && !calls_.InProgress()) {
            auto stale = e->since + LineSchedule::kYoungExchange;
            if (stale <= now) stale = now + kIdleStep;
            at = std::min(at, stale);
        }
    }
    const std::uint64_t check = ++w->check;
    After(std::chrono::duration_cast<std::chrono::microseconds>(at - now), [w, check](SerialLine& line) {
        if (w->check == check) line.CheckFree(w);
    });
    return false;
}

void SerialLine::TellFree(const std::shared_ptr<FreeWait>& w, int result, std::chrono::microseconds after) {
    free_waits_.erase(std::remove(free_waits_.begin(), free_waits_.end(), w), free_waits_.end());
    ++w->check;  // no check armed for it runs
    if (after.count() <= 0) {
        --free_callers_;
        return w->done(result);
    }
    After(after, [w, result](SerialLine& line) {
        --line.free_callers_;
        w->done(result);
    });
}

bool SerialLine::Silent(unsigned id, trq::MonoClock::time_point asked) {
    const std::chrono::seconds limit(owner_.Timeout(id));
    const auto now = trq::MonotonicNow();
    std::lock_guard<std::mutex> lk(mu_);
    return schedule_.Silent(id, asked, now, limit);
}


// A result query needs no turn: it runs once no other call of the line is in
// progress, and its write takes the line only when it makes one (TakeLine).
// A query of a device whose call waits for a turn waits until that call has
// ended, since that call holds the device.
void SerialLine::Query(const DevicePtr& device, std::function<int()> call, std::function<void(int)> done) {
    const unsigned id = device->DataId();
    auto again = [this, device, call, done] { Query(device, call, done); };
    if (Stopped()) return done(kLineRefused);
    if (calls_.DeviceParked(id)) return calls_.AfterCall(std::move(again));
    if (calls_.WaitBehind(std::move(again))) return;
    calls_.Make(device, Mode::kAsk, false, std::move(call), [this, id, done](int r, bool wrote) {
        if (wrote && !Stopped()) owner_.Flush(id);
        done(r);
    });
}

// ---- the poll state ----

std::optional<SerialLine::Exchange> SerialLine::Outstanding() const {
    std::lock_guard<std::mutex> lk(mu_);
    return schedule_.Outstanding();
}

bool SerialLine::Awaits(unsigned id) const {
    std::lock_guard<std::mutex> lk(mu_);
    const auto& e = schedule_.Outstanding();
    return e && e->id == id;
}

void SerialLine::SetOutstanding(unsigned id, trq::MonoClock::time_point since) {
    std::lock_guard<std::mutex> lk(mu_);
    schedule_.SetOutstanding(id, since);
}

// The exchange is set before the call, so that an answer arriving while the
// device writes already finds its device.
void SerialLine::StartFirst(const DevicePtr& device, bool listened) {
    const unsigned id = device->DataId();
    SetOutstanding(id, trq::MonotonicNow());
    if (listened) return;
    // A device that wrote no request is not left waiting for an answer.
    if (owner_.CallDevice(*device, [&device] { return device->RefreshStatus(); }) == 0) ClearOutstanding();
    owner_.Flush(id);
}

void SerialLine::ClearOutstanding() {
    {
        std::lock_guard<std::mutex> lk(mu_);
        schedule_.ClearOutstanding();
    }
    // The line takes its next turn.
    Post([](SerialLine& line) { line.TakeNextTurn(); });
}

unsigned SerialLine::Claimant() const {
    std::lock_guard<std::mutex> lk(mu_);
    return schedule_.Claimant();
}

bool SerialLine::Interrupted() const {
    std::lock_guard<std::mutex> lk(mu_);
    return schedule_.Interrupted();
}

void SerialLine::SetLocked(bool on) {
    {
        std::lock_guard<std::mutex> lk(mu_);
        schedule_.SetLocked(on);
    }
    // An unlocked line resumes a chain the lock held.
    if (!on) Post([](SerialLine& line) { line.TakeNextTurn(); });
}

bool SerialLine::Locked() const {
    std::lock_guard<std::mutex> lk(mu_);
    return schedule_.Locked();
}

bool SerialLine::NothingUnderWay() const {
    std::lock_guard<std::mutex> lk(mu_);
    return !stopped_ && schedule_.Quiet() && !calls_.InProgress() && !calls_.AnyParked();
}
