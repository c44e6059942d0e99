#include "core/SerialLine.h"

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <utility>

#include "base/Options.h"
#include "base/Pause.h"
#include "base/PrintLine.h"
#include "vdevice/TRQSPDevice.h"

namespace {

using namespace std::chrono_literals;

constexpr int kMissesBeforeReset = 5;
constexpr auto kRoundPause = 500ms;
constexpr auto kWritePause = 50ms;
constexpr auto kReadPause = 200ms;  // the port reader's pause after each chunk
// Idle job: an exchange younger than this is waited for, an older one reset.
constexpr auto kYoungExchange = 2s;
constexpr int kLineRefused = -1;

std::string WallNow() {
    return boost::posix_time::to_simple_string(boost::posix_time::microsec_clock::local_time());
}

}  // namespace

// ---- the device call a thread makes on a line ----

void SerialLine::Call::Keep(PortStep step) {
    keeping_ = true;
    wrote_ = wrote_ || step.write;
    step.pause += std::exchange(owed_, std::chrono::microseconds(0));
    steps_.push_back(std::move(step));
}

void SerialLine::Call::Owe(std::chrono::microseconds d) {
    if (d.count() <= 0) return;
    owed_ += d;
    keeping_ = true;
}

SerialLine::SerialLine(Owner& owner, boost::asio::io_context& sample, int port_key)
    : owner_(owner), key_(port_key), strand_(boost::asio::make_strand(sample)) {}

void SerialLine::Add(const DevicePtr& device) {
    std::lock_guard<std::mutex> lk(mu_);
    devices_.push_back(device);
    chain_next_ = devices_.size();
}

void SerialLine::Stop() {
    std::deque<Request> dropped;
    {
        std::lock_guard<std::mutex> lk(mu_);
        stopped_ = true;
        dropped.swap(queue_);
        if (in_flight_) dropped.push_back(std::move(in_flight_->second));
        in_flight_.reset();
        play_held_.clear();
        devices_.clear();
        exchange_.reset();
    }
    for (Request& r : dropped)
        if (r.done) r.done(kLineRefused);
}

SerialLine::Call* SerialLine::CallHere() {
    return strand_.running_in_this_thread() ? call_ : nullptr;
}

bool SerialLine::Stopped() const {
    std::lock_guard<std::mutex> lk(mu_);
    return stopped_;
}

bool SerialLine::LocalPort() const {
    return key_ < trq::kMaxLocalPort;
}

// A network serial port has no pause of its own before a write.
std::chrono::microseconds SerialLine::WritePause() const {
    return LocalPort() ? std::chrono::microseconds(kWritePause) : std::chrono::microseconds(0);
}

SerialLine::DevicePtr SerialLine::DeviceOfLocked(unsigned id) const {
    for (const DevicePtr& d : devices_)
        if (d->DataId() == id) return d;
    return nullptr;
}

SerialLine::DevicePtr SerialLine::DeviceOf(unsigned id) const {
    std::lock_guard<std::mutex> lk(mu_);
    return DeviceOfLocked(id);
}

// ---- requests ----

// Jobs hold the line weakly and no device at all: a job left in a stopped
// loop keeps nothing alive.
template <typename Fn>
auto SerialLine::Weakly(Fn fn) {
    return [weak = weak_from_this(), fn = std::move(fn)]() mutable {
        if (auto self = weak.lock()) fn(*self);
    };
}

template <typename Fn>
void SerialLine::Post(Fn fn) {
    boost::asio::post(strand_, Weakly(std::move(fn)));
}

template <typename Fn>
void SerialLine::Dispatch(Fn fn) {
    boost::asio::dispatch(strand_, Weakly(std::move(fn)));
}

template <typename Fn>
void SerialLine::After(std::chrono::microseconds d, Fn fn) {
    trq::AfterPause(strand_, d, Weakly(std::move(fn)));
}

void SerialLine::Tick() {
    Post([](SerialLine& line) { line.OnTick(); });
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
    Post([](SerialLine& line) { line.Pump(); });
}

void SerialLine::Touch(unsigned id) {
    std::lock_guard<std::mutex> lk(mu_);
    silent_since_.erase(id);
    if (exchange_ && exchange_->id == id) {
        exchange_->since = trq::MonotonicNow();
        exchange_->answered = true;
    }
}

