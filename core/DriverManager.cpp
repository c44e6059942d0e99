/*
 * Joins the parts of the device manager and is the single object that devices, ports and the
 * sampler talk to. The constructor makes the parts around one shared set of tables,
 * StartOfflineRun fills the tables and sets the parts going, and Stop halts them again. Incoming
 * bytes and samples arrive through a relay that holds the manager weakly, then go to the router or
 * the DI/AI delivery. Calls from devices are handed to the part that does the work, with little
 * logic here. The manager has to be owned by a shared_ptr before it is started or asked for a
 * sink, since the relay and the seat are made from weak_from_this.
 */
#include "base/LogTopics.h"
#include "core/DriverManager.h"

#include <boost/asio/post.hpp>

#include "base/PrintLine.h"
#include "core/AlarmSlots.h"
#include "core/AlertStore.h"
#include "core/ChunkRouter.h"
#include "core/DiAiDelivery.h"
#include "core/IoControlPath.h"
#include "core/LineLoop.h"
#include "core/LinePort.h"
#include "core/ManagerLineOwner.h"
#include "core/NetworkPorts.h"
#include "core/PortSlots.h"
#include "core/RefreshCycle.h"
#include "core/ReportPath.h"
#include "core/SerialLine.h"
#include "core/SocketPollers.h"
#include "core/cache/CacheHelper.h"
#include "ports/ActivePlainTRQSession.h"
#include "ports/PortListeners.h"
#include "vdevice/ControllerSeat.h"

// What the port layer and the network serial sessions deliver to, handed on
// to the manager while it lives; they hold the relay, the relay holds the
// manager weakly.
class DriverManager::PortRelay final : public PortDataSink, public NetworkPortSink {
  public:
    explicit PortRelay(std::weak_ptr<DriverManager> owner) : owner_(std::move(owner)) {}
    void PortBytesReceived(int port, const unsigned char* data, int len) override {
        // The locked pointer keeps the manager alive until the call returns; once the manager is
        // gone the bytes are dropped.
        if (auto m = owner_.lock()) m->SendSPData(port, data, len);
    }
    int ProcessDiAi(const char* di, int di_count, const unsigned short* ai, int ai_count) override {
        auto m = owner_.lock();
        // Without a manager the answer is 0, the same as for a report the controller plug-in
        // refused.
        return m ? m->ProcessDiAi(di, di_count, ai, ai_count) : 0;
    }
    void RegisterNetworkSession(const std::shared_ptr<ActivePlainTRQSession>& session) override {
        if (auto m = owner_.lock()) m->RegisterNetworkSession(session);
    }

  private:
    std::weak_ptr<DriverManager> owner_;
};

// The router, the refresh cycle and the I/O control get the same strand on the sample loop, so
// handlers they run through it never overlap. The callbacks given to the line owner and the
// registry capture the bare this pointer, so they may be called only while the manager lives.
DriverManager::DriverManager(boost::asio::io_context& sample, boost::asio::io_context& work,
                             boost::asio::io_context& controller, Env env)
    : sample_(sample),
      work_(work),
      strand_(boost::asio::make_strand(sample)),
      services_(std::move(env)),
      line_owner_(std::make_shared<ManagerLineOwner>(
          counts_, [this](std::function<void()> job) { CheckThresholdWork(std::move(job)); })),
      tables_(std::make_shared<DeviceTables>()),
      registry_(std::make_unique<DeviceRegistry>(tables_, services_, counts_,
                                                 [this](int port_key) { return MakeLine(port_key); })),
      reports_(std::make_shared<ReportPath>(services_, tables_, counts_, controller)),
      network_(std::make_shared<NetworkPorts>(services_, tables_, sample, work)),
      port_slots_(std::make_unique<PortSlots>(services_, tables_, network_)),
      alerts_(std::make_unique<AlertStore>(services_.Db(), *tables_)),
      alarm_slots_(std::make_unique<AlarmSlots>(services_, tables_)),
      router_(std::make_shared<ChunkRouter>(services_, tables_, reports_, strand_)),
      diai_(std::make_unique<DiAiDelivery>(services_, tables_, reports_, *port_slots_)),
      cycle_(std::make_shared<RefreshCycle>(services_, tables_, reports_, strand_)),
      io_(std::make_unique<IoControlPath>(tables_, strand_)),
      pollers_(std::make_unique<SocketPollers>(tables_, services_.Settings().RefreshSeconds())) {
    // The line owner was made without the tables and the report path; it gets both here, before
    // StartOfflineRun can lead to a first line.
    line_owner_->Attach(*tables_, *reports_);
}

