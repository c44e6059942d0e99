#include "base/LogTopics.h"
#include "core/IoControlPath.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cstdint>
#include <cstring>
#include <future>
#include <limits>
#include <mutex>
#include <optional>

#include "base/Clock.h"
#include "base/PrintLine.h"
#include "core/DeviceTables.h"
#include "core/LineCall.h"
#include "core/LineLoops.h"
#include "core/SerialLine.h"
#include "ports/SPDev.h"

namespace {

using namespace std::chrono_literals;
using SPDevicePtr = DeviceTables::SPDevicePtr;

constexpr int kNoDevice = -3;
constexpr int kNoPortDevice = -5;
constexpr int kRefused = -1;
constexpr int kBusy = 2;
constexpr int kThresholdChanged = 999;
constexpr int kLastIdleAttempt = SerialLine::kLastIdleAttempt;
constexpr auto kIdleStep = SerialLine::kIdleStep;
constexpr auto kAfterReset = SerialLine::kAfterReset;
// A command waits for a neighbour's claim in idle steps, as long as the claim
// can last, and then gives up.
constexpr int kClaimTries = 20;
// Result polls: the management RPC caps its poll count at the same number.
constexpr int kMaxPolls = 600;
constexpr auto kPollStep = 100ms;
constexpr auto kBusyRetry = 200ms;

struct IoArgs {
    const void* in;
    int in_len;
    void* out;
    int out_len;
    int& ret;
    bool int_output;                                      // out is the 4-byte int of DeviceIoControlInt
    const std::function<void()>* while_locked = nullptr;  // run under the device's lock after its answer

    // The device's answer and, still under its lock (every caller of the
    // returned call holds it), the caller's read of what it handed out.
    template <typename Device>
    std::function<int()> Call(const std::shared_ptr<Device>& dev, int code) {
        return [this, dev, code] {
            const int r = dev->DeviceIoControl(code, in, in_len, out, out_len, ret);
            if (while_locked && *while_locked) (*while_locked)();
            return r;
        };
    }
};

bool IsCommand(int code) {
    return code % 2 == 0;
}

bool Busy(int r, bool int_output, const void* out) {
    std::int32_t v = 0;
    if (int_output && r >= 0) std::memcpy(&v, out, sizeof v);
    return r == kBusy || (int_output && r >= 0 && v == kBusy);
}

// A device call made on the line works on copies of the caller's input and
// outputs, and hands the outputs back (and runs while_locked) only while the
// caller still waits: a caller whose wait ran out has returned, and its
// buffers are gone with it.
class Handback : public std::enable_shared_from_this<Handback> {
  public:
    explicit Handback(IoArgs& a)
        : caller_(&a),
          in_(a.in ? static_cast<const char*>(a.in) : "", a.in && a.in_len > 0 ? a.in_len : 0),
          out_(a.out && a.out_len > 0 ? static_cast<const char*>(a.out) : "",
               a.out && a.out_len > 0 ? a.out_len : 0),
          has_in_(a.in != nullptr),
          has_out_(a.out != nullptr),
          in_len_(a.in_len),
          out_len_(a.out_len),
          ret_(a.ret),
          int_output_(a.int_output) {}

    template <typename Device>
    std::function<int()> Call(const std::shared_ptr<Device>& dev, int code) {
        return [self = shared_from_this(), dev, code] {
            Handback& h = *self;
            const int r = dev->DeviceIoControl(code, h.has_in_ ? h.in_.data() : nullptr, h.in_len_,
                                               h.has_out_ ? &h.out_[0] : nullptr, h.out_len_, h.ret_);
            h.HandBack();
            return r;
        };
    }
    // On the strand, after the call.
    bool Busy(int r) const { return ::Busy(r, int_output_, out_.data()); }
    // The caller waits no more: nothing reaches it from now on.
    void Leave() {
        std::lock_guard<std::mutex> lk(mu_);
        caller_ = nullptr;
    }

  private:
    // Still under the device's lock.
    void HandBack() {
        std::lock_guard<std::mutex> lk(mu_);
        if (!caller_) return;
        if (!out_.empty()) std::memcpy(caller_->out, out_.data(), out_.size());
        caller_->ret = ret_;
        if (caller_->while_locked && *caller_->while_locked) (*caller_->while_locked)();
    }

