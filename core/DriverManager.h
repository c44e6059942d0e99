// DriverManager: the daemon's device and driver manager. It loads the driver
// plug-ins, builds one device object per device row, keeps the tables the
// poll cycle, the frame routing and the I/O control read, runs the socket
// pollers and keeps the network serial ports connected. It is the object
// behind TRQController (devices) and TRQDeviceIoControl (controller plug-in).
//
// Binary contract: TRQController is the primary base, so its 31 slots come
// first; the four virtual operations declared below follow as slots 31 to 34
// in this order. Declare no other virtual operation here.
//
// Threads and locks:
// - StartOfflineRun fills every table on one thread before devices_ready is
//   set; afterwards the tables are only read, except missed_polls
//   (poll_mutex), hook_devices (poll_mutex) and network_sessions
//   (network_mutex, wherever it is reached).
// - Each serial line (SerialLine, one per port key in `lines`) owns its poll
//   state and starts every exchange on it, on its own strand; the refresh
//   cycle only gives each line its turn.
// - The receive path does nothing until devices_ready is set, so bytes that
//   arrive during the start never meet half-built tables.
// - A device object is called by one thread at a time: every call into a
//   device from outside the strand goes through WithDevice, which holds that
//   device's own mutex (device_locks, made with the device, never changed).
// - Always made with std::make_shared; destroyed only through that owner.
#pragma once

#include <atomic>
#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/shared_ptr.hpp>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/Clock.h"
#include "core/PluginRegistry.h"
#include "core/SerialLine.h"
#include "core/TRQController.h"
#include "core/TRQDeviceIoControl.h"
#include "db/Records.h"
#include "vdevice/Provider.h"

class ActivePlainTRQSession;
class AlarmEngine;
class TRQ3rdController;
class CacheHelper;
class DatabaseHelper;
class DevManager;
class FsuBaseHAL;
class NetworkPortSink;
class PortDataSink;
class ReportSink;

namespace Json {
class Value;
}
namespace trq::test {
class DriverManagerPeer;
}