// ---- the refresh cycle's turn ----

// Locked or freshly claimed: left alone (an old claim is released). An
// outstanding exchange is checked for its time-out; otherwise the chain
// starts, where it stood when a command or claim held it, else from the
// first device. A tick that falls in the pause after the last device starts
// the chain when the pause ends.
void SerialLine::OnTick() {
    const auto now = trq::MonotonicNow();
    std::vector<std::string> lines;
    std::optional<Exchange> outstanding;
    bool start = false;
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (stopped_ || devices_.empty() || locked_) return;
        if (claim_ != 0) {
            if (now - claim_time_ < kClaimHold) {
                // Left alone now; an ended chain starts again after the claim's command.
                if (chain_next_ >= devices_.size()) {
                    chain_next_ = 0;
                    chain_start_ = ChainStart{true, true};
                }
                return;
            }
            claim_ = 0;
        }
        for (std::size_t i = 0; log_driver && i < devices_.size(); ++i) {
            const unsigned id = devices_[i]->DataId();
            const bool on = exchange_ && exchange_->id == id;
            lines.push_back("RefreshDevice:" + std::to_string(key_) + " data_id:" + std::to_string(id) +
                            " status:" + (on ? "1" : "0"));
            if (on) break;
        }
        if (exchange_) {
            outstanding = exchange_;
        } else if (pausing_) {
            if (chain_next_ >= devices_.size()) restart_after_pause_ = true;
        } else {
            // Kept steps still playing: the chain starts once they have.
            if (chain_next_ >= devices_.size()) chain_next_ = 0;
            chain_start_ = ChainStart{true, true};
            start = true;
        }
    }
    for (const auto& line : lines) trq::PrintLine(line);
    if (outstanding) CheckTimeout(*outstanding);
    if (start) Pump();
}

// Past its time-out the exchange counts as missed, a poll's and a command's
// alike; from the fifth miss in a row the device is reset and its
// communication failure reported. The chain then goes on with the device
// after the one it polled last (from the first after the last). An exchange
// whose request is still going out (its pause, its kept steps) has not
// begun to wait for an answer.
void SerialLine::CheckTimeout(const Exchange& e) {
    const long long seconds =
        std::chrono::duration_cast<std::chrono::seconds>(trq::MonotonicNow() - e.since).count();
    const int timeout = owner_.Timeout(e.id);
    trq::PrintLine("timeout test:" + std::to_string(e.id) + " total_seconds:" + std::to_string(seconds) +
                   " vs timeout:" + std::to_string(timeout));
    if (seconds < timeout) return;
    DevicePtr dev;
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (!IsCurrent(e.serial) || exchange_->starting || playing_) return;
        exchange_.reset();
        silent_since_.erase(e.id);
        last_was_command_ = e.kind == Kind::kCommand;
        const bool restart = chain_next_ >= devices_.size();
        if (restart) chain_next_ = 0;
        chain_start_ = ChainStart{restart, true};
        dev = DeviceOfLocked(e.id);
    }
    CountMiss(e.id, dev, false);
}

void SerialLine::CountMiss(unsigned id, const DevicePtr& dev, bool reset) {
    const bool failed = owner_.Missed(id) >= kMissesBeforeReset;
    if (!dev || (!failed && !reset)) return Pump();
    CallOnLine(
        dev, Call::Mode::kTurn, false,
        [&] {
            dev->Reset();
            return 0;
        },
        [this, id, failed](int, bool) {
            if (failed) owner_.CommFailed(id);
            Pump();
        });
}

bool SerialLine::Silent(unsigned id, trq::MonoClock::time_point asked) {
    const std::chrono::seconds limit(owner_.Timeout(id));
    const auto now = trq::MonotonicNow();
    std::lock_guard<std::mutex> lk(mu_);
    auto since = silent_since_.emplace(id, asked).first;
    if (now - since->second < limit) return false;
    since->second = now;
    return true;
}

bool SerialLine::IsCurrent(std::uint64_t serial) const {
    return exchange_ && exchange_->serial == serial;
}

// ---- taking turns ----