// A call its line gave up may run on: the seat closes before anything goes.
DriverManager::~DriverManager() {
    // The seat exists only after StartOfflineRun, so a manager that was never started has none to
    // close.
    if (seat_) seat_->Close();
    Stop();
    pollers_.reset();  // joins the pollers
    // The cycle and the network ports are held by shared pointers and may outlive the manager's
    // own share, so their timers are cancelled explicitly.
    cycle_->CancelTimer();
    network_->CancelTimer();
}

void DriverManager::SetBuiltinMakers(BuiltinMakers makers) {
    registry_->SetBuiltinMakers(std::move(makers));
}

// The sink is passed on weakly, so the manager does not keep it alive. When there is none, a
// sampler report still reaches the devices and ProcessDiAi returns 1.
void DriverManager::SetReportSink(std::weak_ptr<ReportSink> sink) {
    reports_->SetReportSink(std::move(sink));
}

// The pointer is raw, so this call takes no ownership. Without a controller a sampler report is
// delivered with no veto asked.
void DriverManager::SetController(TRQ3rdController* controller) {
    reports_->SetController(controller);
}

void DriverManager::SetRefreshPassDone(std::function<void()> done) {
    cycle_->SetPassDone(std::move(done));
}

// Called back by the registry when a port needs its line. The port key alone decides the kind of
// port: below kMaxLocalPort it is a local serial port, from that value on a network one.
std::shared_ptr<SerialLine> DriverManager::MakeLine(int port_key) {
    std::shared_ptr<LineLoop> loop = services_.LineLoopOf(port_key);
    // A port for which the services give no loop of its own runs on a strand of the sample loop.
    if (!loop) loop = MakeStrandLoop(sample_);
    auto port = port_key < trq::kMaxLocalPort ? MakeSerialLinePort(services_.Ports(), port_key, loop)
                                              : MakeNetworkLinePort(network_, port_key);
    const auto& s = services_.Settings();
    LineSettings settings;
    // The time-out setting is in seconds.
    settings.call_timeout = std::chrono::seconds(s.device_call_timeout);
    // The setting counts units of 1024 bytes, so 256 gives 262144; the cast comes first so that
    // the product is not computed in int.
    settings.call_stack = static_cast<std::size_t>(s.device_call_stack) * 1024;
    // The loop is moved only now, because making the port above still needed it.
    return std::make_shared<SerialLine>(*line_owner_, std::move(loop), std::move(port), port_key,
                                        std::move(settings));
}

void DriverManager::StartOfflineRun() {
    if (trq::LogOn(trq::LogTopic::kDriver)) trq::PrintLine("StartOfflineRun");
    // If no shared_ptr owned the manager yet, weak_from_this would give an empty pointer here and
    // in the relay.
    seat_ = std::make_shared<vdevice::ControllerSeat>(weak_from_this(), this);
    // The line owner has the seat before Build, so a line made during the build already finds it
    // there.
    line_owner_->SetSeat(seat_);
    const auto composites = registry_->Build(weak_from_this());
    pollers_->Start();
    // The relay is the sink for the network sessions, which can therefore deliver before the
    // tables are marked ready; the receive path asks Ready() first for that reason.
    network_->Start(NetworkSink());
    cycle_->Start();
    registry_->MarkReady();
    // Answers are routed only once the tables are complete, so the composite
    // devices write their first request after that, in port order.
    for (const auto& [port_key, dev] : composites) registry_->StartCompositeDevice(port_key, dev);
}

bool DriverManager::DevicesReady() const {
    return tables_->Ready();
}

// The pollers, the network and the refresh cycle stop before the registry, whose Stop empties
// device tables that no lock guards. With the registry first, one of them could still be reading a
// table while it is cleared.
void DriverManager::Stop() {
    pollers_->Stop();
    network_->Stop();
    cycle_->Stop();
    registry_->Stop();
}