    std::mutex mu_;
    IoArgs* caller_;  // mu_
    const std::string in_;
    std::string out_;
    const bool has_in_, has_out_;
    const int in_len_, out_len_;
    int ret_;
    const bool int_output_;
};

// How long a caller off the loops may wait for the line, from the start of
// its I/O control to the answer of its last job there: the exchange
// outstanding may run to the device's answer time-out, a write of the
// device's call may wait the port's claim wait behind another writer's
// frame, and the caller takes its own idle steps. Past that the hand-over is
// not coming (a loop stopped, a completion never called): the caller is
// refused rather than kept, and starts nothing more on the line. In force
// on the caller's thread while it controls a serial device.
constexpr auto kCallerSteps = kClaimTries * kIdleStep + (kLastIdleAttempt + 1) * kIdleStep + kAfterReset;
constexpr std::chrono::milliseconds kDefaultMargin = SPDev::kClaimWait + kCallerSteps;
constexpr int kDefaultAnswerSeconds = 10;
constexpr std::chrono::seconds kLongestAnswer = std::chrono::hours(24);

class WaitBound {
  public:
    WaitBound(int answer_seconds, std::chrono::milliseconds margin)
        : bound_(std::min<std::chrono::seconds>(std::chrono::seconds(std::max(answer_seconds, 0)), kLongestAnswer) +
                 margin),
          deadline_(std::chrono::steady_clock::now() + bound_),
          outer_(current_) {
        current_ = this;
    }
    ~WaitBound() { current_ = outer_; }
    WaitBound(const WaitBound&) = delete;
    WaitBound& operator=(const WaitBound&) = delete;

    static WaitBound* Current() { return current_; }
    bool RanOut() const { return std::chrono::steady_clock::now() >= deadline_; }
    // False when the deadline passed first; said once.
    bool Wait(std::future<int>& result) {
        if (result.wait_until(deadline_) == std::future_status::ready) return true;
        if (!told_) {
            trq::PrintLine("DriverManager I/O control job unanswered after " + std::to_string(bound_.count()) +
                           " ms");
        }
        told_ = true;
        return false;
    }

  private:
    static thread_local WaitBound* current_;
    const std::chrono::milliseconds bound_;
    const std::chrono::steady_clock::time_point deadline_;
    WaitBound* const outer_;
    bool told_ = false;
};

thread_local WaitBound* WaitBound::current_ = nullptr;

bool CallerRanOut() {
    const WaitBound* bound = WaitBound::Current();
    return bound && bound->RanOut();
}

}  // namespace