class DriverManager : public TRQController,
                      public TRQDeviceIoControl,
                      public std::enable_shared_from_this<DriverManager> {
  public:
    using DeviceRow = boost::shared_ptr<device>;
    using SPDevicePtr = std::shared_ptr<TRQSPDevice>;

    // Frame-routing entries: keys 0 to 15 own one each, every other key 16.
    static constexpr int kPortTables = 17;
    static int PortTableIndex(int port_key) { return port_key >= 0 && port_key < 16 ? port_key : 16; }
    // The port key of a device row's port: port - 1 locally, the port itself
    // for a network serial port.
    static int PortKey(int port) { return port <= kMaxLocalPort ? port - 1 : port; }
    static constexpr int kMaxLocalPort = 10000;

    // What the manager reaches outside itself. Each null member stands for
    // the process-wide object (made on first use where it is a singleton),
    // except the engine: null until SetAlarmEngine gives one.
    struct Env {
        DatabaseHelper* db = nullptr;
        AlarmEngine* engine = nullptr;
        CacheHelper* cache = nullptr;
        DevManager* ports = nullptr;   // null: gDevManager
        FsuBaseHAL* board = nullptr;   // null: gBoardHAL
        bool use_global_board = true;  // false: board as given, even null
    };

    // The serial drivers built into the daemon, chosen after the plug-ins;
    // start-up passes them in (SetBuiltinMakers), the core knows none itself.
    struct BuiltinMakers {
        std::function<SPDevicePtr(const std::string&, std::unique_ptr<SharedLibrary>*)> query_library;
        std::function<SPDevicePtr(const std::string&)> outside_driver;
        std::function<SPDevicePtr()> door_controller;
    };

    DriverManager(boost::asio::io_context& sample, boost::asio::io_context& work);
    DriverManager(boost::asio::io_context& sample, boost::asio::io_context& work, Env env);
    ~DriverManager();
    DriverManager(const DriverManager&) = delete;
    DriverManager& operator=(const DriverManager&) = delete;

    // ---- TRQController ----
    int DoCheckThreshold(unsigned data_id, const std::string& key, float value, int signal_index) override;
    int DoBatchCheckThreshold(unsigned data_id, const std::vector<rule_value>& rules) override;
    int AddAlert(unsigned data_id, int level, const std::string& signal_name, const std::string& signal_id,
                 const std::string& subject, int signal_index) override;
    int RestoreAlert(unsigned data_id, int level, const std::string& signal_id, int signal_index) override;
    int HasAlert(unsigned data_id, int level, const std::string& signal_id, int signal_index) override;
    int SaveDeviceHistory(unsigned data_id, const std::string& name, const unsigned char* data,
                          unsigned len) override;
    void SetDeviceThreshold(unsigned data_id, const std::string& key, const std::string& type, int level,
                            const std::string& signal_id, const std::string& msg, float value) override;
    void SetAlarmIdBDelay(unsigned data_id, const std::string& signal_id, float seconds) override;
    void SetAlarmIdEDelay(unsigned data_id, const std::string& signal_id, float seconds) override;
    int OpenPort(unsigned data_id, int baud, int char_size, int stop_bits) override;
    int ClosePort(unsigned data_id) override;
    int SendDelayData(unsigned data_id, int value) override;
    int SendParityData(unsigned data_id, const unsigned char* data, unsigned len, EnumParity parity) override;
    // 1 when the output was written, -1 when there is no such output, 0 when
    // the write failed.
    int SendDoData(int channel, char value) override;
    int ReadDi(int channel) override;
    float ReadAi(int channel) override;
    float Get_SP_Value(unsigned data_id, const std::string& key) override;
    int SendSP(unsigned data_id, int type, const unsigned char* data, unsigned len, bool flag) override;
    int SaveCache(const std::string& key, const char* data, unsigned len, unsigned expiry) override;
    int SaveCache(const std::string& key, const std::string& value, unsigned expiry) override;
    int GetCacheValue(const std::string& key, std::string& out) override;
    void CheckThresholdWork(std::function<void()> job) override;

    // ---- own slots 31 to 34 (also TRQDeviceIoControl's) ----
    virtual int AddEventAlert(unsigned data_id, const std::string& signal_name,
                              const std::string& subject) override;
    virtual int DeviceIoControlWait(unsigned data_id, int action, std::string parameter, int polls) override;
    virtual int DeviceIoControl(unsigned data_id, int code, const void* in, int in_len, void* out,
                                int out_len, int& ret) override;
    virtual void LockSpPort(unsigned data_id, bool action) override;
    // The device's answer to code as an int: a negative result unchanged, 2
    // (busy) whether the device returned it or wrote it, else the output.
    int DeviceIoControlInt(unsigned data_id, int code, const std::string& parameter);
    // As DeviceIoControl; then, with the device's lock still held, runs
    // while_locked, so that the caller can copy what the device handed out
    // before anything else reaches the device.
    int DeviceIoControlLocked(unsigned data_id, int code, const void* in, int in_len, void* out, int out_len,
                              int& ret, const std::function<void()>& while_locked);
    // Code 999 to every device row, ascending data_id; always 0.
    int NotifyThresholdChanged();

    // ---- registry, start and timers ----
    void StartOfflineRun();
    void PollSocketPort(int socket_port);
    void UpdateNetworkPorts();
    void RegisterNetworkSession(const std::shared_ptr<ActivePlainTRQSession>& session);
    void FlushNetworkPort(unsigned data_id);
    // The loaded drivers under the cache key "s109".
    void PublishDriverList();
    void Stop();
    void StartRefresh();
    // The job the refresh cycle queues after five missed polls: evaluates
    // "comm_fail" with 0 (communication failed) for a device with a row.
    void ReportCommFail(unsigned data_id);

    // Every chunk received on a port (port key), on the receiving thread.
    void SendSPData(int port, const unsigned char* data, int len);
    // What the network serial sessions deliver to.
    std::shared_ptr<NetworkPortSink> NetworkSink();
    // What the port manager delivers to: received chunks go to SendSPData,
    // DI/AI reports to ProcessDiAi. One relay serves both sinks and holds
    // the manager weakly.
    std::shared_ptr<PortDataSink> PortSink();

    // ---- monitor routing, DI/AI delivery, power records ----
    // A request frame seen on a listened-to port: routed on the strand (at
    // once when called there); the queued job keeps its own copy of the bytes.
    void SendSPCmd(int port, const unsigned char* data, int len);
    // On the strand: the addressed device becomes the port's hook device.
    void RouteSerialFrame(int port, const unsigned char* data, int len);
    // The Modbus RTU CRC, its first byte on the line in the high half.
    static std::uint16_t ModbusCrc16(const unsigned char* data, int len);
    // False for a frame shorter than 2 bytes.
    static bool CheckModbusCrc(const unsigned char* frame, int len);
    // One sampler report; reads at most ai_count samples. 0 when the
    // controller plug-in refused it.
    int ProcessDiAi(const char* di, int di_count, const unsigned short* ai, int ai_count);
    // 248-byte channel records to the power devices, then upstream.
    int ProcessPowerData(const unsigned char* data, int len);

    // ---- device builders ----
    TRQDIDevice* CreateDiDeviceByModel(const std::string& model);
    TRQAIDevice* CreateAiDeviceByModel(const std::string& model);
    TRQSocketDevice* CreateSocketDeviceByModel(const std::string& model);
    SPDevicePtr CreateSpDeviceByModel(const std::string& model);
    void CreateDiDevice(const DeviceRow& row);
    void CreateAiDevice(const DeviceRow& row);
    void CreateSocketDevice(const DeviceRow& row);
    void CreateSpDevice(const DeviceRow& row, const std::string& model_override,
                        const std::string& py_driver);
    void CreateCompositeSpDevice(int port_key, bool start);

    // Runs fn with the device's own lock held (see the class comment).
    template <typename F>
    auto WithDevice(const TRQVDevice* device, F&& fn) {
        std::unique_lock<std::mutex> lk = LockDevice(device);
        return fn();
    }
    std::unique_lock<std::mutex> LockDevice(const TRQVDevice* device);

    // The line of a port key or of a serial device's row; null when none.
    SerialLine* LineOf(int port_key) const;
    SerialLine* LineOfDevice(unsigned data_id) const;
    // A serial device joins its port's poll chain (builders; tests).
    void EnterPolledDevice(int port_key, unsigned data_id, const SPDevicePtr& device);

    // The built-in serial drivers (start-up; tests); before StartOfflineRun.
    void SetBuiltinMakers(BuiltinMakers makers) { builtin_ = std::move(makers); }
    // The alarm engine (start-up; tests through Env); before StartOfflineRun.
    // Without one, checks find no rule and no device value is online.
    void SetAlarmEngine(AlarmEngine* engine) { engine_ = engine; }
    // Where reports leave the core (held weakly); none: they are dropped.
    void SetReportSink(std::weak_ptr<ReportSink> sink);
    bool DevicesReady() const { return devices_ready; }

  private:
    class PortRelay;

    // Services (see Env).
    DatabaseHelper& Db();
    AlarmEngine& Engine();
    std::shared_ptr<ReportSink> Reports();
    std::shared_ptr<PortRelay> Relay();
    CacheHelper& Cache();
    DevManager* Ports();
    FsuBaseHAL* Board();

    // StartOfflineRun's steps.
    std::vector<std::string> LoadDriverKinds();
    void ReadEnvironmentDevice(const std::vector<DeviceRow>& rows);
    void BuildRow(const DeviceRow& row, const std::vector<std::string>& env_models);
    void BuildSerialRow(const DeviceRow& row);
    void StartSocketPollers();
    void ArmRefreshTimer(int seconds);
    static int RefreshSeconds();
    void ArmNetworkTimer();
    void ConnectNetworkPort(const network_sp& row);
    void RefreshDevice(const boost::system::error_code& ec);

    // The refresh cycle and the receive path (DriverManagerPoll.cpp).
    class LineOwner;  // what the serial lines reach of the manager
    SerialLine::Owner& LinesOwner();
    enum class LinkageFail { kSilent, kCycle, kReceive };  // which text a failed write prints
    void RefreshLinkage(unsigned data_id, LinkageFail fail);
    void ToHookDevice(int port_key, std::vector<unsigned char>& bytes);

    // The I/O control path's reads of the tables (DriverManagerIoControl.cpp).
    class IoControlPath;

    // DI/AI delivery steps (DriverManagerRouting.cpp); false: vetoed.
    bool DeliverDi(TRQ3rdController* controller);
    void DeliverAi(const unsigned short* ai, int ai_count);

    // The report path's step on the controller loop.
    void NotifyControllerFrame(unsigned data_id, int type,
                               const std::shared_ptr<std::vector<unsigned char>>& bytes);

    // Builder steps.
    const DeviceRow* FindRow(unsigned data_id) const;
    bool IsEnvSub(unsigned data_id) const;
    unsigned AlarmId(unsigned data_id) const;
    enum class BuilderKind { kDi, kAi, kSerial, kSocket };
    bool ChooseThreshold(const DeviceRow& row, Json::Value& doc, BuilderKind b);
    bool InitDevice(const std::shared_ptr<TRQVDevice>& device, unsigned data_id, const Json::Value& doc);
    SPDevicePtr BuildCompositeSpDevice(int port_key);
    void StartCompositeDevice(int port_key, unsigned data_id, const SPDevicePtr& device);
    void AddDeviceLock(const TRQVDevice* device);
    void EnterSerialDevice(const DeviceRow& row, const SPDevicePtr& device, const Json::Value& doc);
    std::shared_ptr<ActivePlainTRQSession> NetworkSession(int port_key);
    template <typename F>
    int OnLocalPort(unsigned data_id, const char* log_text, F&& op);
    template <typename Device>
    void CreateChannelDevice(const DeviceRow& row, Device* raw, const char* log_name, const char* index_name,
                             BuilderKind kind, std::multimap<int, std::shared_ptr<Device>>& table);

    // Tests and benchmarks read the tables and make their few set-ups
    // through this peer (tests/core/DriverManagerPeer.h).
    friend class trq::test::DriverManagerPeer;

    // ---- members ----
    // The guard of each member is named beside it. "start" means: filled by
    // StartOfflineRun (or a builder) on one thread before devices_ready is
    // set, only read afterwards; Stop empties the device tables marked so.
    // Declaration order is release order (last first): the devices and
    // their lines go before the plug-in libraries whose code they run.
    PluginRegistry plugins;  // start: provider tables, provider_libraries, query_libraries
    std::map<int, std::vector<DeviceRow>> composite_rows;  // start
    std::vector<int> composite_ports;                      // start

    boost::asio::deadline_timer network_timer;  // network_mutex
    std::mutex network_mutex;
    std::map<int, std::weak_ptr<ActivePlainTRQSession>> network_sessions;  // network_mutex

    // The manager's strand over the sample loop: the refresh cycle, routed
    // frames, the controller plug-in's frames. Never changed.
    boost::asio::strand<boost::asio::io_context::executor_type> strand;
    // The controller loop's: the plug-in's report notifications, one at a
    // time and in order, on its own thread, where it may wait for a device.
    boost::asio::strand<boost::asio::io_context::executor_type> controller_frames_;
    std::multimap<int, std::shared_ptr<TRQDIDevice>> di_devices;  // start; by channel; Stop
    std::multimap<int, std::shared_ptr<TRQAIDevice>> ai_devices;  // start; by channel; Stop
    std::map<int, SPDevicePtr> power_devices;                     // start; by port key

    // No device is called while poll_mutex is held (devices call back into
    // the slots).
    std::mutex poll_mutex;
    std::map<unsigned, int> poll_timeout;  // start; seconds by data_id
    std::mutex diai_mutex;                 // one sampler report at a time

    std::multimap<int, SPDevicePtr> sp_devices;                                // start; by port key; Stop
    std::vector<int> sp_ports;                                                 // start; the polled port keys
    std::map<unsigned, std::shared_ptr<TRQSocketDevice>> socket_devices;       // start; Stop
    std::multimap<int, std::shared_ptr<TRQSocketDevice>> socket_port_devices;  // start; by socket port
    std::map<int, std::thread> socket_threads;  // start; joined by the destructor
    std::vector<int> socket_ports;              // start

    std::map<unsigned, int> missed_polls;                    // poll_mutex
    std::map<int, SPDevicePtr> address_tables[kPortTables];  // start; address -> device
    SPDevicePtr hook_devices[kPortTables];                   // poll_mutex
    std::map<unsigned, DeviceRow> device_rows;               // start; the first row of each data_id

    boost::asio::deadline_timer refresh_timer;  // armed at the start, then on the strand
    std::atomic<bool> running{false};       // Stop writes it under poller_mutex_, so a poller's wait sees it
    boost::asio::io_context* work_context;  // never changed
    // The serial lines by port key, made with their first device (start).
    std::map<int, std::shared_ptr<SerialLine>> lines;

    std::mutex dc_mutex;                 // one refresh of dc_only_ids at a time
    std::vector<unsigned> dc_only_ids;   // start; devices with linkage only
    unsigned venv_data_id = 0;           // start
    std::vector<unsigned> env_sub_ids;   // start
    std::map<int, bool> di_seen;         // diai_mutex; channels past their first delivery
    std::string venv_threshold_setting;  // start
    std::atomic<bool> devices_ready{false};
    std::map<std::string, int> model_kinds;  // start; driver model -> dev_type

    Env env_;
    std::atomic<AlarmEngine*> engine_;
    BuiltinMakers builtin_;
    std::once_flag relay_once_;
    std::shared_ptr<PortRelay> relay_;  // made once, by Relay()
    std::mutex reports_mutex_;
    std::weak_ptr<ReportSink> reports_;  // reports_mutex_
    std::mutex poller_mutex_;            // with poller_cv_: wakes the socket pollers on Stop
    std::condition_variable poller_cv_;
    std::map<const TRQVDevice*, std::unique_ptr<std::mutex>> device_locks;  // start
    std::shared_ptr<LineOwner> line_owner_;  // made with the first line; referenced by every line
};
