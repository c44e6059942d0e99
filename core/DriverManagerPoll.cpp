// The poll chain of DriverManager's serial ports: the refresh cycle starts a
// port's first device and checks the outstanding poll for its time-out; each
// finished round received on the port starts the next device. Elapsed times
// are measured on the monotonic clock, so setting the wall clock neither
// freezes polling nor raises false failures.
#include <boost/date_time/posix_time/posix_time.hpp>

#include "alarm/engine/ThresholdController.h"
#include "base/Globals.h"
#include "base/Options.h"
#include "base/PrintLine.h"
#include "core/DriverManager.h"
#include "core/cache/CacheHelper.h"
#include "north/ConnectionManager.h"
#include "ports/PortListeners.h"

namespace {

constexpr int kDefaultPollTimeout = 10;
constexpr int kMissesBeforeReset = 5;
constexpr auto kRoundPause = std::chrono::milliseconds(500);

bool MonitoredPort(int port_key) {
    return enable_sp_hook != 0 && trq::Listed(sp_monitor, port_key);
}

std::string WallNow() {
    return boost::posix_time::to_simple_string(boost::posix_time::microsec_clock::local_time());
}

class PortRelay : public PortDataSink {
  public:
    explicit PortRelay(std::weak_ptr<DriverManager> owner) : owner_(std::move(owner)) {}
    void SendSPData(int port, const unsigned char* data, int len) override {
        if (auto m = owner_.lock()) m->SendSPData(port, data, len);
    }
    int ProcessDiAi(const char* di, int di_count, const unsigned short* ai, int ai_count) override {
        auto m = owner_.lock();
        return m ? m->ProcessDiAi(di, di_count, ai, ai_count) : 0;
    }

  private:
    std::weak_ptr<DriverManager> owner_;
};

}  // namespace

std::shared_ptr<PortDataSink> DriverManager::PortSink() {
    return std::make_shared<PortRelay>(weak_from_this());
}

std::vector<DriverManager::SPDevicePtr> DriverManager::PortDevices(int port_key) const {
    std::vector<SPDevicePtr> out;
    auto range = sp_devices.equal_range(port_key);
    for (auto it = range.first; it != range.second; ++it) out.push_back(it->second);
    return out;
}

void DriverManager::RefreshLinkage(unsigned data_id, LinkageFail fail) {
    bool stored = true;
    try {
        const std::string text = Engine().RunDynamicConfig(data_id);
        if (!text.empty()) stored = Cache().SetCacheText(std::to_string(data_id) + "_dc", text, 90);
    } catch (const std::exception&) {
        return;
    }
    if (stored) return;
    if (fail == LinkageFail::kCycle && log_driver)
        trq::PrintLine("DriverManager set data_id " + std::to_string(data_id) +
                       " dynamic config memcache fail");
    if (fail == LinkageFail::kReceive)
        trq::PrintLine("SendSPData set data_id " + std::to_string(data_id) + " dynamic config memcache fail");
}

void DriverManager::SetPolling(unsigned data_id, bool on) {
    std::lock_guard<std::mutex> lk(poll_mutex);
    polling[data_id] = on;
    if (on) poll_started[data_id] = trq::MonotonicNow();
}

// Starts devs[from], then the devices after it, until one awaits an answer.
// A device with nothing to ask has its linkage text refreshed and is passed.
void DriverManager::StartSequence(const std::vector<SPDevicePtr>& devs, std::size_t from, bool verbose,
                                  LinkageFail fail) {
    for (std::size_t i = from; i < devs.size(); ++i) {
        const SPDevicePtr& dev = devs[i];
        SetPolling(dev->DataId(), true);
        if (verbose) trq::PrintLine("timeout before refreshStatus:" + WallNow());
        if (WithDevice(dev.get(), [&] { return dev->RefreshStatus(); }) != 0) {
            if (verbose) trq::PrintLine("timeout after refreshStatus:" + WallNow());
            FlushNetworkPort(dev->DataId());
            return;
        }
        RefreshLinkage(dev->DataId(), fail);
        SetPolling(dev->DataId(), false);
    }
}

void DriverManager::RefreshDevice(const boost::system::error_code& ec) {
    if (ec || !running) return;
    if (log_driver) trq::PrintLine("tarbe RefreshDevice called start");
    Cache().SetCacheText("feed_php_dog", "trqdevice", 60);
    {
        std::lock_guard<std::mutex> lk(dc_mutex);
        for (unsigned id : dc_only_ids) RefreshLinkage(id, LinkageFail::kSilent);
    }
    for (int port_key : sp_ports) RefreshPort(port_key);
    if (running) ArmRefreshTimer(RefreshSeconds());
}

// False when the port is locked, or claimed less than 3 seconds ago; an
// older claim is released.
bool DriverManager::PortFree(int port_key) {
    std::lock_guard<std::mutex> lk(poll_mutex);
    auto locked = port_locked.find(port_key);
    if (locked != port_locked.end() && locked->second) return false;
    auto claim = port_claim.find(port_key);
    if (claim == port_claim.end() || claim->second == 0) return true;
    auto since = port_claim_time.find(port_key);
    if (since != port_claim_time.end() && trq::MonotonicNow() - since->second < kClaimHold) return false;
    claim->second = 0;
    return true;
}

