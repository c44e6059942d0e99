// The refresh cycle and the receive path of DriverManager's serial ports:
// the cycle gives each line (SerialLine) its turn, which starts the line's
// chain or checks its outstanding exchange for a time-out; received chunks go
// to their line, which hands them to the device it awaits an answer from.
#include "base/Globals.h"
#include "base/Options.h"
#include "base/PrintLine.h"
#include "core/AlarmEngine.h"
#include "core/DriverManager.h"
#include "core/ReportSink.h"
#include "core/cache/CacheHelper.h"
#include "ports/ActivePlainTRQSession.h"
#include "ports/PortListeners.h"

namespace {

bool MonitoredPort(int port_key) {
    return enable_sp_hook != 0 && trq::Listed(sp_monitor, port_key);
}

}  // namespace

// What the port layer and the network serial sessions deliver to, handed on
// to the manager while it lives; they hold the relay, the relay holds the
// manager weakly.
class DriverManager::PortRelay final : public PortDataSink, public NetworkPortSink {
  public:
    explicit PortRelay(std::weak_ptr<DriverManager> owner) : owner_(std::move(owner)) {}
    void PortBytesReceived(int port, const unsigned char* data, int len) override {
        if (auto m = owner_.lock()) m->SendSPData(port, data, len);
    }
    int ProcessDiAi(const char* di, int di_count, const unsigned short* ai, int ai_count) override {
        auto m = owner_.lock();
        return m ? m->ProcessDiAi(di, di_count, ai, ai_count) : 0;
    }
    void RegisterNetworkSession(const std::shared_ptr<ActivePlainTRQSession>& session) override {
        if (auto m = owner_.lock()) m->RegisterNetworkSession(session);
    }

  private:
    std::weak_ptr<DriverManager> owner_;
};

std::shared_ptr<DriverManager::PortRelay> DriverManager::Relay() {
    std::call_once(relay_once_, [this] { relay_ = std::make_shared<PortRelay>(weak_from_this()); });
    return relay_;
}

std::shared_ptr<PortDataSink> DriverManager::PortSink() {
    return Relay();
}

std::shared_ptr<NetworkPortSink> DriverManager::NetworkSink() {
    return Relay();
}

void DriverManager::SetReportSink(std::weak_ptr<ReportSink> sink) {
    std::lock_guard<std::mutex> lk(reports_mutex_);
    reports_ = std::move(sink);
}

std::shared_ptr<ReportSink> DriverManager::Reports() {
    std::lock_guard<std::mutex> lk(reports_mutex_);
    return reports_.lock();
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

void DriverManager::RefreshDevice(const boost::system::error_code& ec) {
    if (ec || !running) return;
    if (log_driver) trq::PrintLine("tarbe RefreshDevice called start");
    Cache().SetCacheText("feed_php_dog", "trqdevice", 60);
    {
        std::lock_guard<std::mutex> lk(dc_mutex);
        for (unsigned id : dc_only_ids) RefreshLinkage(id, LinkageFail::kSilent);
    }
    // Each line takes its turn on its own strand: no line waits for another's pauses.
    for (int port_key : sp_ports) {
        if (log_driver) trq::PrintLine("refresh " + std::to_string(port_key) + " test 1");
        if (MonitoredPort(port_key)) continue;
        if (SerialLine* line = LineOf(port_key)) line->Tick();
    }
    if (running) ArmRefreshTimer(RefreshSeconds());
}

namespace {
constexpr int kDefaultPollTimeout = 10;
}  // namespace

class DriverManager::LineOwner : public SerialLine::Owner {
  public:
    explicit LineOwner(DriverManager& m) : m_(m) {}
    int CallDevice(TRQSPDevice& device, const std::function<int()>& call) override {
        return m_.WithDevice(&device, call);
    }
    void RefreshLinkage(TRQSPDevice& device, bool with_children, bool cycle) override {
        const LinkageFail fail = cycle ? LinkageFail::kCycle : LinkageFail::kReceive;
        if (with_children) {
            const auto children = m_.WithDevice(&device, [&] { return device.GetAllChildVDevices(); });
            for (const auto& child : children)
                if (child) m_.RefreshLinkage(child->DataId(), fail);
        }
        m_.RefreshLinkage(device.DataId(), fail);
    }
    void Flush(unsigned id) override { m_.FlushNetworkPort(id); }
    int Timeout(unsigned id) override {
        auto t = m_.poll_timeout.find(id);
        return t != m_.poll_timeout.end() && t->second >= 0 ? t->second : kDefaultPollTimeout;
    }
    int Missed(unsigned id) override {
        std::lock_guard<std::mutex> lk(m_.poll_mutex);
        return ++m_.missed_polls[id];
    }
    void CommFailed(unsigned id) override {
        if (m_.FindRow(id)) m_.CheckThresholdWork([m = m_.shared_from_this(), id] { m->ReportCommFail(id); });
    }

  private:
    DriverManager& m_;
};

SerialLine::Owner& DriverManager::LinesOwner() {
    if (!line_owner_) line_owner_ = std::make_shared<LineOwner>(*this);
    return *line_owner_;
}

SerialLine* DriverManager::LineOf(int port_key) const {
    auto it = lines.find(port_key);
    return it == lines.end() ? nullptr : it->second.get();
}

SerialLine* DriverManager::LineOfDevice(unsigned data_id) const {
    const DeviceRow* row = FindRow(data_id);
    return row ? LineOf(PortKey((*row)->port)) : nullptr;
}

void DriverManager::SendSPData(int port_key, const unsigned char* data, int len) {
    // Tables are complete only once devices_ready is set.
    if (!devices_ready || !data || len < 0) return;
    if (MonitoredPort(port_key)) {
        std::vector<unsigned char> bytes(data, data + len);
        return ToHookDevice(port_key, bytes);
    }
    // The line knows which of its devices awaits the answer.
    if (SerialLine* line = LineOf(port_key)) return line->Received(data, len);
    if (auto reports = Reports()) reports->SendSPData(port_key, data, len);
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
