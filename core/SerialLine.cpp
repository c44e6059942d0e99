#include "core/SerialLine.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <utility>

#include "base/Options.h"
#include "base/Pause.h"
#include "base/PrintLine.h"
#include "ports/SPDev.h"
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

// A device call the line makes: direct (the call has the line, its writes go
// out and are noted) or recording (another device holds the line, its port
// operations are kept for a turn of its own).
class SerialLine::CallScope {
  public:
    enum class Mode { kDirect, kRecord };
    CallScope(Mode mode, bool pause_taken) : mode(mode), prev_(current_) {
        current_ = this;
        if (pause_taken) pause_.emplace();
    }
    ~CallScope() { current_ = prev_; }
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

    const Mode mode;
    bool wrote = false;
    std::vector<std::function<void()>> ops;

  private:
    CallScope* prev_;
    std::optional<SPDev::PauseTaken> pause_;
};

thread_local SerialLine::CallScope* SerialLine::current_ = nullptr;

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
        if (in_flight_) dropped.push_back(std::move(*in_flight_));
        in_flight_.reset();
        devices_.clear();
        exchange_.reset();
    }
    for (Request& r : dropped)
        if (r.done) r.done(kLineRefused);
}

bool SerialLine::Stopped() const {
    std::lock_guard<std::mutex> lk(mu_);
    return stopped_;
}

bool SerialLine::LocalPort() const {
    return key_ < kMaxLocalPort;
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
    if (exchange_ && exchange_->id == id) exchange_->since = trq::MonotonicNow();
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
// after the one it polled last (from the first after the last).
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
        if (!exchange_ || exchange_->id != e.id) return;
        exchange_.reset();
        last_was_command_ = e.kind == Kind::kCommand;
        const bool restart = chain_next_ >= devices_.size();
        if (restart) chain_next_ = 0;
        chain_start_ = ChainStart{restart, true};
        dev = DeviceOfLocked(e.id);
    }
    if (owner_.Missed(e.id) >= kMissesBeforeReset && dev) {
        owner_.CallDevice(*dev, [&] {
            dev->Reset();
            return 0;
        });
        owner_.CommFailed(e.id);
    }
    Pump();
}

// ---- taking turns ----

bool SerialLine::HeldOff(trq::MonoClock::time_point now) const {
    return locked_ || (claim_ != 0 && now - claim_time_ < kClaimHold && !last_was_command_);
}

// The only place a turn begins: with no exchange outstanding and no pause
// running, a queued request or the chain's next device, in turns.
void SerialLine::Pump() {
    std::optional<Request> request;
    std::optional<std::size_t> next;
    ChainStart how;
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (stopped_ || pausing_) return;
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
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (stopped_) return;
        if (i >= devices_.size()) {
            chain_next_ = devices_.size();
        } else {
            dev = devices_[i];
            const auto now = trq::MonotonicNow();
            exchange_ = Exchange{dev->DataId(), now, Kind::kPoll, true, now};
            chain_next_ = i + 1;
        }
    }
    if (!dev) return Pump();
    if (how.verbose) trq::PrintLine("timeout before refreshStatus:" + WallNow());
    After(WritePause(), [i, how](SerialLine& line) { line.RefreshAt(i, how); });
}

void SerialLine::RefreshAt(std::size_t i, ChainStart how) {
    DevicePtr dev;
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (stopped_ || i >= devices_.size()) return;
        dev = devices_[i];
        if (exchange_ && exchange_->id == dev->DataId()) {
            exchange_->since = trq::MonotonicNow();
            exchange_->starting = false;
        }
    }
    const unsigned id = dev->DataId();
    int r = 0;
    {
        CallScope scope(CallScope::Mode::kDirect, LocalPort());
        r = owner_.CallDevice(*dev, [&] { return dev->RefreshStatus(); });
    }
    if (r != 0) {
        if (how.verbose) trq::PrintLine("timeout after refreshStatus:" + WallNow());
        if (how.after_chunk && LocalPort()) {
            std::lock_guard<std::mutex> lk(mu_);
            read_hold_until_ = trq::MonotonicNow() + kReadPause;
        }
        owner_.Flush(id);
        return;
    }
    owner_.RefreshLinkage(*dev, false, how.cycle);
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (exchange_ && exchange_->id == id) exchange_.reset();
    }
    StartChainAt(i + 1, how);
}

void SerialLine::StartRequest(Request request) {
    const unsigned id = request.device->DataId();
    {
        std::lock_guard<std::mutex> lk(mu_);
        const auto now = trq::MonotonicNow();
        exchange_ = Exchange{id, now, Kind::kCommand, true, now};
        if (claim_ == id) claim_ = 0;  // the exchange guards the line now
        in_flight_ = std::move(request);
    }
    After(WritePause(), [](SerialLine& line) { line.RunRequest(); });
}