bool SerialLine::HeldOff(trq::MonoClock::time_point now) const {
    return locked_ || (claim_ != 0 && now - claim_time_ < kClaimHold && !last_was_command_);
}

// The only place a turn begins: with no exchange outstanding, no pause
// running and no kept steps playing, a queued request or the chain's next
// device, in turns.
void SerialLine::Pump() {
    std::optional<Request> request;
    std::optional<std::size_t> next;
    ChainStart how;
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (stopped_ || pausing_ || playing_) return;
        // A request of the device whose command is outstanding belongs to that
        // exchange (once the command is out); any other waits its turn.
        const bool own = exchange_ && !exchange_->starting && exchange_->kind == Kind::kCommand &&
                         !queue_.empty() && queue_.front().device->DataId() == exchange_->id;
        const bool chain_ready = !exchange_ && chain_next_ < devices_.size() && !HeldOff(trq::MonotonicNow());
        if (own || (!exchange_ && !queue_.empty() && !(chain_ready && last_was_command_))) {
            request = std::move(queue_.front());
            queue_.pop_front();
            after_chunk_ = false;
        } else if (chain_ready) {
            next = chain_next_;
            how = chain_start_.value_or(ChainStart{});
            how.after_chunk = std::exchange(after_chunk_, false);
            chain_start_.reset();
            last_was_command_ = false;
        }
    }
    if (request) StartRequest(std::move(*request));
    if (next) StartChainAt(*next, how);
}

// Starts devices[i] and, while a device has nothing to ask, the ones after
// it, until one awaits an answer; after the last the chain has ended.
void SerialLine::StartChainAt(std::size_t i, ChainStart how) {
    DevicePtr dev;
    std::uint64_t serial = 0;
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (stopped_) return;
        if (i >= devices_.size()) {
            chain_next_ = devices_.size();
        } else {
            dev = devices_[i];
            const auto now = trq::MonotonicNow();
            serial = ++serial_;
            exchange_ = Exchange{dev->DataId(), now, Kind::kPoll, true, now, serial};
            chain_next_ = i + 1;
        }
    }
    if (!dev) return Pump();
    if (how.verbose) trq::PrintLine("timeout before refreshStatus:" + WallNow());
    After(WritePause(), [i, how, serial](SerialLine& line) { line.RefreshAt(i, how, serial); });
}

// The device's request, once the pause before it has passed, and only while
// the exchange the chain started is still the line's: one a caller cleared
// meanwhile has no request left to make.
void SerialLine::RefreshAt(std::size_t i, ChainStart how, std::uint64_t serial) {
    DevicePtr dev;
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (stopped_ || i >= devices_.size() || !IsCurrent(serial) || !exchange_->starting) return;
        dev = devices_[i];
        exchange_->since = trq::MonotonicNow();
        exchange_->starting = false;
    }
    CallOnLine(
        dev, Call::Mode::kTurn, LocalPort(), [&] { return dev->RefreshStatus(); },
        [this, i, how, serial](int r, bool) { AfterRefresh(i, how, serial, r); });
}

void SerialLine::AfterRefresh(std::size_t i, ChainStart how, std::uint64_t serial, int r) {
    DevicePtr dev;
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (stopped_ || i >= devices_.size() || !IsCurrent(serial)) return;
        dev = devices_[i];
        if (r != 0 && how.after_chunk && LocalPort()) read_hold_until_ = trq::MonotonicNow() + kReadPause;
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
        if (!IsCurrent(serial)) return;
        exchange_.reset();
    }
    StartChainAt(i + 1, how);
}

