#include "core/DriverManager.h"

#include <json/value.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <stdexcept>

#include "base/Globals.h"
#include "base/Options.h"
#include "base/PrintLine.h"
#include "core/AlarmEngine.h"
#include "core/DeviceSettings.h"
#include "core/cache/CacheHelper.h"
#include "db/DatabaseHelper.h"
#include "ports/ActivePlainTRQSession.h"

namespace {

bool IsCompositeModel(const std::string& s) {
    for (const char* suffix : {"-dc", "-ac", "-rc"})
        if (s.size() >= 3 && s.compare(s.size() - 3, 3, suffix) == 0) return true;
    return false;
}

template <typename T>
void AppendOnce(std::vector<T>& v, const T& value) {
    for (const T& x : v)
        if (x == value) return;
    v.push_back(value);
}

// The manager with no alarm engine wired: no rule applies, nothing is
// stored, and no device value is online.
class NoAlarmEngine final : public AlarmEngine {
  public:
    int CheckThreshold(std::uint32_t, const std::string&, const std::string&, const std::string&, float,
                       int) override {
        return 0;
    }
    int CheckThresholdBool(std::uint32_t, const std::string&, int, const std::string&, const std::string&,
                           const std::string&, const std::string&, int, unsigned short) override {
        return 0;
    }
    int LoadDeviceThreshold(std::uint32_t, const std::string&, const std::string&, const std::string&) override {
        return 0;
    }
    void SetDeviceThreshold(std::uint32_t, const std::string&, const std::string&, int, const std::string&,
                            const std::string&, float) override {}
    void SetAlarmIdBDelay(std::uint32_t, const std::string&, float) override {}
    void SetAlarmIdEDelay(std::uint32_t, const std::string&, float) override {}
    void RegisterDevice(std::uint32_t, std::weak_ptr<VDeviceInterface>) override {}
    float GetValue(std::uint32_t data_id, const std::string&) override {
        throw std::out_of_range(std::to_string(data_id) + "数据未在线");
    }
    void LoadDynamicConfig(std::uint32_t) override {}
    std::string RunDynamicConfig(std::uint32_t) override { return ""; }
};

}  // namespace

int DriverManager::RefreshSeconds() {
    return refresh_interval == 0 ? 5 : refresh_interval;
}

DriverManager::DriverManager(boost::asio::io_context& sample, boost::asio::io_context& work)
    : DriverManager(sample, work, Env{}) {}

DriverManager::DriverManager(boost::asio::io_context& sample, boost::asio::io_context& work, Env env)
    : network_timer(sample),
      strand(boost::asio::make_strand(sample)),
      controller_frames_(boost::asio::make_strand(gControllerIoContext)),
      refresh_timer(sample),
      work_context(&work),
      env_(env),
      engine_(env.engine) {}

// Devices first, then the providers, then the libraries whose code both run:
// declaration order alone would close the libraries too early.
DriverManager::~DriverManager() {
    Stop();
    poller_cv_.notify_all();
    for (auto& [port, thread] : socket_threads)
        if (thread.joinable()) thread.join();
    boost::system::error_code ec;
    refresh_timer.cancel(ec);
    network_timer.cancel(ec);
    power_devices.clear();
    socket_port_devices.clear();
    for (auto& table : address_tables) table.clear();
    for (auto& hook : hook_devices) hook.reset();
    plugins.ClearProviders();
    plugins.query_libraries.clear();
}

DatabaseHelper& DriverManager::Db() {
    return env_.db ? *env_.db : DatabaseHelper::Instance();
}
AlarmEngine& DriverManager::Engine() {
    static NoAlarmEngine none;
    AlarmEngine* engine = engine_;
    return engine ? *engine : none;
}
CacheHelper& DriverManager::Cache() {
    return env_.cache ? *env_.cache : CacheHelper::Instance();
}
DevManager* DriverManager::Ports() {
    return env_.ports ? env_.ports : gDevManager;
}
FsuBaseHAL* DriverManager::Board() {
    return env_.use_global_board ? gBoardHAL : env_.board;
}