void DriverManager::PublishDriverList() {
    registry_->PublishDriverList();
}

// Made on first use and not in the constructor, where weak_from_this is still empty. call_once
// lets several threads ask at the same time and get the same relay. The manager owns the relay and
// the relay points back weakly, so the two do not keep each other alive.
std::shared_ptr<DriverManager::PortRelay> DriverManager::Relay() {
    std::call_once(relay_once_, [this] { relay_ = std::make_shared<PortRelay>(weak_from_this()); });
    return relay_;
}

// The same object as NetworkSink gives, seen through its other interface.
std::shared_ptr<PortDataSink> DriverManager::PortSink() {
    return Relay();
}

std::shared_ptr<NetworkPortSink> DriverManager::NetworkSink() {
    return Relay();
}

// ---- the receive path and the sampler ----

void DriverManager::SendSPData(int port, const unsigned char* data, int len) {
    router_->SendSPData(port, data, len);
}

void DriverManager::SendSPCmd(int port, const unsigned char* data, int len) {
    router_->SendSPCmd(port, data, len);
}

// Returns 0 on a veto; one raised after a DI device also skips the remaining DI devices, the AI
// devices and the status frame. The frame is cut or filled to size: 20 DI bytes leave as 12, and
// with 5 samples the last three go as 0.
int DriverManager::ProcessDiAi(const char* di, int di_count, const unsigned short* ai, int ai_count) {
    return diai_->ProcessDiAi(di, di_count, ai, ai_count);
}

// Only whole 248-byte records reach devices: 500 bytes serve power devices 1 and 2, and the 4
// bytes left over go upstream with the rest. A negative length, or null data with a length above
// 0, returns 0 before anything is delivered.
int DriverManager::ProcessPowerData(const unsigned char* data, int len) {
    return diai_->ProcessPowerData(data, len);
}

void DriverManager::RegisterNetworkSession(const std::shared_ptr<ActivePlainTRQSession>& session) {
    network_->RegisterNetworkSession(session);
}

// ---- TRQController ----

int DriverManager::DoCheckThreshold(unsigned data_id, const std::string& key, float value, int signal_index) {
    return alarm_slots_->DoCheckThreshold(data_id, key, value, signal_index);
}

int DriverManager::DoBatchCheckThreshold(unsigned data_id, const std::vector<rule_value>& rules) {
    return alarm_slots_->DoBatchCheckThreshold(data_id, rules);
}

int DriverManager::AddAlert(unsigned data_id, int level, const std::string& signal_name,
                            const std::string& signal_id, const std::string& subject, int signal_index) {
    return alerts_->AddAlert(data_id, level, signal_name, signal_id, subject, signal_index);
}

int DriverManager::RestoreAlert(unsigned data_id, int level, const std::string& signal_id, int signal_index) {
    return alerts_->RestoreAlert(data_id, level, signal_id, signal_index);
}

int DriverManager::HasAlert(unsigned data_id, int level, const std::string& signal_id, int signal_index) {
    return alerts_->HasAlert(data_id, level, signal_id, signal_index);
}

// Unlike the three alert calls above, which use the alert store, event alerts go through the alarm
// slots.
int DriverManager::AddEventAlert(unsigned data_id, const std::string& signal_name,
                                 const std::string& subject) {
    return alarm_slots_->AddEventAlert(data_id, signal_name, subject);
}

// The unnamed text argument goes no further; the alarm slots get the data_id and the bytes alone.
int DriverManager::SaveDeviceHistory(unsigned data_id, const std::string&, const unsigned char* data,
                                     unsigned len) {
    return alarm_slots_->SaveDeviceHistory(data_id, data, len);
}

void DriverManager::SetDeviceThreshold(unsigned data_id, const std::string& key, const std::string& type,
                                       int level, const std::string& signal_id, const std::string& msg,
                                       float value) {
    alarm_slots_->SetDeviceThreshold(data_id, key, type, level, signal_id, msg, value);
}

void DriverManager::SetAlarmIdBDelay(unsigned data_id, const std::string& signal_id, float seconds) {
    alarm_slots_->SetAlarmIdBDelay(data_id, signal_id, seconds);
}