void SerialLine::StartRequest(Request request) {
    const unsigned id = request.device->DataId();
    std::uint64_t serial = 0;
    {
        std::lock_guard<std::mutex> lk(mu_);
        const auto now = trq::MonotonicNow();
        serial = ++serial_;
        exchange_ = Exchange{id, now, Kind::kCommand, true, now, serial};
        if (claim_ == id) claim_ = 0;  // the exchange guards the line now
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
    auto request = std::make_shared<Request>();
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (stopped_ || !in_flight_ || in_flight_->first != serial) return;
        *request = std::move(in_flight_->second);
        in_flight_.reset();
        if (!IsCurrent(serial) || !exchange_->starting) {
            queue_.push_front(std::move(*request));
            request.reset();
        } else {
            exchange_->since = trq::MonotonicNow();
            exchange_->starting = false;
        }
    }
    if (!request) return Pump();
    Then then = [this, serial, request](int r, bool wrote) { AfterRequest(serial, *request, r, wrote); };
    if (!request->call) {
        const bool wrote = std::any_of(request->steps.begin(), request->steps.end(),
                                       [](const PortStep& step) { return step.write; });
        return PlayThen(std::move(request->steps), LocalPort(), [then, wrote] { then(0, wrote); });
    }
    CallOnLine(
        request->device, Call::Mode::kTurn, LocalPort(),
        [&] {
            try {
                return request->call();
            } catch (const std::exception& e) {
                trq::PrintLine("DriverManager I/O control job failed: " + std::string(e.what()));
                return kLineRefused;
            }
        },
        std::move(then));
}

void SerialLine::AfterRequest(std::uint64_t serial, Request& request, int r, bool wrote) {
    const unsigned id = request.device->DataId();
    const bool keep = request.command ? !(r < 0 || (request.refused && request.refused(r))) : wrote;
    if (!keep) {
        std::lock_guard<std::mutex> lk(mu_);
        if (IsCurrent(serial)) exchange_.reset();
        last_was_command_ = true;
    }
    if (request.command || wrote) owner_.Flush(id);
    if (request.done) request.done(r);
    if (!keep) Pump();
}

// ---- a device call and the steps it kept ----

// The call scope ends here: what a continuation does is no port step of it.
SerialLine::Called SerialLine::Invoke(const DevicePtr& device, Call::Mode mode, bool pause_unused,
                                      const std::function<int()>& call) {
    Call scope(mode, pause_unused);
    Call* const outer = std::exchange(call_, &scope);
    Called c;
    try {
        c.result = owner_.CallDevice(*device, call);
    } catch (...) {
        call_ = outer;
        throw;
    }
    call_ = outer;
    c.wrote = scope.wrote();
    c.pause_unused = scope.pause_unused();
    c.steps = scope.TakeSteps();
    return c;
}

void SerialLine::CallOnLine(const DevicePtr& device, Call::Mode mode, bool pause_unused,
                            const std::function<int()>& call, Then then) {
    Called c = Invoke(device, mode, pause_unused, call);
    if (c.steps.empty()) return then(c.result, c.wrote);
    PlayThen(std::move(c.steps), c.pause_unused,
             [then = std::move(then), r = c.result, wrote = c.wrote] { then(r, wrote); });
}

void SerialLine::PlayThen(std::vector<PortStep> steps, bool pause_unused, Next then) {
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (stopped_) return;
        playing_ = true;
    }
    auto play = std::make_shared<Play>();
    play->steps = std::move(steps);
    play->pause_unused = pause_unused;
    play->then = std::move(then);
    PlayStep(std::move(play));
}

void SerialLine::PlayStep(std::shared_ptr<Play> play) {
    if (play->at == play->steps.size()) return EndPlay(play);
    const PortStep& step = play->steps[play->at];
    auto pause = step.pause;
    if (step.write && LocalPort() && !std::exchange(play->pause_unused, false)) pause += kWritePause;
    if (pause.count() > 0) return After(pause, [play](SerialLine& line) { line.RunStep(play); });
    RunStep(std::move(play));
}

void SerialLine::RunStep(std::shared_ptr<Play> play) {
    if (Stopped()) return;
    const PortStep& step = play->steps[play->at++];
    step.run(strand_, [weak = weak_from_this(), play] {
        if (auto line = weak.lock()) line->PlayStep(play);
    });
}

// Chunks that came meanwhile are taken now, in order, and the call's
// continuation takes the next turn where the call itself would have. The
// exchange's age still counts from the call's start, pauses included, as it
// did while a call slept through them.
void SerialLine::EndPlay(const std::shared_ptr<Play>& play) {
    std::vector<std::vector<unsigned char>> held;
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (stopped_) return;
        playing_ = false;
        held.swap(play_held_);
    }
    if (play->then) play->then();
    for (auto& chunk : held) OnChunk(std::move(chunk));
}

// ---- the receive path ----