// A command's exchange stays outstanding unless the device refused or was
// busy; any other request's only when it wrote.
void SerialLine::RunRequest() {
    Request request;
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (stopped_ || !in_flight_) return;
        request = std::move(*in_flight_);
        in_flight_.reset();
        if (exchange_ && exchange_->id == request.device->DataId()) {
            exchange_->since = trq::MonotonicNow();
            exchange_->starting = false;
        }
    }
    const unsigned id = request.device->DataId();
    int r = kLineRefused;
    bool wrote = false;
    try {
        CallScope scope(CallScope::Mode::kDirect, LocalPort());
        r = owner_.CallDevice(*request.device, request.call);
        wrote = scope.wrote;
    } catch (const std::exception& e) {
        trq::PrintLine("DriverManager I/O control job failed: " + std::string(e.what()));
        r = kLineRefused;
    }
    const bool keep = request.command ? !(r < 0 || (request.refused && request.refused(r))) : wrote;
    if (!keep) {
        std::lock_guard<std::mutex> lk(mu_);
        if (exchange_ && exchange_->id == id) exchange_.reset();
        last_was_command_ = true;
    }
    if (request.command || wrote) owner_.Flush(id);
    if (request.done) request.done(r);
    if (!keep) Pump();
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
        exchange_->since = trq::MonotonicNow();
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
    int r = 0;
    {
        CallScope scope(CallScope::Mode::kDirect, false);
        r = owner_.CallDevice(*dev, [&] { return dev->process(chunk.data(), n); });
    }
    if (r != 0) return owner_.Flush(e.id);
    FinishExchange(dev, e.kind);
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
void SerialLine::FinishExchange(const DevicePtr& dev, Kind kind) {
    const unsigned id = dev->DataId();
    if (log_driver) trq::PrintLine(" data_id:" + std::to_string(id) + " return false;");
    owner_.RefreshLinkage(*dev, true, true);
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (exchange_ && exchange_->id == id) exchange_.reset();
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

int SerialLine::IdleJob(int attempt) {
    DevicePtr reset;
    int result = 0;
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (!exchange_) return 0;
        if (trq::MonotonicNow() - exchange_->since < kYoungExchange) {
            if (attempt < kLastIdleAttempt) return 1;
            interrupted_ = true;
            result = 2;
        }
        reset = DeviceOfLocked(exchange_->id);
        last_was_command_ = exchange_->kind == Kind::kCommand;
        exchange_.reset();
    }
    if (reset)
        owner_.CallDevice(*reset, [&] {
            reset->Reset();
            return 0;
        });
    Pump();
    return result;
}

int SerialLine::CallNow(const DevicePtr& device, const std::function<int()>& call) {
    const unsigned id = device->DataId();
    bool free = false, own = false;
    {
        std::lock_guard<std::mutex> lk(mu_);
        own = exchange_ && exchange_->id == id;
        free = !stopped_ && !exchange_ && !pausing_;
    }
    CallScope scope(free || own ? CallScope::Mode::kDirect : CallScope::Mode::kRecord, false);
    const int r = owner_.CallDevice(*device, call);
    if (!scope.ops.empty()) {
        DeferRecorded(device, std::move(scope.ops));
    } else if (scope.wrote) {
        {
            std::lock_guard<std::mutex> lk(mu_);
            const auto now = trq::MonotonicNow();
            if (!exchange_) exchange_ = Exchange{id, now, Kind::kCommand, false, now};
        }
        owner_.Flush(id);
    }
    return r;
}

// The port operations of a call made out of turn, replayed in order in a
// turn of the device's own: its answer then reaches it.
void SerialLine::DeferRecorded(const DevicePtr& device, std::vector<std::function<void()>> ops) {
    Request r;
    r.device = device;
    r.call = [ops = std::move(ops)] {
        for (const auto& op : ops) op();
        return 0;
    };
    Enqueue(std::move(r));
}

bool SerialLine::Defer(std::function<void()> op, bool write) {
    if (!current_ || current_->mode != CallScope::Mode::kRecord) return false;
    current_->ops.push_back(std::move(op));
    current_->wrote = current_->wrote || write;
    return true;
}

void SerialLine::NoteWrite() {
    if (current_) current_->wrote = true;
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

void SerialLine::SetOutstanding(unsigned id, trq::MonoClock::time_point since, Kind kind) {
    std::lock_guard<std::mutex> lk(mu_);
    exchange_ = Exchange{id, since, kind, false, since};
}

void SerialLine::ClearOutstanding() {
    {
        std::lock_guard<std::mutex> lk(mu_);
        exchange_.reset();
    }
    // The line takes its next turn.
    Post([](SerialLine& line) { line.Pump(); });
}

void SerialLine::SetClaim(unsigned id, trq::MonoClock::time_point since) {
    std::lock_guard<std::mutex> lk(mu_);
    claim_ = id;
    claim_time_ = since;
}

unsigned SerialLine::Claimant() const {
    std::lock_guard<std::mutex> lk(mu_);
    return claim_;
}

bool SerialLine::Interrupted() const {
    std::lock_guard<std::mutex> lk(mu_);
    return interrupted_;
}

void SerialLine::SetInterrupted(bool on) {
    std::lock_guard<std::mutex> lk(mu_);
    interrupted_ = on;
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
