/*
 * Routes serial-port operations by index to an SPDev made on demand, passes output writes to the
 * board and owns the input sampler. Operations on the line itself first test sp_monitor_, then
 * fetch the port through GetSPDev, which drops the map lock before the operation runs. Data flows
 * back through one relay shared by the ports and the sampler, so the sink behind it can be
 * exchanged while they run. Construction arms no timer; periodic sampling begins with Start.
 */
#include "base/LogTopics.h"
#include "ports/DevManager.h"

#include "base/PortList.h"
#include "ports/PortText.h"

namespace {

// The comparison is strict: index 29 still means a serial port, 30 the sampler.
constexpr int kSamplerIndexFloor = 29;  // registrations above this index take the sampler slot

}  // namespace

// Forwards to the sink set now or later; the ports hold it from creation.
class DevManager::SinkRelay final : public PortDataSink {
  public:
    // Set may run while other threads deliver. The atomic swap keeps the pointer whole, and the
    // copy from Get keeps the old sink alive until a call in progress returns.
    void Set(std::shared_ptr<PortDataSink> sink) { std::atomic_store(&sink_, std::move(sink)); }
    std::shared_ptr<PortDataSink> Get() const { return std::atomic_load(&sink_); }

    void PortBytesReceived(int port, const unsigned char* data, int len) override {
        if (auto s = Get()) s->PortBytesReceived(port, data, len);
    }
    int ProcessDiAi(const char* di, int di_count, const unsigned short* ai, int ai_count) override {
        auto s = Get();
        // 0 reads as "not delivered" to the sampler, which leaves its report time and flags as
        // they were, so a first or periodic report stays due.
        return s ? s->ProcessDiAi(di, di_count, ai, ai_count) : 0;
    }

  private:
    std::shared_ptr<PortDataSink> sink_;
};

DevManager::DevManager(boost::asio::io_context& io, Env env)
    : io_(io),
      loop_of_(std::move(env.loop_of)),
      board_(env.board),
      ops_(env.ops),
      board_version_(env.board_version),
      sp_sync_(std::move(env.sp_sync)),
      sp_debug_(std::move(env.sp_debug)),
      sp_monitor_(std::move(env.sp_monitor)),
      relay_(std::make_shared<SinkRelay>()) {
    // Keeps board_ non-null, since SetDO and the sampler use it untested. own_board_ is declared
    // before sampler_ and so outlives it.
    if (!board_) {
        own_board_ = std::make_unique<trq::NoBoardIo>(board_version_);
        board_ = own_board_.get();
    }
    // Calling an empty std::function throws, and the DI pass calls the writer without a test.
    if (!env.set_cache_text) env.set_cache_text = [](const std::string&, const std::string&, unsigned) {};
    relay_->Set(std::move(env.sink));
    sampler_ = std::make_unique<trq::DiAiSampler>(io, *board_, relay_, std::move(env.set_cache_text),
                                                  env.diai_interval);
    trq::PrintOut("开始完成设备管理！\n");
}

DevManager::~DevManager() {
    // A running pass still uses the board and the relay, so it has to end while both exist.
    sampler_.reset();
    std::map<int, std::shared_ptr<SPDev>> ports;
    {
        std::lock_guard<std::mutex> lk(ports_mutex_);
        // The swap needs the lock, but the ports are released when the local map goes out of
        // scope, after the lock is dropped.
        ports.swap(ports_);
    }
}

void DevManager::SetDataSink(std::shared_ptr<PortDataSink> sink) {
    relay_->Set(std::move(sink));
}

std::shared_ptr<SPDev> DevManager::GetSPDev(int index) {
    std::lock_guard<std::mutex> lk(ports_mutex_);
    // Lookup and creation share one lock hold, so two threads asking for a new index get the same
    // object.
    auto& slot = ports_[index];
    if (!slot) {
        SPDev::Env env;
        env.ops = ops_;
        env.board = board_;
        env.sink = relay_;
        env.board_version = board_version_;
        env.sync = trq::Listed(sp_sync_, index);
        env.debug = trq::Listed(sp_debug_, index);
        std::shared_ptr<boost::asio::io_context> own = loop_of_ ? loop_of_(index) : nullptr;
        // `own` ends with this block, so the port is handed the pointer as well as the reference
        // it runs on.
        env.loop = own;
        slot = std::make_shared<SPDev>(own ? *own : io_, index, env);
    }
    return slot;
}