// The chunk goes to the device the line awaits an answer from. A command
// the same device's new claim found still unanswered is cut short instead:
// the new command supersedes it (a neighbour's answer still reaches the
// neighbour, so no reading is lost to a command).
void SerialLine::OnChunk(std::vector<unsigned char> chunk) {
    if (HoldChunk(chunk)) return;
    Exchange e;
    DevicePtr dev;
    bool cut = false;
    {
        std::lock_guard<std::mutex> lk(mu_);
        // Bytes before the request went out answer nothing of the line's.
        if (stopped_ || !exchange_ || exchange_->starting) return;
        if (playing_) {
            play_held_.push_back(std::move(chunk));
            return;
        }
        exchange_->since = trq::MonotonicNow();
        exchange_->answered = true;
        silent_since_.erase(exchange_->id);
        e = *exchange_;
        if (claim_ == e.id && e.kind == Kind::kCommand && e.begun <= claim_time_) {
            exchange_.reset();
            interrupted_ = true;
            cut = true;
        }
        dev = DeviceOfLocked(e.id);
    }
    if (cut) return Pump();
    if (!dev) return;
    const unsigned n = static_cast<unsigned>(chunk.size());
    CallOnLine(
        dev, Call::Mode::kTurn, false, [&] { return dev->process(chunk.data(), n); },
        [this, dev, e](int r, bool) {
            if (r != 0) return owner_.Flush(e.id);
            FinishExchange(dev, e.kind, e.serial);
        });
}

bool SerialLine::HoldChunk(const std::vector<unsigned char>& chunk) {
    std::chrono::microseconds wait{};
    {
        std::lock_guard<std::mutex> lk(mu_);
        const auto now = trq::MonotonicNow();
        if (stopped_ || now >= read_hold_until_) return false;
        held_.insert(held_.end(), chunk.begin(), chunk.end());
        if (hold_armed_) return true;
        hold_armed_ = true;
        wait = std::chrono::duration_cast<std::chrono::microseconds>(read_hold_until_ - now);
    }
    After(wait, [](SerialLine& line) { line.ReleaseHeld(); });
    return true;
}

void SerialLine::ReleaseHeld() {
    std::vector<unsigned char> bytes;
    {
        std::lock_guard<std::mutex> lk(mu_);
        hold_armed_ = false;
        read_hold_until_ = {};
        bytes.swap(held_);
    }
    if (!bytes.empty()) OnChunk(std::move(bytes));
}

// The device's exchange is over: its linkage texts are refreshed, and the
// line rests before the next turn.
void SerialLine::FinishExchange(const DevicePtr& dev, Kind kind, std::uint64_t serial) {
    const unsigned id = dev->DataId();
    if (log_driver) trq::PrintLine(" data_id:" + std::to_string(id) + " return false;");
    owner_.RefreshLinkage(*dev, true, true);
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (IsCurrent(serial)) exchange_.reset();
        last_was_command_ = kind == Kind::kCommand;
        pausing_ = true;
        after_chunk_ = true;
    }
    After(kRoundPause, [](SerialLine& line) { line.EndPause(); });
}

void SerialLine::EndPause() {
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (stopped_) return;
        pausing_ = false;
        if (restart_after_pause_ && chain_next_ >= devices_.size()) {
            chain_next_ = 0;
            chain_start_ = ChainStart{true, true};
            after_chunk_ = false;  // the refresh cycle's start, not the answer's
        }
        restart_after_pause_ = false;
    }
    Pump();
    // Only the turn taken right at the pause's end goes on from the answer.
    std::lock_guard<std::mutex> lk(mu_);
    after_chunk_ = false;
}

// ---- an I/O-control caller's jobs ----

int SerialLine::ClaimJob(unsigned id) {
    std::lock_guard<std::mutex> lk(mu_);
    const auto now = trq::MonotonicNow();
    if (claim_ == id) {
        claim_time_ = now;
        return kClaimHeld;
    }
    if (claim_ != 0 && now - claim_time_ < kClaimHold) return kClaimOther;
    claim_ = id;
    claim_time_ = now;
    interrupted_ = false;
    return kClaimNew;
}