namespace {

int Refuse(unsigned data_id, int code, const char* why) {
    trq::PrintLine("DriverManager::DeviceIoControl data_id:" + std::to_string(data_id) +
                   " code:" + std::to_string(code) + " refused: " + why);
    return kRefused;
}

int Await(std::future<int>& result) {
    std::optional<WaitBound> own;
    WaitBound* bound = WaitBound::Current();
    if (!bound) bound = &own.emplace(kDefaultAnswerSeconds, kDefaultMargin);
    if (!bound->Wait(result)) return kRefused;
    try {
        return result.get();
    } catch (const std::exception& e) {
        trq::PrintLine("DriverManager I/O control job failed: " + std::string(e.what()));
        return kRefused;
    }
}

int Refuse(unsigned data_id, int code, const std::string& why) {
    return Refuse(data_id, code, why.c_str());
}

// Starts an operation on the line's strand and waits, off it, until the
// operation hands its result to the completion it was given (the caller is
// off the sample loop). One that throws, is dropped unanswered (by a stopped
// loop or a line that has ended its calls) or stays unanswered past the
// wait's bound answers -1; the operation owns what it needs, as it may run
// after the caller has gone.
template <typename Start>
int OnLineUntilDone(SerialLine& line, Start start) {
    if (CallerRanOut()) return kRefused;
    auto done = std::make_shared<std::promise<int>>();
    std::future<int> result = done->get_future();
    line.OnLine([done, start = std::move(start)](SerialLine&) mutable {
        try {
            start([done](int r) { done->set_value(r); });
        } catch (...) {
            try {
                done->set_exception(std::current_exception());
            } catch (const std::future_error&) {
                // answered before it threw
            }
        }
    });
    return Await(result);
}

// Runs job on the line's strand and returns its result.
template <typename Job>
int OnLine(SerialLine& line, Job job) {
    return OnLineUntilDone(
        line, [job = std::move(job)](const std::function<void(int)>& done) mutable { done(job()); });
}

// Waits, off the line's strand, until the line has no outstanding exchange:
// the line says when (SerialLine::WhenFree), with the caller's idle steps
// and its pause after an exchange cut short for it taken there.
void WaitForLine(SerialLine& line) {
    OnLineUntilDone(line, [&line](std::function<void(int)> done) { line.WhenFree(std::move(done)); });
}

// Claims the line off its strand, waiting for a neighbour's young claim;
// false when it never ends.
bool ClaimAndWait(SerialLine& line, unsigned data_id) {
    for (int tries = 0; tries < kClaimTries; ++tries) {
        const int c = OnLine(line, [&line, data_id] { return line.ClaimJob(data_id); });
        if (c == SerialLine::kClaimHeld) return true;
        if (c == SerialLine::kClaimNew) {
            WaitForLine(line);
            return true;
        }
        trq::SleepFor(kIdleStep);
    }
    return false;
}

// A command in the line's queue; the caller waits for its turn and answer.
// A command the device did not write (busy or refused) leaves no exchange.
int RunCommand(SerialLine& line, const SPDevicePtr& dev, int code, IoArgs& a) {
    if (CallerRanOut()) return kRefused;
    auto done = std::make_shared<std::promise<int>>();
    std::future<int> result = done->get_future();
    auto handback = std::make_shared<Handback>(a);
    SerialLine::Request r;
    r.device = dev;
    r.command = true;
    r.call = handback->Call(dev, code);
    r.refused = [handback](int res) { return handback->Busy(res); };
    r.done = [done](int res) { done->set_value(res); };
    line.Enqueue(std::move(r));
    const int answer = Await(result);
    handback->Leave();
    return answer;
}

// A caller on the sample loop: the request goes to the line with its own
// copy of the input and an output of its own, and is answered 0 now.
int QueueToLine(SerialLine& line, const SPDevicePtr& dev, int code, const IoArgs& a) {
    auto input = std::make_shared<std::string>(static_cast<const char*>(a.in ? a.in : ""),
                                               a.in && a.in_len > 0 ? a.in_len : 0);
    auto out = std::make_shared<std::int32_t>(0);
    SerialLine::Request r;
    r.device = dev;
    r.command = IsCommand(code);
    r.call = [dev, code, input, out] {
        int ret = 0;
        return dev->DeviceIoControl(code, input->data(), static_cast<int>(input->size()), out.get(),
                                    static_cast<int>(sizeof *out), ret);
    };
    r.refused = [out](int res) { return Busy(res, true, out.get()); };
    r.done = [id = dev->DataId(), code](int res) {
        if (res < 0) Refuse(id, code, "the device answered " + std::to_string(res));
    };
    line.Enqueue(std::move(r));
    return 0;
}

template <typename Table>
auto FindOnKey(const Table& table, int key, unsigned data_id, int& result) {
    auto range = table.equal_range(key);
    result = range.first == range.second ? kNoPortDevice : kNoDevice;
    for (auto it = range.first; it != range.second; ++it)
        if (it->second && it->second->DataId() == data_id) return it->second;
    return decltype(range.first->second)();
}

// DI, AI and socket devices answer on the caller's thread; their result is 0.
template <typename Device>
int CallDirect(const DeviceTables& devices, const std::shared_ptr<Device>& dev, int code, IoArgs& a) {
    devices.WithDevice(dev.get(), a.Call(dev, code));
    return 0;
}

// A serial device's call: queued to its line from the sample loop, else
// made in the line's turn while the caller waits.
int SerialIoControl(SerialLine* line, bool on_sample_loop, const SPDevicePtr& dev, int code, IoArgs& a) {
    if (!line) return kNoPortDevice;
    const unsigned id = dev->DataId();
    if (on_sample_loop) return QueueToLine(*line, dev, code, a);
    if (!IsCommand(code)) {
        auto handback = std::make_shared<Handback>(a);
        const int answer = OnLineUntilDone(
            *line, [line, dev, call = handback->Call(dev, code)](std::function<void(int)> done) {
                line->Query(dev, call, std::move(done));
            });
        handback->Leave();
        return answer;
    }
    if (!ClaimAndWait(*line, id)) return Refuse(id, code, "the port stays claimed by another device");
    return RunCommand(*line, dev, code, a);
}

int ControlDevice(const DeviceTables& m, bool on_sample_loop, unsigned data_id, int code, IoArgs& a,
                  std::chrono::milliseconds wait_margin) {
    if (!m.Ready()) return kRefused;  // the tables are still being filled
    auto row = m.Rows().find(data_id);
    if (row == m.Rows().end() || !row->second) return kNoDevice;
    const int port = row->second->port;
    int missing = kNoDevice;
    switch (row->second->dev_type) {
        case 0:
            if (auto d = FindOnKey(m.DiDevices(), port, data_id, missing)) return CallDirect(m, d, code, a);
            return missing;
        case 1:
            if (auto d = FindOnKey(m.AiDevices(), port, data_id, missing)) return CallDirect(m, d, code, a);
            return missing;
        case 4: {
            trq::PrintLine("DriverManager::DeviceIoControl Socket Data_id:" + std::to_string(data_id) +
                           " ioControlCode:" + std::to_string(code));
            auto s = m.SocketDevices().find(data_id);
            return s == m.SocketDevices().end() || !s->second ? kNoDevice : CallDirect(m, s->second, code, a);
        }
        case 2: {
            const int key = trq::PortKey(port);
            WaitBound bound(m.PollTimeout(data_id), wait_margin);
            if (auto d = FindOnKey(m.SpDevices(), key, data_id, missing))
                return SerialIoControl(m.LineOf(key), on_sample_loop, d, code, a);
            return missing;
        }
        default:
            return kNoDevice;
    }
}

}  // namespace