void DriverManager::StartOfflineRun() {
    if (log_driver) trq::PrintLine("StartOfflineRun");
    plugins.LoadDriverPlugins();
    PublishDriverList();
    const std::vector<std::string> env_models = LoadDriverKinds();
    const std::vector<DeviceRow> rows = Db().GetAllObjects<device>(0, -1);
    ReadEnvironmentDevice(rows);
    for (const DeviceRow& row : rows) BuildRow(row, env_models);
    std::vector<std::pair<int, SPDevicePtr>> composites;
    for (int port_key : composite_ports)
        if (SPDevicePtr dev = BuildCompositeSpDevice(port_key)) composites.emplace_back(port_key, dev);
    running = true;
    StartSocketPollers();
    boost::asio::post(*work_context, [self = shared_from_this()] { self->UpdateNetworkPorts(); });
    ArmRefreshTimer(RefreshSeconds());
    devices_ready = true;
    // Answers are routed only once the tables are complete, so the composite
    // devices write their first request after that, in port order.
    for (const auto& [port_key, dev] : composites) StartCompositeDevice(port_key, dev->DataId(), dev);
}

// Every loaded driver model with its kind, under "s109" for the front end.
void DriverManager::PublishDriverList() {
    Json::Value list(Json::objectValue);
    for (const auto& [model, p] : plugins.di_providers) list[model] = 0;
    for (const auto& [model, p] : plugins.ai_providers) list[model] = 1;
    for (const auto& [model, p] : plugins.sp_providers) list[model] = 2;
    for (const auto& [model, p] : plugins.socket_providers) list[model] = 4;
    Cache().SetCacheText("s109", trq::CompactJson(list) + "\n", 60);
}

// Driver kinds of spdev_protocol (env_mode only); returns the environment
// models.
std::vector<std::string> DriverManager::LoadDriverKinds() {
    std::vector<std::string> env_models;
    if (env_mode == 0) return env_models;
    for (const auto& p : Db().GetAllObjects<spdev_protocol>(0, -1)) {
        model_kinds[p->driver] = p->dev_type;
        if (p->category == "机房环境" && p->driver != "venv") {
            env_models.push_back(p->driver);
            trq::PrintLine("env model pushed ", p->driver);
        }
    }
    if (log_driver) std::printf("envModelVec size is %d\n", static_cast<int>(env_models.size()));
    return env_models;
}

void DriverManager::ReadEnvironmentDevice(const std::vector<DeviceRow>& rows) {
    for (const DeviceRow& row : rows) {
        if (row->model != "venv") continue;
        venv_data_id = row->data_id;
        venv_threshold_setting = row->threshold_setting;
        if (log_driver)
            trq::PrintLine(" venv_data_id_ is ", venv_data_id,
                           " venv_threshold_setting:", venv_threshold_setting);
        return;
    }
}

void DriverManager::BuildRow(const DeviceRow& row, const std::vector<std::string>& env_models) {
    if (!device_rows.emplace(row->data_id, row).second)
        trq::PrintLine("duplicate data_id ", row->data_id, " in device row ", row->id);
    if (log_driver) trq::PrintLine("model is ", row->model);
    if (env_mode != 0) {
        for (const std::string& m : env_models) {
            if (m != row->model) continue;
            env_sub_ids.push_back(row->data_id);
            trq::PrintLine(row->data_id, " pushed");
            break;
        }
    }
    int kind = row->dev_type;
    if (auto k = model_kinds.find(row->model); k != model_kinds.end()) {
        kind = k->second;
        if (kind != row->dev_type)
            trq::PrintLine("device row ", row->id, " data_id ", row->data_id, ": kind ", kind,
                           " from spdev_protocol, dev_type ", row->dev_type);
    }
    switch (kind) {
        case 0:
            CreateDiDevice(row);
            Engine().LoadDynamicConfig(row->data_id);
            break;
        case 1:
            CreateAiDevice(row);
            Engine().LoadDynamicConfig(row->data_id);
            break;
        case 2:
        case 5:
            Engine().LoadDynamicConfig(row->data_id);
            BuildSerialRow(row);
            break;
        case 4:
            CreateSocketDevice(row);
            break;
        case 6:
            Engine().LoadDynamicConfig(row->data_id);
            dc_only_ids.push_back(row->data_id);
            break;
        default:
            break;  // kept in device_rows only
    }
}

void DriverManager::BuildSerialRow(const DeviceRow& row) {
    const std::string& model = row->model;
    if (IsCompositeModel(model)) {
        const int key = PortKey(row->port);
        composite_rows[key].push_back(row);
        AppendOnce(composite_ports, key);
    } else if (model.size() > 2 && model.compare(0, 3, "py-") == 0) {
        CreateSpDevice(row, "py", model.substr(3));
    } else {
        CreateSpDevice(row, "", "");
    }
}

void DriverManager::StartSocketPollers() {
    for (int port : socket_ports)
        socket_threads.emplace(port, std::thread([this, port] { PollSocketPort(port); }));
}