// A request still going out (its pause, its kept steps) is the line's own
// turn under way: waited for, never reset. A device whose exchange is reset
// unanswered counts a miss once it has been silent for its time-out since
// it was first asked and not answered (or since its last such miss), as the
// time-out would have counted it: a device that never answers is found
// about as soon however often its line is commanded.
int SerialLine::IdleJob(int attempt) {
    DevicePtr reset;
    Exchange e;
    int result = 0;
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (!exchange_) return playing_ ? 1 : 0;
        if (exchange_->starting || playing_) return 1;
        if (trq::MonotonicNow() - exchange_->since < kYoungExchange) {
            if (attempt < kLastIdleAttempt) return 1;
            interrupted_ = true;
            result = 2;
        }
        e = *exchange_;
        reset = DeviceOfLocked(e.id);
        last_was_command_ = e.kind == Kind::kCommand;
        exchange_.reset();
    }
    if (!e.answered && Silent(e.id, e.since)) {
        CountMiss(e.id, reset, true);
    } else if (reset) {
        CallOnLine(
            reset, Call::Mode::kTurn, false,
            [&] {
                reset->Reset();
                return 0;
            },
            [this](int, bool) { Pump(); });
    } else {
        Pump();
    }
    return result;
}

// A result query needs no turn. In the device's own exchange, or on a free
// line, its port steps are its own (played at once, the line held until
// they have); while another device holds the line they wait for a turn of
// their own.
int SerialLine::CallNow(const DevicePtr& device, const std::function<int()>& call) {
    const unsigned id = device->DataId();
    bool free = false, own = false;
    {
        std::lock_guard<std::mutex> lk(mu_);
        own = exchange_ && exchange_->id == id && !exchange_->starting && !playing_;
        free = !stopped_ && !exchange_ && !pausing_ && !playing_;
    }
    const Call::Mode mode = free || own ? Call::Mode::kTurn : Call::Mode::kOutOfTurn;
    Called c = Invoke(device, mode, false, call);
    if (mode == Call::Mode::kOutOfTurn) {
        if (!c.steps.empty()) DeferRecorded(device, std::move(c.steps));
        return c.result;
    }
    if (!c.wrote && c.steps.empty()) return c.result;
    {
        std::lock_guard<std::mutex> lk(mu_);
        const auto now = trq::MonotonicNow();
        if (!exchange_) exchange_ = Exchange{id, now, Kind::kCommand, false, now, ++serial_};
    }
    if (c.steps.empty()) {
        owner_.Flush(id);
    } else {
        PlayThen(std::move(c.steps), false, [this, id] { owner_.Flush(id); });
    }
    return c.result;
}

// The port steps of a call made out of turn, played in order in a turn of
// the device's own: its answer then reaches it.
void SerialLine::DeferRecorded(const DevicePtr& device, std::vector<PortStep> steps) {
    Request r;
    r.device = device;
    r.steps = std::move(steps);
    Enqueue(std::move(r));
}

// ---- the poll state ----

std::optional<SerialLine::Exchange> SerialLine::Outstanding() const {
    std::lock_guard<std::mutex> lk(mu_);
    return exchange_;
}

bool SerialLine::Awaits(unsigned id) const {
    std::lock_guard<std::mutex> lk(mu_);
    return exchange_ && exchange_->id == id;
}

void SerialLine::SetOutstanding(unsigned id, trq::MonoClock::time_point since) {
    std::lock_guard<std::mutex> lk(mu_);
    exchange_ = Exchange{id, since, Kind::kPoll, false, since};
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
        exchange_.reset();
    }
    // The line takes its next turn.
    Post([](SerialLine& line) { line.Pump(); });
}

unsigned SerialLine::Claimant() const {
    std::lock_guard<std::mutex> lk(mu_);
    return claim_;
}

bool SerialLine::Interrupted() const {
    std::lock_guard<std::mutex> lk(mu_);
    return interrupted_;
}

void SerialLine::SetLocked(bool on) {
    {
        std::lock_guard<std::mutex> lk(mu_);
        locked_ = on;
    }
    // An unlocked line resumes a chain the lock held.
    if (!on) Post([](SerialLine& line) { line.Pump(); });
}

bool SerialLine::Locked() const {
    std::lock_guard<std::mutex> lk(mu_);
    return locked_;
}
