#include "ports/DevManager.h"

#include <boost/asio/post.hpp>
#include <cmath>
#include <condition_variable>
#include <sstream>
#include <vector>

#include "base/Globals.h"
#include "base/Options.h"
#include "core/cache/CacheHelper.h"
#include "hal/AiScale.h"
#include "ports/PortText.h"

namespace {

constexpr int kSamplerIndexFloor = 29;  // registrations above this index take the sampler slot
constexpr auto kReportRepeat = std::chrono::seconds(8);
constexpr int kAiDeadBand = 150;

// The HAL marks a channel without a reading with -1; any negative value (or
// NaN) is treated as that mark.
bool NoReading(float v) {
    return !(v >= 0.0f);
}

bool HasExtraChannels() {
    return board_version == 10 || board_version == 13;
}

template <typename T>
std::string Str(const T& v) {
    std::ostringstream os;
    os << v;
    return os.str();
}

}  // namespace

std::chrono::milliseconds trq::DiAiInterval(int option) {
    if (option <= 0) return std::chrono::milliseconds(0);
    if (option <= 99) return std::chrono::seconds(option);
    return std::chrono::milliseconds(option);
}

// Forwards to the sink set now or later; the ports hold it from creation.
class DevManager::SinkRelay final : public PortDataSink {
  public:
    void Set(std::shared_ptr<PortDataSink> sink) { std::atomic_store(&sink_, std::move(sink)); }
    std::shared_ptr<PortDataSink> Get() const { return std::atomic_load(&sink_); }

    void SendSPData(int port, const unsigned char* data, int len) override {
        if (auto s = Get()) s->SendSPData(port, data, len);
    }
    int ProcessDiAi(const char* di, int di_count, const unsigned short* ai, int ai_count) override {
        auto s = Get();
        return s ? s->ProcessDiAi(di, di_count, ai, ai_count) : 0;
    }

  private:
    std::shared_ptr<PortDataSink> sink_;
};