int DevManager::OpenSP(int index, int bit_rate, int char_size, int stop_bit_size) {
    if (trq::LogOn(trq::LogTopic::kDevice)) {
        trq::PrintOut("OpenSP index: %d bit_rate %d char_size %d stop_bit_size %d\n", index, bit_rate,
                      char_size, stop_bit_size);
    }
    // Testing before GetSPDev means that a listed port is not even created here.
    if (trq::Listed(sp_monitor_, index)) return 1;
    return GetSPDev(index)->open(bit_rate, char_size, stop_bit_size);
}

int DevManager::WriteSP(int index, const unsigned char* data, int len, int parity) {
    if (trq::Listed(sp_monitor_, index)) return 1;
    return GetSPDev(index)->Write(data, len, parity);
}

void DevManager::WriteSPTimed(int index, std::vector<unsigned char> bytes, int parity,
                              const boost::asio::any_io_executor& ex, SPDev::Done done,
                              const SPBridgeListener* from, const void* holder) {
    if (trq::Listed(sp_monitor_, index)) {
        // Runs on the calling thread before this method returns, not through ex, so the caller
        // must not hold a lock that done takes.
        if (done) done(1);
        return;
    }
    GetSPDev(index)->WriteTimed(std::move(bytes), parity, ex, std::move(done), from, holder);
}

void DevManager::EndSPHold(int index, const void* holder) {
    if (trq::Listed(sp_monitor_, index)) return;
    GetSPDev(index)->EndHold(holder);
}

std::chrono::microseconds DevManager::OpenPauseLeft(int index) {
    if (trq::Listed(sp_monitor_, index)) return std::chrono::microseconds(0);
    return GetSPDev(index)->OpenPauseLeft();
}

int DevManager::CloseSP(int index) {
    if (trq::Listed(sp_monitor_, index)) return 1;
    GetSPDev(index)->close();
    return 1;
}

void DevManager::DelayData(int index, int n) {
    if (trq::Listed(sp_monitor_, index)) return;
    GetSPDev(index)->Delay(n);
}

std::chrono::microseconds DevManager::DelayLength(int index, int n) {
    return trq::Listed(sp_monitor_, index) ? std::chrono::microseconds(0) : SPDev::DelayLength(n);
}

int DevManager::SetDO(int index, int value) {
    // The number is passed as it is: 1 arrives as the char value 1, not as the digit '1' that
    // GetDI uses.
    return board_->WriteDO(index, static_cast<char>(value));
}

int DevManager::SetBridge(int index, std::weak_ptr<SPBridgeListener> bridge) {
    GetSPDev(index)->SetBridge(std::move(bridge));
    return 0;
}

int DevManager::ClearBridge(int index) {
    GetSPDev(index)->ClearBridge();
    return 0;
}

int DevManager::SetLiveView(int index, std::weak_ptr<LiveViewListener> session) {
    if (index > kSamplerIndexFloor) {
        sampler_->SetListener(std::move(session));
    } else {
        GetSPDev(index)->SetLiveView(std::move(session));
    }
    return 0;
}

int DevManager::ClearLiveView(int index) {
    if (index > kSamplerIndexFloor) {
        sampler_->ClearListener();
    } else {
        GetSPDev(index)->ClearLiveView();
    }
    return 0;
}

int DevManager::ClearLiveView(int index, const std::weak_ptr<LiveViewListener>& holder) {
    if (index > kSamplerIndexFloor) {
        sampler_->ClearListener(holder);
    } else {
        GetSPDev(index)->ClearLiveView(holder);
    }
    return 0;
}

void DevManager::InjectRecv(int index, const unsigned char* data, int len) {
    // Runs on the caller's thread and does not consult sp_monitor_, so a listed port takes these
    // bytes too.
    GetSPDev(index)->OnData(data, len);
}

int DevManager::GetBaudRate(int index) {
    if (trq::Listed(sp_monitor_, index)) return 0;
    return GetSPDev(index)->GetBaudRate();
}

void DevManager::Start() {
    sampler_->Start();
}
