// DriverManager: the daemon's device and driver manager, the object behind
// TRQController (what the devices call) and TRQDeviceIoControl (what the
// controller plug-in calls). It owns one object for each of its jobs and
// forwards to them:
// - DeviceTables: the tables every other object reads, the serial lines
//   with their poll chains, each device's lock;
// - DeviceRegistry: the plug-ins and the device builders, which fill the
//   tables once, at the start, and empty them at the stop;
// - RefreshCycle: the refresh timer that gives each line its turn;
// - ChunkRouter: received chunks to their line (or hook device, or
//   upstream), request frames of listened-to ports;
// - ReportPath: a finished reading to the "comm_fail" check, the controller
//   plug-in, the cache and the report sink; the linkage texts;
// - DiAiDelivery: the sampler's reports and the power meters' records;
// - IoControlPath: commands to one device;
// - PortSlots, AlarmSlots: what a device asks of its port and board, and of
//   the alarm engine and the database;
// - AlertStore: where the devices' own alarms are stored (the alarm
//   engine stores its own through the database's sink);
// - NetworkPorts, SocketPollers: the network serial sessions and the socket
//   ports' pollers.
// The serial lines reach those objects through ManagerLineOwner, their
// owner. Each line runs on the loop the Env gives its port key (else a
// strand of the sample loop) and makes its device calls on threads of its
// own.
// A reading goes one way: port -> ChunkRouter -> SerialLine -> device ->
// ReportPath -> sinks.
//
// Binary contract: TRQController is the primary base, so its 31 slots come
// first; the four virtual operations declared below follow as slots 31 to 34
// in this order. Declare no other virtual operation here.
//
// Always made with std::make_shared; destroyed only through that owner.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/DeviceRegistry.h"
#include "core/DeviceServices.h"
#include "core/PollCounts.h"
#include "core/TRQController.h"
#include "core/TRQDeviceIoControl.h"

class ActivePlainTRQSession;
class AlarmEngine;
class AlarmSlots;
class AlertStore;
class ChunkRouter;
class DiAiDelivery;
class IoControlPath;
class ManagerLineOwner;
class NetworkPortSink;
class NetworkPorts;
class PortDataSink;
class PortSlots;
class RefreshCycle;
class ReportPath;
class ReportSink;
class SerialLine;
class SocketPollers;
class TRQ3rdController;
namespace vdevice {
class ControllerSeat;
}

namespace trq::test {
class DriverManagerPeer;
}

class DriverManager final : public TRQController,
                      public TRQDeviceIoControl,
                      public std::enable_shared_from_this<DriverManager> {
  public:
    // What the manager reaches outside itself (see DeviceServices).
    using Env = DeviceServices::Env;
    using BuiltinMakers = DeviceRegistry::BuiltinMakers;

    // sample: the lines and the refresh cycle; work: the devices' jobs;
    // controller: the controller plug-in's report notices.
    DriverManager(boost::asio::io_context& sample, boost::asio::io_context& work,
                  boost::asio::io_context& controller, Env env);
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
    // See IoControlPath.
    int DeviceIoControlInt(unsigned data_id, int code, const std::string& parameter);
    int DeviceIoControlLocked(unsigned data_id, int code, const void* in, int in_len, void* out, int out_len,
                              int& ret, const std::function<void()>& while_locked);
    int NotifyThresholdChanged();

    // ---- start and stop ----
    // The built-in serial drivers and the alarm engine (start-up; tests),
    // before StartOfflineRun.
    void SetBuiltinMakers(BuiltinMakers makers);
    void SetAlarmEngine(AlarmEngine* engine) { services_.SetEngine(engine); }
    // Where reports leave the core (held weakly); none: they are dropped.
    void SetReportSink(std::weak_ptr<ReportSink> sink);
    // The controller plug-in, once it runs; null: none.
    void SetController(TRQ3rdController* controller);
    // Called after every pass of the refresh cycle (see RefreshCycle), on
    // the manager's strand; set before StartOfflineRun.
    void SetRefreshPassDone(std::function<void()> done);
    // Builds every device, then starts the socket pollers, the network
    // ports and the refresh cycle; the composite devices write their first
    // request once the tables are ready.
    void StartOfflineRun();
    bool DevicesReady() const;
    void Stop();
    // The loaded drivers under the cache key "s109" again.
    void PublishDriverList();

    // ---- what the port layer and the sampler deliver ----
    // Every chunk received on a port (port key), on the receiving thread.
    void SendSPData(int port, const unsigned char* data, int len);
    // A request frame seen on a listened-to port.
    void SendSPCmd(int port, const unsigned char* data, int len);
    int ProcessDiAi(const char* di, int di_count, const unsigned short* ai, int ai_count);
    int ProcessPowerData(const unsigned char* data, int len);
    void RegisterNetworkSession(const std::shared_ptr<ActivePlainTRQSession>& session);
    // What the port manager delivers to: received chunks go to SendSPData,
    // DI/AI reports to ProcessDiAi. One relay serves both and the network
    // serial sessions, and holds the manager weakly.
    std::shared_ptr<PortDataSink> PortSink();
    std::shared_ptr<NetworkPortSink> NetworkSink();

  private:
    class PortRelay;
    std::shared_ptr<PortRelay> Relay();
    // The line of a port key, on its loop, over its port.
    std::shared_ptr<SerialLine> MakeLine(int port_key);

    // Tests and benchmarks reach the objects through this peer
    // (tests/core/DriverManagerPeer.h).
    friend class trq::test::DriverManagerPeer;

    boost::asio::io_context& sample_;
    boost::asio::io_context& work_;
    // The manager's strand over the sample loop: the refresh cycle and the
    // routed frames. Never changed.
    const boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    DeviceServices services_;
    PollCounts counts_;
    // Referenced by every line; handed the objects below once they exist.
    std::shared_ptr<ManagerLineOwner> line_owner_;
    // Where the device library's helpers reach the manager in the lines'
    // calls; closed first when the manager goes.
    std::shared_ptr<vdevice::ControllerSeat> seat_;
    // Declaration order is release order (last first): the tables and their
    // builder, whose devices and plug-ins the others use, go last; the
    // builder empties the tables before its plug-ins go.
    std::shared_ptr<DeviceTables> tables_;
    std::unique_ptr<DeviceRegistry> registry_;
    std::shared_ptr<ReportPath> reports_;
    std::shared_ptr<NetworkPorts> network_;
    std::unique_ptr<PortSlots> port_slots_;
    std::unique_ptr<AlertStore> alerts_;
    std::unique_ptr<AlarmSlots> alarm_slots_;
    std::shared_ptr<ChunkRouter> router_;
    std::unique_ptr<DiAiDelivery> diai_;
    std::shared_ptr<RefreshCycle> cycle_;
    std::unique_ptr<IoControlPath> io_;
    std::unique_ptr<SocketPollers> pollers_;
    std::once_flag relay_once_;
    std::shared_ptr<PortRelay> relay_;  // made once, by Relay()
};