// Lets the destructor wait for the timer handlers that are running and turn
// away those that have not started: a handler holds the gate, not the
// manager, so it never reaches a manager that is gone.
class DevManager::HandlerGate {
  public:
    // True when the handler may run; it then calls Leave when done.
    bool Enter() {
        std::lock_guard<std::mutex> lk(mutex_);
        if (closed_) return false;
        ++running_;
        return true;
    }
    void Leave() {
        std::lock_guard<std::mutex> lk(mutex_);
        if (--running_ == 0) drained_.notify_all();
    }
    // Turns every later handler away and waits for the running ones.
    void Close() {
        std::unique_lock<std::mutex> lk(mutex_);
        closed_ = true;
        drained_.wait(lk, [this] { return running_ == 0; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable drained_;
    bool closed_ = false;  // mutex_
    int running_ = 0;      // mutex_
};

DevManager::DevManager(boost::asio::io_context& io) : DevManager(io, Env()) {}

DevManager::DevManager(boost::asio::io_context& io, Env env)
    : io_(io),
      board_(env.board),
      ops_(env.ops),
      set_cache_text_(std::move(env.set_cache_text)),
      relay_(std::make_shared<SinkRelay>()),
      gate_(std::make_shared<HandlerGate>()),
      di_timer_(io),
      ai_timer_(io) {
    if (!board_) {
        own_board_ = std::make_unique<trq::HalBoardIo>(gBoardHAL);
        board_ = own_board_.get();
    }
    if (!set_cache_text_) {
        set_cache_text_ = [](const std::string& key, const std::string& value, unsigned expiry) {
            CacheHelper::Instance().SetCacheText(key, value, expiry);
        };
    }
    relay_->Set(std::move(env.sink));
    di_current_.fill('1');
    di_accepted_.fill('1');
    last_di_report_ = last_ai_report_ = trq::MonotonicNow();
    trq::PrintOut("开始完成设备管理！\n");
}

DevManager::~DevManager() {
    gate_->Close();
    {
        std::lock_guard<std::mutex> lk(sample_mutex_);
        di_timer_.cancel();
        ai_timer_.cancel();
    }
    {
        std::lock_guard<std::mutex> lk(listener_mutex_);
        sampler_.reset();
    }
    std::map<int, std::shared_ptr<SPDev>> ports;
    {
        std::lock_guard<std::mutex> lk(ports_mutex_);
        ports.swap(ports_);
    }
}

void DevManager::SetDataSink(std::shared_ptr<PortDataSink> sink) {
    relay_->Set(std::move(sink));
}

std::shared_ptr<SPDev> DevManager::GetSPDev(int index) {
    std::lock_guard<std::mutex> lk(ports_mutex_);
    auto& slot = ports_[index];
    if (!slot) {
        SPDev::Env env;
        env.ops = ops_;
        env.board = board_;
        env.sink = relay_;
        slot = std::make_shared<SPDev>(io_, index, env);
    }
    return slot;
}

int DevManager::OpenSP(int index, int bit_rate, int char_size, int stop_bit_size) {
    if (log_dev) {
        trq::PrintOut("OpenSP index: %d bit_rate %d char_size %d stop_bit_size %d\n", index, bit_rate,
                      char_size, stop_bit_size);
    }
    if (trq::Listed(sp_monitor, index)) return 1;
    return GetSPDev(index)->open(bit_rate, char_size, stop_bit_size);
}

int DevManager::WriteSP(int index, const unsigned char* data, int len, int parity) {
    if (trq::Listed(sp_monitor, index)) return 1;
    return GetSPDev(index)->Write(data, len, parity);
}

int DevManager::CloseSP(int index) {
    if (trq::Listed(sp_monitor, index)) return 1;
    GetSPDev(index)->close();
    return 1;
}

void DevManager::DelayData(int index, int n) {
    if (trq::Listed(sp_monitor, index)) return;
    GetSPDev(index)->Delay(n);
}

int DevManager::SetDO(int index, int value) {
    return board_->WriteDO(index, static_cast<char>(value));
}

int DevManager::SetTcpBridge(int index, std::weak_ptr<SPBridgeListener> bridge) {
    GetSPDev(index)->SetTcpBridge(std::move(bridge));
    return 0;
}

int DevManager::ClearTcpBridge(int index) {
    GetSPDev(index)->ClearTcpBridge();
    return 0;
}

int DevManager::SetMonitorSession(int index, std::weak_ptr<LiveViewListener> session) {
    if (index > kSamplerIndexFloor) {
        std::lock_guard<std::mutex> lk(listener_mutex_);
        sampler_ = std::move(session);
    } else {
        GetSPDev(index)->SetMonitorSession(std::move(session));
    }
    return 0;
}

int DevManager::ClearMonitorSession(int index) {
    if (index > kSamplerIndexFloor) {
        std::lock_guard<std::mutex> lk(listener_mutex_);
        sampler_.reset();
    } else {
        GetSPDev(index)->ClearMonitorSession();
    }
    return 0;
}

int DevManager::ClearMonitorSession(int index, const std::weak_ptr<LiveViewListener>& holder) {
    if (index > kSamplerIndexFloor) {
        std::lock_guard<std::mutex> lk(listener_mutex_);
        if (trq::SameOwner(sampler_, holder)) sampler_.reset();
    } else {
        GetSPDev(index)->ClearMonitorSession(holder);
    }
    return 0;
}

void DevManager::InjectRecv(int index, const unsigned char* data, int len) {
    GetSPDev(index)->OnData(data, len);
}

int DevManager::GetBaudRate(int index) {
    if (trq::Listed(sp_monitor, index)) return 0;
    return GetSPDev(index)->GetBaudRate();
}

void DevManager::Start() {
    if (board_version == 7) return;  // this board has no DI/AI sampling
    if (board_version == 6 || board_version == 11) {
        // No AIs on these boards: the baseline stands at once, all zero.
        std::lock_guard<std::mutex> lk(sample_mutex_);
        ai_baseline_ = true;
    } else {
        sample_ai();
    }
    boost::asio::post(io_, [this, gate = gate_] { RunPass(*gate, this, &DevManager::sample_di); });
}

void DevManager::RunPass(HandlerGate& gate, DevManager* self, void (DevManager::*pass)()) {
    if (!gate.Enter()) return;  // the manager is being destroyed
    struct Leave {
        HandlerGate& gate;
        ~Leave() { gate.Leave(); }
    } leave{gate};
    (self->*pass)();
}

void DevManager::ArmTimer(boost::asio::steady_timer& timer, void (DevManager::*pass)()) {
    timer.expires_after(trq::DiAiInterval(diai_interval));
    timer.async_wait([this, gate = gate_, pass](const boost::system::error_code& ec) {
        if (!ec) RunPass(*gate, this, pass);
    });
}

void DevManager::SendToSampler(const std::string& text) {
    std::lock_guard<std::mutex> lk(listener_mutex_);
    if (auto s = sampler_.lock()) s->send(text);
}

int DevManager::Report(const std::array<std::uint16_t, kAiCount>& ai) {
    // The frame is a copy: on the boards with temperature and humidity it
    // carries them in DI bytes 8 to 11 (low byte first), while the debounce
    // goes on comparing DI readings with DI readings.
    std::array<unsigned char, kDiCount> di = di_accepted_;
    int ai_count = 8;
    if (HasExtraChannels()) {
        di[8] = static_cast<unsigned char>(ai[8] & 0xFF);
        di[9] = static_cast<unsigned char>(ai[8] >> 8);
        di[10] = static_cast<unsigned char>(ai[9] & 0xFF);
        di[11] = static_cast<unsigned char>(ai[9] >> 8);
        ai_count = 10;
    }
    return relay_->ProcessDiAi(reinterpret_cast<const char*>(di.data()), kDiCount, ai.data(), ai_count);
}

void DevManager::TraceAi(const char* prefix) {
    if (log_dev) trq::PrintOut("%s0]:%u\n", prefix, static_cast<unsigned>(ai_scaled_[0]));
}

void DevManager::sample_di() {
    std::lock_guard<std::mutex> lk(sample_mutex_);
    SampleDiLocked();
    ArmTimer(di_timer_, &DevManager::sample_di);
}

void DevManager::sample_ai() {
    std::lock_guard<std::mutex> lk(sample_mutex_);
    SampleAiLocked();
    ArmTimer(ai_timer_, &DevManager::sample_ai);
}

void DevManager::SampleDiLocked() {
    set_cache_text_("feed_php_dog", "trqdevice", 60);
    SendToSampler(trq::LocalTimeText() + " DevManager::sample_di");

    const int status = board_->ReadAllDI();
    trq::PrintOut("DevManager sample_di:%d\n", status);
    if (status != 0) return;

    bool changed = false;
    std::string text;
    for (int i = 0; i < kDiCount; ++i) {
        int channel = i;
        if (board_version == 13 && (i == 6 || i == 7)) channel = 100 + (i - 6);
        const unsigned char state = static_cast<unsigned char>(board_->GetDI(channel));
        di_current_[i] = state;
        if (state != di_accepted_[i]) {
            if (++di_counter_[i] >= 2) {
                di_accepted_[i] = state;
                di_counter_[i] = 0;
                changed = true;
            }
        } else {
            di_counter_[i] = 0;
        }
        text += "di[" + std::to_string(i) + "]: " + std::to_string(static_cast<unsigned>(state)) + "\n";
    }
    SendToSampler(text);
    di_sampled_ = true;

    if (!ai_baseline_) return;
    const auto now = trq::MonotonicNow();
    const bool due = changed || !di_reported_ || now - last_di_report_ >= kReportRepeat;
    if (!due) return;
    if (HasExtraChannels() && !ai_reported_) return;  // the extra channels travel in the DI bytes
    if (Report(ai_reported_values_) != 0) {
        di_reported_ = true;
        last_di_report_ = now;
    }
}

void DevManager::SampleAiLocked() {
    SendToSampler(trq::LocalTimeText() + " DevManager::sample_ai");

    const int status = board_->ReadAllAI();
    trq::PrintOut("DevManager sample_ai:%d\n", status);
    if (status != 0) return;

    std::string text;
    for (int i = 0; i < 8; ++i) {
        float v = board_->GetAI(i);
        ai_raw_[i] = v;
        if (log_dev) trq::PrintOut("AI[%d]'s value is %s\n", i, Str(v).c_str());
        if (NoReading(v)) continue;
        double span = 5;
        if (board_version == 13 && (i == 6 || i == 7)) {
            v = board_->GetAI(i == 6 ? 200 : 202);
            ai_raw_[i] = v;
            if (log_dev) trq::PrintOut("818PRO Voltage AI[%d]'s value is %s\n", i, Str(v).c_str());
            span = 60;
        } else if (board_version == 10 && (i == 6 || i == 7)) {
            span = 60;
        }
        ai_scaled_[i] = trq::ScaleAiValue(v, 0, span);
        if (log_dev) trq::PrintOut("ai_[%d]:%u\n", i, static_cast<unsigned>(ai_scaled_[i]));
        text +=
            "ai[" + std::to_string(i) + "]:" + std::to_string(static_cast<unsigned>(ai_scaled_[i])) + "\n";
    }
    SendToSampler(text);
    TraceAi("01 ai_[");

    // Temperature (channel 8) and humidity (channel 9) on the boards that
    // carry them.
    if (board_version == 10 || board_version == 13) {
        if (board_version == 13) TraceAi("001 ai_[");
        for (int ch = 8; ch <= 9; ++ch) {
            float v;
            if (board_version == 10) {
                v = board_->GetAI(ch);
                ai_raw_[ch] = v;
                if (log_dev) trq::PrintOut("AI[%d]'s value is %s\n", ch, Str(v).c_str());
                if (NoReading(v)) continue;
            } else {
                v = board_->GetAI(ch == 8 ? 100 : 101);
                ai_raw_[ch] = v;
                if (log_dev)
                    trq::PrintOut("818PRO Tempeature/Humid AI[%d]'s value is %s\n", ch, Str(v).c_str());
                TraceAi("th ai_[");
            }
            // Temperature -40..80 degrees, humidity 0..100 percent.
            ai_scaled_[ch] = (ch == 8) ? trq::ScaleAiValue(v, 40, 120) : trq::ScaleAiValue(v, 0, 100);
            if (log_dev) trq::PrintOut("ai_[%d]:%u\n", ch, static_cast<unsigned>(ai_scaled_[ch]));
        }
    }

    bool changed = false;
    for (int i = 0; i < 8; ++i) {
        if (std::abs(static_cast<int>(ai_scaled_[i]) - static_cast<int>(ai_reported_values_[i])) >
            kAiDeadBand) {
            changed = true;
        }
    }
    TraceAi("1 ai_[");
    if (!ai_baseline_) {
        ai_reported_values_ = ai_scaled_;
        ai_baseline_ = true;
    }
    TraceAi("2 ai_[");

    if (!(di_sampled_ && ai_baseline_)) return;
    const auto now = trq::MonotonicNow();
    if (log_dev) {
        trq::PrintOut("last ai send diff %d\n",
                      static_cast<int>(
                          std::chrono::duration_cast<std::chrono::seconds>(now - last_ai_report_).count()));
    }
    const bool due = changed || !ai_reported_ || now - last_ai_report_ >= kReportRepeat;
    if (!due) return;
    TraceAi(HasExtraChannels() ? "3 ai_[" : "4 ai_[");
    if (Report(ai_scaled_) != 0) {
        ai_reported_values_ = ai_scaled_;
        ai_reported_ = true;
        last_ai_report_ = now;
    }
}