void DriverManager::SetAlarmIdEDelay(unsigned data_id, const std::string& signal_id, float seconds) {
    alarm_slots_->SetAlarmIdEDelay(data_id, signal_id, seconds);
}

float DriverManager::Get_SP_Value(unsigned data_id, const std::string& key) {
    return alarm_slots_->Get_SP_Value(data_id, key);
}

int DriverManager::OpenPort(unsigned data_id, int baud, int char_size, int stop_bits) {
    return port_slots_->OpenPort(data_id, baud, char_size, stop_bits);
}

int DriverManager::ClosePort(unsigned data_id) {
    return port_slots_->ClosePort(data_id);
}

int DriverManager::SendDelayData(unsigned data_id, int value) {
    return port_slots_->SendDelayData(data_id, value);
}

int DriverManager::SendParityData(unsigned data_id, const unsigned char* data, unsigned len,
                                  EnumParity parity) {
    return port_slots_->SendParityData(data_id, data, len, parity);
}

int DriverManager::SendDoData(int channel, char value) {
    return port_slots_->SendDoData(channel, value);
}

// DI delivery reads the same board state and takes 1 as on; whatever else comes back reaches a
// device as '0'.
int DriverManager::ReadDi(int channel) {
    return port_slots_->ReadDi(channel);
}

float DriverManager::ReadAi(int channel) {
    return port_slots_->ReadAi(channel);
}

// The trailing flag is ignored, so both of its values send alike.
int DriverManager::SendSP(unsigned data_id, int type, const unsigned char* data, unsigned len, bool) {
    return reports_->SendSP(data_id, type, data, len);
}

// The bytes come with an explicit length, so they need no terminating zero; the cache's true or
// false becomes 1 or 0.
int DriverManager::SaveCache(const std::string& key, const char* data, unsigned len, unsigned expiry) {
    return services_.Cache().SetCacheValue(key, data, len, expiry) ? 1 : 0;
}

int DriverManager::SaveCache(const std::string& key, const std::string& value, unsigned expiry) {
    return services_.Cache().SetCacheText(key, value, expiry) ? 1 : 0;
}

int DriverManager::GetCacheValue(const std::string& key, std::string& out) {
    return services_.Cache().GetCacheValue(key, out) ? 1 : 0;
}

// A device's job on the work loop; a job that throws is printed.
void DriverManager::CheckThresholdWork(std::function<void()> job) {
    // Calling an empty std::function throws, so an empty job is dropped before it is posted.
    if (!job) return;
    // The handler owns the job and holds nothing of the manager itself, so the caller need not
    // keep the job alive.
    boost::asio::post(work_, [job = std::move(job)] {
        try {
            // An exception that left the handler would come out of the work loop's run() on that
            // thread and break off the jobs behind it.
            job();
        } catch (const std::exception& e) {
            trq::PrintLine("device job failed: " + std::string(e.what()));
        }
    });
}

// ---- I/O control ----

int DriverManager::DeviceIoControl(unsigned data_id, int code, const void* in, int in_len, void* out,
                                   int out_len, int& ret) {
    return io_->DeviceIoControl(data_id, code, in, in_len, out, out_len, ret);
}

int DriverManager::DeviceIoControlLocked(unsigned data_id, int code, const void* in, int in_len, void* out,
                                         int out_len, int& ret, const std::function<void()>& while_locked) {
    return io_->DeviceIoControlLocked(data_id, code, in, in_len, out, out_len, ret, while_locked);
}

// There is no output buffer in this form: the parameter goes in as text and the returned int is
// the whole answer.
int DriverManager::DeviceIoControlInt(unsigned data_id, int code, const std::string& parameter) {
    return io_->DeviceIoControlInt(data_id, code, parameter);
}

int DriverManager::DeviceIoControlWait(unsigned data_id, int action, std::string parameter, int polls) {
    return io_->DeviceIoControlWait(data_id, action, std::move(parameter), polls);
}

void DriverManager::LockSpPort(unsigned data_id, bool action) {
    io_->LockSpPort(data_id, action);
}

// Goes to the I/O control path and not to the alarm slots, where SetDeviceThreshold enters a
// threshold; it names no device.
int DriverManager::NotifyThresholdChanged() {
    return io_->NotifyThresholdChanged();
}