void DriverManager::PollSocketPort(int socket_port) {
    std::vector<std::shared_ptr<TRQSocketDevice>> devices;
    auto range = socket_port_devices.equal_range(socket_port);
    for (auto it = range.first; it != range.second; ++it) devices.push_back(it->second);
    while (running) {
        for (const auto& d : devices) {
            try {
                WithDevice(d.get(), [&d] { return d->Poll(); });
            } catch (const std::exception& e) {
                trq::PrintLine("socket device ", d->DataId(), " poll failed: ", e.what());
            }
        }
        std::unique_lock<std::mutex> lk(poller_mutex_);
        poller_cv_.wait_for(lk, std::chrono::seconds(RefreshSeconds()), [this] { return !running; });
    }
}

void DriverManager::ArmRefreshTimer(int seconds) {
    boost::system::error_code ec;
    refresh_timer.expires_from_now(boost::posix_time::seconds(seconds), ec);
    refresh_timer.async_wait(boost::asio::bind_executor(
        strand, [self = shared_from_this()](const boost::system::error_code& e) { self->RefreshDevice(e); }));
}

void DriverManager::UpdateNetworkPorts() {
    if (!running) return;  // stopped: no new sessions, no re-arm
    for (const auto& row : Db().GetAllObjects<network_sp>(0, -1)) {
        if (row->ip.empty() || row->port == 0) continue;
        ConnectNetworkPort(*row);
    }
    ArmNetworkTimer();
}

void DriverManager::ConnectNetworkPort(const network_sp& row) {
    const int key = static_cast<int>(row.id) + kMaxLocalPort;
    if (row.port < 1 || row.port > 65535) {
        trq::PrintLine("network_sp ", row.id, ": port ", row.port, " out of range, skipped");
        return;
    }
    {
        std::lock_guard<std::mutex> lk(network_mutex);
        if (!network_sessions[key].expired()) return;
    }
    auto session = std::make_shared<ActivePlainTRQSession>(*work_context, key, NetworkSink());
    try {
        session->Connect(row.ip, static_cast<unsigned short>(row.port));
    } catch (const std::exception& e) {
        trq::PrintLine("network_sp ", row.id, ": address \"", row.ip, "\" is not numeric, skipped");
    }
}

// Under network_mutex: a refresh may run on the work loop while a reader
// looks at the timer. The refresh reads the database, which another writer
// may hold for long: it runs on the work loop, never on the sample loop.
void DriverManager::ArmNetworkTimer() {
    std::lock_guard<std::mutex> lk(network_mutex);
    boost::system::error_code ec;
    network_timer.expires_from_now(boost::posix_time::seconds(60), ec);
    network_timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (!ec) boost::asio::post(*self->work_context, [self] { self->UpdateNetworkPorts(); });
    });
}


void DriverManager::RegisterNetworkSession(const std::shared_ptr<ActivePlainTRQSession>& session) {
    std::shared_ptr<ActivePlainTRQSession> older;
    {
        std::lock_guard<std::mutex> lk(network_mutex);
        auto& entry = network_sessions[session->Id()];
        older = entry.lock();
        entry = session;
    }
    if (older && older != session) older->Close();
}

std::shared_ptr<ActivePlainTRQSession> DriverManager::NetworkSession(int port_key) {
    std::lock_guard<std::mutex> lk(network_mutex);
    return network_sessions[port_key].lock();
}

void DriverManager::FlushNetworkPort(unsigned data_id) {
    const DeviceRow* row = FindRow(data_id);
    if (!row || (*row)->port <= kMaxLocalPort) return;
    if (auto session = NetworkSession((*row)->port)) session->Flush();
}

void DriverManager::Stop() {
    {
        std::lock_guard<std::mutex> lk(poller_mutex_);
        running = false;
    }
    poller_cv_.notify_all();
    for (auto& entry : lines) entry.second->Stop();
    di_devices.clear();
    ai_devices.clear();
    sp_devices.clear();
    socket_devices.clear();
}

void DriverManager::StartRefresh() {
    if (running) return;
    running = true;
    ArmRefreshTimer(0);
}

std::unique_lock<std::mutex> DriverManager::LockDevice(const TRQVDevice* device) {
    auto it = device_locks.find(device);
    if (it == device_locks.end()) return {};
    return std::unique_lock<std::mutex>(*it->second);
}

void DriverManager::AddDeviceLock(const TRQVDevice* device) {
    if (!device_locks.count(device)) device_locks.emplace(device, std::make_unique<std::mutex>());
}