IoControlPath::IoControlPath(std::shared_ptr<const DeviceTables> devices, Strand sample_strand)
    : devices_(std::move(devices)),
      sample_strand_(std::move(sample_strand)),
      wait_margin_ms_(kDefaultMargin.count()) {}

void IoControlPath::SetWaitMargin(std::chrono::milliseconds margin) {
    wait_margin_ms_ = margin.count();
}

std::chrono::milliseconds IoControlPath::WaitMargin() const {
    return std::chrono::milliseconds(wait_margin_ms_.load());
}

// A local port's loop is a sample loop of its own, and a device call holds
// its line: neither ever waits for a line.
bool IoControlPath::OnSampleLoop() const {
    return sample_strand_.get_inner_executor().running_in_this_thread() || PortLoop::InPortLoop() ||
           LineCall::Here() != nullptr;
}

int IoControlPath::DeviceIoControl(unsigned data_id, int code, const void* in, int in_len, void* out,
                                   int out_len, int& ret) {
    IoArgs a{in, in_len, out, out_len, ret, false};
    return ControlDevice(*devices_, OnSampleLoop(), data_id, code, a, WaitMargin());
}

int IoControlPath::DeviceIoControlLocked(unsigned data_id, int code, const void* in, int in_len, void* out,
                                         int out_len, int& ret, const std::function<void()>& while_locked) {
    IoArgs a{in, in_len, out, out_len, ret, false, &while_locked};
    return ControlDevice(*devices_, OnSampleLoop(), data_id, code, a, WaitMargin());
}

int IoControlPath::DeviceIoControlInt(unsigned data_id, int code, const std::string& parameter) {
    std::int32_t out = 0;
    int ret = 0;
    const int in_len =
        static_cast<int>(std::min<std::size_t>(parameter.size(), std::numeric_limits<int>::max()));
    IoArgs a{parameter.data(), in_len, &out, static_cast<int>(sizeof out), ret, true};
    const int r = ControlDevice(*devices_, OnSampleLoop(), data_id, code, a, WaitMargin());
    if (r < 0) return r;
    return r == kBusy ? kBusy : out;
}

// A command and, for an even code, up to polls queries of its result.
int IoControlPath::DeviceIoControlWait(unsigned data_id, int action, std::string parameter, int polls) {
    if (!devices_->Ready()) return kRefused;
    if (OnSampleLoop()) return Refuse(data_id, action, "result polling cannot pause the sample loop");
    if (trq::LogOn(trq::LogTopic::kDriver)) trq::PrintLine("before vemko:ret1 is");
    int c = DeviceIoControlInt(data_id, action, parameter);
    if (trq::LogOn(trq::LogTopic::kDriver)) trq::PrintLine("vemko:ret1 is " + std::to_string(c));
    if (c < 0) return c;
    if (c == kBusy) {
        trq::SleepFor(kBusyRetry);
        c = DeviceIoControlInt(data_id, action, parameter);
        if (c < 0) return c;
    }
    if (action % 2 == 1) return 1;
    polls = std::min(polls, kMaxPolls);
    for (int i = 0; i < polls; ++i) {
        trq::SleepFor(kPollStep);
        c = DeviceIoControlInt(data_id, action + 1, std::string());
        if (trq::LogOn(trq::LogTopic::kDriver)) trq::PrintLine("vemko:ret3 is " + std::to_string(c));
        if (c != -1) break;
    }
    return c;
}

void IoControlPath::LockSpPort(unsigned data_id, bool action) {
    trq::PrintLine("DriverManager::LockSpPort data_id:" + std::to_string(data_id) +
                   " action:" + (action ? "1" : "0"));
    const auto& rows = devices_->Rows();
    auto row = devices_->Ready() ? rows.find(data_id) : rows.end();
    if (row == rows.end() || !row->second) {
        trq::PrintLine("dev is null");
        return;
    }
    trq::PrintLine("dev is not null port:" + std::to_string(row->second->port));
    if (SerialLine* line = devices_->LineOf(trq::PortKey(row->second->port))) line->SetLocked(action);
}

int IoControlPath::NotifyThresholdChanged() {
    if (!devices_->Ready()) return 0;
    for (const auto& entry : devices_->Rows()) {
        std::int32_t out = 0;
        int ret = 0;
        DeviceIoControl(entry.first, kThresholdChanged, nullptr, 0, &out, sizeof out, ret);
    }
    return 0;
}