void DriverManager::RefreshPort(int port_key) {
    if (log_driver) trq::PrintLine("refresh " + std::to_string(port_key) + " test 1");
    if (MonitoredPort(port_key) || !PortFree(port_key)) return;
    const std::vector<SPDevicePtr> devs = PortDevices(port_key);
    if (devs.empty()) return;
    std::size_t polled = devs.size();
    {
        std::lock_guard<std::mutex> lk(poll_mutex);
        if (round_pause[port_key]) return;  // the receive path starts the next device
        for (std::size_t i = 0; i < devs.size() && polled == devs.size(); ++i) {
            const bool on = polling[devs[i]->DataId()];
            if (log_driver)
                trq::PrintLine("RefreshDevice:" + std::to_string(port_key) + " data_id:" +
                               std::to_string(devs[i]->DataId()) + " status:" + (on ? "1" : "0"));
            if (on) polled = i;
        }
    }
    if (polled == devs.size())
        StartSequence(devs, 0, true, LinkageFail::kCycle);
    else
        CheckPollTimeout(devs, polled);
}

// The outstanding poll of devs[i]: once its time-out has passed it counts as
// missed, and the chain goes on with the next device (or the first after the
// last). From the fifth miss in a row on, the device is reset and the
// communication failure is reported.
void DriverManager::CheckPollTimeout(const std::vector<SPDevicePtr>& devs, std::size_t i) {
    const SPDevicePtr& dev = devs[i];
    const unsigned id = dev->DataId();
    int misses = 0;
    {
        std::lock_guard<std::mutex> lk(poll_mutex);
        const long long seconds =
            std::chrono::duration_cast<std::chrono::seconds>(trq::MonotonicNow() - poll_started[id]).count();
        auto t = poll_timeout.find(id);
        const int timeout = t != poll_timeout.end() && t->second >= 0 ? t->second : kDefaultPollTimeout;
        trq::PrintLine("timeout test:" + std::to_string(id) + " total_seconds:" + std::to_string(seconds) +
                       " vs timeout:" + std::to_string(timeout));
        if (!polling[id] || seconds < timeout) return;
        polling[id] = false;
        misses = ++missed_polls[id];
    }
    if (misses >= kMissesBeforeReset) {
        WithDevice(dev.get(), [&] { dev->Reset(); });
        if (FindRow(id)) CheckThresholdWork([self = shared_from_this(), id] { self->ReportCommFail(id); });
    }
    if (i + 1 == devs.size())
        StartSequence(devs, 0, true, LinkageFail::kCycle);
    else
        StartSequence(devs, i + 1, false, LinkageFail::kCycle);
}

void DriverManager::SendSPData(int port_key, const unsigned char* data, int len) {
    // Tables are complete only once devices_ready is set.
    if (!devices_ready || !data || len < 0) return;
    std::vector<unsigned char> bytes(data, data + len);
    if (MonitoredPort(port_key)) return ToHookDevice(port_key, bytes);
    const std::vector<SPDevicePtr> devs = PortDevices(port_key);
    if (devs.empty()) {
        if (auto upstream = std::atomic_load(&gConnectionManager)) upstream->SendSPData(port_key, data, len);
        return;
    }
    for (std::size_t i = 0; i < devs.size(); ++i) {
        const SPDevicePtr& dev = devs[i];
        {
            std::lock_guard<std::mutex> lk(poll_mutex);
            if (!polling[dev->DataId()]) continue;
            poll_started[dev->DataId()] = trq::MonotonicNow();
            auto claim = port_claim.find(port_key);
            if (claim != port_claim.end() && claim->second != 0) {
                polling[dev->DataId()] = false;
                poll_interrupted[port_key] = true;
                continue;
            }
        }
        const unsigned n = static_cast<unsigned>(bytes.size());
        if (WithDevice(dev.get(), [&] { return dev->process(bytes.data(), n); }) != 0) {
            FlushNetworkPort(dev->DataId());
            return;
        }
        return FinishRound(port_key, devs, i);
    }
}

// devs[i] finished its round: its linkage texts are refreshed and, after
// the pause, the next device of the port is started. The port stays marked
// through the pause, so that the refresh cycle does not start a second
// request on the line meanwhile.
void DriverManager::FinishRound(int port_key, const std::vector<SPDevicePtr>& devs, std::size_t i) {
    const SPDevicePtr& dev = devs[i];
    if (log_driver) trq::PrintLine(" data_id:" + std::to_string(dev->DataId()) + " return false;");
    const auto children = WithDevice(dev.get(), [&] { return dev->GetAllChildVDevices(); });
    for (const auto& child : children)
        if (child) RefreshLinkage(child->DataId(), LinkageFail::kCycle);
    RefreshLinkage(dev->DataId(), LinkageFail::kCycle);
    {
        std::lock_guard<std::mutex> lk(poll_mutex);
        polling[dev->DataId()] = false;
        round_pause[port_key] = true;
    }
    trq::SleepFor(kRoundPause);
    {
        std::lock_guard<std::mutex> lk(poll_mutex);
        round_pause[port_key] = false;
        if (i + 1 < devs.size()) {
            polling[devs[i + 1]->DataId()] = true;
            poll_started[devs[i + 1]->DataId()] = trq::MonotonicNow();
        }
    }
    StartSequence(devs, i + 1, false, LinkageFail::kReceive);
}

// A listened-to port: the bytes go only to the port's hook device; an 8-byte
// chunk as its two 4-byte halves.
void DriverManager::ToHookDevice(int port_key, std::vector<unsigned char>& bytes) {
    SPDevicePtr hook;
    {
        std::lock_guard<std::mutex> lk(poll_mutex);
        hook = hook_devices[PortTableIndex(port_key)];
    }
    if (!hook) return;
    WithDevice(hook.get(), [&] {
        if (bytes.size() == 8) {
            hook->process(bytes.data(), 4);
            hook->process(bytes.data() + 4, 4);
        } else {
            hook->process(bytes.data(), static_cast<unsigned>(bytes.size()));
        }
    });
}
