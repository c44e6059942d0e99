// I/O control of DriverManager: a command to one device. A serial device
// shares its port with the poll chain, so a command (even code) first claims
// the port, waits until no exchange of the port is outstanding and only then
// lets the device write; the answer comes back on the ordinary receive path
// and the caller asks for the result with code + 1.
//
// The claim, idle and run jobs run on the strand, beside the refresh cycle;
// every pause is taken on the caller's thread. A caller on the strand itself
// cannot pause there and a caller on another sample-loop thread cannot wait
// for the strand (every such thread may be waiting too): both get -1 with a
// printed reason instead of blocking the loop. Elapsed times are monotonic.
#include <boost/asio/post.hpp>
#include <cstdint>
#include <future>
#include <limits>

#include "base/Clock.h"
#include "base/Options.h"
#include "base/PrintLine.h"
#include "core/DriverManager.h"

namespace {

using namespace std::chrono_literals;
using SPDevicePtr = DriverManager::SPDevicePtr;

constexpr int kNoDevice = -3;
constexpr int kNoPortDevice = -5;
constexpr int kRefused = -1;
constexpr int kBusy = 2;
constexpr int kThresholdChanged = 999;
// Idle job: an exchange younger than this is waited for, an older one reset.
constexpr auto kYoungExchange = 2s;
constexpr int kLastIdleAttempt = 19;
constexpr auto kIdleStep = 200ms;
constexpr auto kAfterReset = 2s;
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
    bool int_output;  // out is the 4-byte int of DeviceIoControlInt
    const std::function<void()>* while_locked = nullptr;  // run under the device's lock after its answer
};

// The device's answer and, still under its lock, the caller's read of what
// it handed out.
template <typename Device>
int CallDevice(DriverManager& m, const std::shared_ptr<Device>& dev, int code, IoArgs& a) {
    return m.WithDevice(dev.get(), [&] {
        const int r = dev->DeviceIoControl(code, a.in, a.in_len, a.out, a.out_len, a.ret);
        if (a.while_locked && *a.while_locked) (*a.while_locked)();
        return r;
    });
}

bool IsCommand(int code) {
    return code % 2 == 0;
}

// Where the calling thread runs, relative to the strand's loop.
enum class Caller { kOutside, kStrand, kSampleLoop };

Caller Where(DriverManager& m) {
    if (m.strand.running_in_this_thread()) return Caller::kStrand;
    if (m.strand.get_inner_executor().running_in_this_thread()) return Caller::kSampleLoop;
    return Caller::kOutside;
}

int Refuse(unsigned data_id, int code, const char* why) {
    trq::PrintLine("DriverManager::DeviceIoControl data_id:" + std::to_string(data_id) +
                   " code:" + std::to_string(code) + " refused: " + why);
    return kRefused;
}

// Runs job on the strand and returns its result: at once when the caller is
// on the strand, else through a promise. A job that throws, or one dropped
// unrun by a stopped loop, answers -1.
template <typename Job>
int OnStrand(DriverManager& m, Job job) {
    if (m.strand.running_in_this_thread()) return job();
    auto done = std::make_shared<std::promise<int>>();
    std::future<int> result = done->get_future();
    boost::asio::post(m.strand, [done, &job] {
        try {
            done->set_value(job());
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    });
    try {
        return result.get();
    } catch (const std::exception& e) {
        trq::PrintLine("DriverManager I/O control job failed: " + std::string(e.what()));
        return kRefused;
    }
}

std::vector<SPDevicePtr> DevicesOf(const DriverManager& m, int port_key) {
    std::vector<SPDevicePtr> out;
    auto range = m.sp_devices.equal_range(port_key);
    for (auto it = range.first; it != range.second; ++it) out.push_back(it->second);
    return out;
}

// Claim job. 0: the caller's device already holds the port (confirmed);
// 1: newly claimed (a free port, or a claim aged past its hold); -1: another
// device's claim is still young.
constexpr int kClaimHeld = 0, kClaimNew = 1, kClaimOther = -1;

int ClaimJob(DriverManager& m, int port_key, unsigned data_id) {
    std::lock_guard<std::mutex> lk(m.poll_mutex);
    unsigned& holder = m.port_claim[port_key];
    auto& since = m.port_claim_time[port_key];
    const auto now = trq::MonotonicNow();
    if (holder == data_id) {
        since = now;
        return kClaimHeld;
    }
    if (holder != 0 && now - since < DriverManager::kClaimHold) return kClaimOther;
    holder = data_id;
    since = now;
    m.poll_interrupted[port_key] = false;
    return kClaimNew;
}

// Idle job. 0: no exchange outstanding on the port (a stale one is reset);
// 1: a young exchange, wait; 2: a young exchange at the last attempt, reset
// and cut short.
int IdleJob(DriverManager& m, int port_key, int attempt) {
    SPDevicePtr reset;
    int result = 0;
    {
        std::lock_guard<std::mutex> lk(m.poll_mutex);
        for (const SPDevicePtr& dev : DevicesOf(m, port_key)) {
            const unsigned id = dev->DataId();
            if (!m.polling[id]) continue;
            if (trq::MonotonicNow() - m.poll_started[id] < kYoungExchange) {
                if (attempt < kLastIdleAttempt) return 1;
                m.poll_interrupted[port_key] = true;
                result = 2;
            }
            m.polling[id] = false;
            reset = dev;
            break;
        }
    }
    if (reset) m.WithDevice(reset.get(), [&] { reset->Reset(); });
    return result;
}

// Run job: a command's exchange guards the port in place of the claim (only
// the caller's own claim is released). A command the device did not write
// (busy or refused) leaves no exchange behind, or a retry would wait for it.
int RunJob(DriverManager& m, const SPDevicePtr& dev, int port_key, int code, IoArgs& a) {
    const unsigned id = dev->DataId();
    const bool command = IsCommand(code);
    if (command) {
        std::lock_guard<std::mutex> lk(m.poll_mutex);
        m.polling[id] = true;
        m.poll_started[id] = trq::MonotonicNow();
        if (m.port_claim[port_key] == id) m.port_claim[port_key] = 0;
    }
    const int r = CallDevice(m, dev, code, a);
    if (!command) return r;
    const bool busy = r == kBusy || (a.int_output && r >= 0 && *static_cast<std::int32_t*>(a.out) == kBusy);
    if (busy || r < 0) {
        std::lock_guard<std::mutex> lk(m.poll_mutex);
        m.polling[id] = false;
    }
    m.FlushNetworkPort(id);
    return r;
}

bool Interrupted(DriverManager& m, int port_key) {
    std::lock_guard<std::mutex> lk(m.poll_mutex);
    return m.poll_interrupted[port_key];
}

// Waits, off the strand, until the port has no outstanding exchange.
void WaitForPort(DriverManager& m, int port_key) {
    for (int attempt = 0; attempt <= kLastIdleAttempt; ++attempt) {
        const int r = OnStrand(m, [&] { return IdleJob(m, port_key, attempt); });
        if (r == 1) {
            trq::SleepFor(kIdleStep);
            continue;
        }
        if (r == 2) trq::SleepFor(kAfterReset);
        if (r == 0 && Interrupted(m, port_key)) trq::SleepFor(kIdleStep);
        if (r == 0 || r == 2) return;
    }
}

// Claims the port off the strand, waiting for a neighbour's young claim;
// false when it never ends.
bool ClaimAndWait(DriverManager& m, int port_key, unsigned data_id) {
    for (int tries = 0; tries < kClaimTries; ++tries) {
        const int c = OnStrand(m, [&] { return ClaimJob(m, port_key, data_id); });
        if (c == kClaimHeld) return true;
        if (c == kClaimNew) {
            WaitForPort(m, port_key);
            return true;
        }
        trq::SleepFor(kIdleStep);
    }
    return false;
}

// On the strand nothing may pause: a command goes ahead only when the port
// is free at once, else its fresh claim is given back.
bool ClaimAtOnce(DriverManager& m, int port_key, unsigned data_id) {
    const int c = ClaimJob(m, port_key, data_id);
    if (c == kClaimHeld) return true;
    if (c == kClaimNew && IdleJob(m, port_key, 0) == 0 && !Interrupted(m, port_key)) return true;
    if (c == kClaimNew) {
        std::lock_guard<std::mutex> lk(m.poll_mutex);
        if (m.port_claim[port_key] == data_id) m.port_claim[port_key] = 0;
    }
    return false;
}

int SerialIoControl(DriverManager& m, const SPDevicePtr& dev, int port_key, int code, IoArgs& a) {
    const unsigned id = dev->DataId();
    const Caller where = Where(m);
    if (where == Caller::kSampleLoop)
        return Refuse(id, code, "a sample-loop thread cannot wait for the strand");
    if (IsCommand(code)) {
        if (where == Caller::kStrand && !ClaimAtOnce(m, port_key, id))
            return Refuse(id, code, "the port is busy and the strand cannot wait");
        if (where == Caller::kOutside && !ClaimAndWait(m, port_key, id))
            return Refuse(id, code, "the port stays claimed by another device");
    }
    return OnStrand(m, [&] { return RunJob(m, dev, port_key, code, a); });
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
int CallDirect(DriverManager& m, const std::shared_ptr<Device>& dev, int code, IoArgs& a) {
    CallDevice(m, dev, code, a);
    return 0;
}

int ControlDevice(DriverManager& m, unsigned data_id, int code, IoArgs& a) {
    if (!m.devices_ready) return kRefused;  // the tables are still being filled
    auto row = m.device_rows.find(data_id);
    if (row == m.device_rows.end() || !row->second) return kNoDevice;
    const int port = row->second->port;
    int missing = kNoDevice;
    switch (row->second->dev_type) {
        case 0:
            if (auto d = FindOnKey(m.di_devices, port, data_id, missing)) return CallDirect(m, d, code, a);
            return missing;
        case 1:
            if (auto d = FindOnKey(m.ai_devices, port, data_id, missing)) return CallDirect(m, d, code, a);
            return missing;
        case 4: {
            trq::PrintLine("DriverManager::DeviceIoControl Socket Data_id:" + std::to_string(data_id) +
                           " ioControlCode:" + std::to_string(code));
            auto s = m.socket_devices.find(data_id);
            return s == m.socket_devices.end() || !s->second ? kNoDevice : CallDirect(m, s->second, code, a);
        }
        case 2: {
            const int key = DriverManager::PortKey(port);
            if (auto d = FindOnKey(m.sp_devices, key, data_id, missing))
                return SerialIoControl(m, d, key, code, a);
            return missing;
        }
        default:
            return kNoDevice;
    }
}

}  // namespace

int DriverManager::DeviceIoControl(unsigned data_id, int code, const void* in, int in_len, void* out,
                                   int out_len, int& ret) {
    IoArgs a{in, in_len, out, out_len, ret, false};
    return ControlDevice(*this, data_id, code, a);
}

int DriverManager::DeviceIoControlLocked(unsigned data_id, int code, const void* in, int in_len, void* out,
                                         int out_len, int& ret, const std::function<void()>& while_locked) {
    IoArgs a{in, in_len, out, out_len, ret, false, &while_locked};
    return ControlDevice(*this, data_id, code, a);
}

int DriverManager::DeviceIoControlInt(unsigned data_id, int code, const std::string& parameter) {
    std::int32_t out = 0;
    int ret = 0;
    const int in_len =
        static_cast<int>(std::min<std::size_t>(parameter.size(), std::numeric_limits<int>::max()));
    IoArgs a{parameter.data(), in_len, &out, static_cast<int>(sizeof out), ret, true};
    const int r = ControlDevice(*this, data_id, code, a);
    if (r < 0) return r;
    return r == kBusy ? kBusy : out;
}

// A command and, for an even code, up to polls queries of its result.
int DriverManager::DeviceIoControlWait(unsigned data_id, int action, std::string parameter, int polls) {
    if (!devices_ready) return kRefused;
    if (Where(*this) != Caller::kOutside)
        return Refuse(data_id, action, "result polling cannot pause the sample loop");
    if (log_driver) trq::PrintLine("before vemko:ret1 is");
    int c = DeviceIoControlInt(data_id, action, parameter);
    if (log_driver) trq::PrintLine("vemko:ret1 is " + std::to_string(c));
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
        if (log_driver) trq::PrintLine("vemko:ret3 is " + std::to_string(c));
        if (c != -1) break;
    }
    return c;
}

void DriverManager::LockSpPort(unsigned data_id, bool action) {
    trq::PrintLine("DriverManager::LockSpPort data_id:" + std::to_string(data_id) +
                   " action:" + (action ? "1" : "0"));
    auto row = devices_ready ? device_rows.find(data_id) : device_rows.end();
    if (row == device_rows.end() || !row->second) {
        trq::PrintLine("dev is null");
        return;
    }
    trq::PrintLine("dev is not null port:" + std::to_string(row->second->port));
    std::lock_guard<std::mutex> lk(poll_mutex);
    port_locked[PortKey(row->second->port)] = action;
}

int DriverManager::NotifyThresholdChanged() {
    if (!devices_ready) return 0;
    for (const auto& entry : device_rows) {
        std::int32_t out = 0;
        int ret = 0;
        DeviceIoControl(entry.first, kThresholdChanged, nullptr, 0, &out, sizeof out, ret);
    }
    return 0;
}
