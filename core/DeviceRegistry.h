// DeviceRegistry: the device manager's devices. It loads the driver plug-ins,
// builds one device object per device row (the builders, all run by Build),
// and keeps the tables everything else reads: the rows, the devices by kind
// and channel or port, the frame-routing entries, the serial lines with their
// poll chains, and each device's own lock.
//
// Its face is what the manager's objects use: the start (Build, MarkReady,
// the composite devices' first requests, Stop), the lookups, WithDevice and
// the read-only tables. The builders' steps are private; so are the set-ups
// that fill the tables in place of a start from the database, which tests and
// benchmarks reach through their peer (tests/core/DriverManagerPeer.h), as
// they do the tables only they read.
//
// Threads and locks: Build fills every table on one thread before MarkReady;
// afterwards the tables are only read, so no lock guards them. The receive
// path and the I/O control ask Ready() first, so bytes or commands that come
// during the start never meet half-built tables. A device object is called
// by one call at a time: every call into a device goes through WithDevice,
// which holds that device's own lock (made with the device, never changed).
// A call on a serial line holds it across its waits, on the line's thread.
//
// Release order: the devices and their lines go before the plug-in libraries
// whose code they run (the destructor clears them first).
#pragma once

#include <atomic>
#include <condition_variable>
#include <boost/asio/io_context.hpp>
#include <boost/shared_ptr.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/PluginRegistry.h"
#include "core/PortKeys.h"
#include "core/SerialLine.h"
#include "db/Records.h"
#include "vdevice/Provider.h"

class DeviceServices;
class PollCounts;
class TRQController;

namespace Json {
class Value;
}

namespace trq::test {
class DriverManagerPeer;
}

// A device's own lock: held by one call at a time. Unlike a std::mutex it
// may be released on another thread than took it.
class DeviceLock {
  public:
    void lock() {
        std::unique_lock<std::mutex> lk(mu_);
        free_.wait(lk, [this] { return !held_; });
        held_ = true;
    }
    void unlock() {
        {
            std::lock_guard<std::mutex> lk(mu_);
            held_ = false;
        }
        free_.notify_one();
    }

  private:
    std::mutex mu_;
    std::condition_variable free_;
    bool held_ = false;  // mu_
};

class DeviceRegistry {
  public:
    using DeviceRow = boost::shared_ptr<device>;
    using SPDevicePtr = std::shared_ptr<TRQSPDevice>;

    // The serial drivers built into the daemon, chosen after the plug-ins;
    // start-up passes them in, the core knows none itself.
    struct BuiltinMakers {
        std::function<SPDevicePtr(const std::string&, std::unique_ptr<SharedLibrary>*)> query_library;
        std::function<SPDevicePtr(const std::string&)> outside_driver;
        std::function<SPDevicePtr()> door_controller;
    };

    // New lines run on sample with lines as their owner; counts gets every
    // serial device built.
    DeviceRegistry(DeviceServices& services, PollCounts& counts, SerialLine::Owner& lines,
                   boost::asio::io_context& sample);
    ~DeviceRegistry();
    DeviceRegistry(const DeviceRegistry&) = delete;
    DeviceRegistry& operator=(const DeviceRegistry&) = delete;

    // ---- the start ----
    void SetBuiltinMakers(BuiltinMakers makers) { builtin_ = std::move(makers); }
    // Loads the plug-ins and builds every device row, the devices' controller
    // being controller. Returns the composite devices built, by port key,
    // for StartCompositeDevice once the tables are ready.
    std::vector<std::pair<int, SPDevicePtr>> Build(std::weak_ptr<TRQController> controller);
    // The tables are complete: the receive path and the I/O control may use
    // them from now on.
    void MarkReady() { ready_ = true; }
    bool Ready() const { return ready_; }
    // The composite device's first request goes out on its line.
    void StartCompositeDevice(int port_key, const SPDevicePtr& device);
    // The loaded drivers under the cache key "s109".
    void PublishDriverList();
    // Every line's jobs end and the device tables are emptied.
    void Stop();

    // ---- lookups ----
    // The first row of a data_id; null when none.
    const DeviceRow* FindRow(unsigned data_id) const;
    // The data_id an alarm is stored under: the environment device for its
    // sub-devices when env_mode is set.
    unsigned AlarmId(unsigned data_id) const;
    // The answer time-out of a serial device in seconds (10 unless its
    // settings give one).
    int PollTimeout(unsigned data_id) const;
    // The line of a port key or of a serial device's row; null when none.
    SerialLine* LineOf(int port_key) const;
    SerialLine* LineOfDevice(unsigned data_id) const;
    // The device call a line is making on this thread (the device's own
    // line asked first); null outside a device call on a line.
    SerialLine::Call* CallHere(unsigned data_id) const;

    // Runs fn with the device's own lock held (see the class comment).
    template <typename F>
    auto WithDevice(const TRQVDevice* device, F&& fn) const {
        std::unique_lock<DeviceLock> lk = LockDevice(device);
        return fn();
    }

    // ---- the tables (filled by the start, then only read) ----
    const std::map<unsigned, DeviceRow>& Rows() const { return rows_; }
    const std::multimap<int, std::shared_ptr<TRQDIDevice>>& DiDevices() const { return di_devices_; }
    const std::multimap<int, std::shared_ptr<TRQAIDevice>>& AiDevices() const { return ai_devices_; }
    const std::multimap<int, SPDevicePtr>& SpDevices() const { return sp_devices_; }
    const std::map<int, SPDevicePtr>& PowerDevices() const { return power_devices_; }
    const std::map<unsigned, std::shared_ptr<TRQSocketDevice>>& SocketDevices() const {
        return socket_devices_;
    }
    const std::multimap<int, std::shared_ptr<TRQSocketDevice>>& SocketPortDevices() const {
        return socket_port_devices_;
    }
    // The routing entry of a port key: address -> device.
    const std::map<int, SPDevicePtr>& RoutingTable(int port_key) const {
        return address_tables_[trq::PortTableIndex(port_key)];
    }
    const std::vector<int>& SpPorts() const { return sp_ports_; }
    const std::vector<int>& SocketPorts() const { return socket_ports_; }
    const std::vector<unsigned>& DcOnlyIds() const { return dc_only_ids_; }

  private:
    enum class BuilderKind { kDi, kAi, kSerial, kSocket };

    // Tests and benchmarks reach the set-ups below and the tables only they
    // read through this peer.
    friend class trq::test::DriverManagerPeer;

    // ---- set-ups in place of a start from the database (the peer) ----
    void SetReady(bool ready) { ready_ = ready; }
    void EnterRow(const DeviceRow& row) { rows_[row->data_id] = row; }
    void SetPollTimeout(unsigned data_id, int seconds) { poll_timeout_[data_id] = seconds; }
    void Route(int port_key, int address, const SPDevicePtr& device) {
        address_tables_[trq::PortTableIndex(port_key)][address] = device;
    }
    void AddDiDevice(int channel, const std::shared_ptr<TRQDIDevice>& device) {
        di_devices_.emplace(channel, device);
    }
    void AddSocketDevice(const std::shared_ptr<TRQSocketDevice>& device) {
        socket_devices_.emplace(device->DataId(), device);
    }
    // A serial device joins its port's poll chain (the builders; the peer).
    void EnterPolledDevice(int port_key, unsigned data_id, const SPDevicePtr& device);

    // ---- device builders (Build's) ----
    TRQDIDevice* CreateDiDeviceByModel(const std::string& model);
    TRQAIDevice* CreateAiDeviceByModel(const std::string& model);
    TRQSocketDevice* CreateSocketDeviceByModel(const std::string& model);
    SPDevicePtr CreateSpDeviceByModel(const std::string& model);
    void CreateDiDevice(const DeviceRow& row);
    void CreateAiDevice(const DeviceRow& row);
    void CreateSocketDevice(const DeviceRow& row);
    void CreateSpDevice(const DeviceRow& row, const std::string& model_override,
                        const std::string& py_driver);

    // Build's steps.
    std::vector<std::string> LoadDriverKinds();
    void ReadEnvironmentDevice(const std::vector<DeviceRow>& rows);
    void BuildRow(const DeviceRow& row, const std::vector<std::string>& env_models);
    void BuildSerialRow(const DeviceRow& row);

    // Builder steps.
    bool IsEnvSub(unsigned data_id) const;
    bool ChooseThreshold(const DeviceRow& row, Json::Value& doc, BuilderKind b);
    bool InitDevice(const std::shared_ptr<TRQVDevice>& device, unsigned data_id, const Json::Value& doc);
    SPDevicePtr BuildCompositeSpDevice(int port_key);
    void AddDeviceLock(const TRQVDevice* device);
    std::unique_lock<DeviceLock> LockDevice(const TRQVDevice* device) const;
    void EnterSerialDevice(const DeviceRow& row, const SPDevicePtr& device, const Json::Value& doc);
    template <typename Device>
    void CreateChannelDevice(const DeviceRow& row, Device* raw, const char* log_name, const char* index_name,
                             BuilderKind kind, std::multimap<int, std::shared_ptr<Device>>& table);

    DeviceServices& services_;
    PollCounts& counts_;
    SerialLine::Owner& line_owner_;
    boost::asio::io_context& sample_;
    BuiltinMakers builtin_;
    std::weak_ptr<TRQController> controller_;  // the devices' controller, from Build
    std::atomic<bool> ready_{false};

    // Declaration order is release order (last first): the devices and
    // their lines go before the plug-in libraries whose code they run.
    PluginRegistry plugins_;
    std::map<std::string, int> model_kinds_;  // driver model -> dev_type
    std::map<int, std::vector<DeviceRow>> composite_rows_;
    std::vector<int> composite_ports_;
    std::map<unsigned, DeviceRow> rows_;                           // the first row of each data_id
    std::multimap<int, std::shared_ptr<TRQDIDevice>> di_devices_;  // by channel
    std::multimap<int, std::shared_ptr<TRQAIDevice>> ai_devices_;  // by channel
    std::map<int, SPDevicePtr> power_devices_;                     // by port key
    std::multimap<int, SPDevicePtr> sp_devices_;                   // by port key
    std::vector<int> sp_ports_;                                    // the polled port keys
    std::map<unsigned, std::shared_ptr<TRQSocketDevice>> socket_devices_;
    std::multimap<int, std::shared_ptr<TRQSocketDevice>> socket_port_devices_;  // by socket port
    std::vector<int> socket_ports_;
    std::map<int, SPDevicePtr> address_tables_[trq::kPortTables];  // address -> device
    std::map<unsigned, int> poll_timeout_;                         // seconds by data_id
    std::vector<unsigned> dc_only_ids_;                            // devices with linkage only
    unsigned venv_data_id_ = 0;
    std::vector<unsigned> env_sub_ids_;
    std::string venv_threshold_setting_;
    std::map<const TRQVDevice*, std::unique_ptr<DeviceLock>> device_locks_;
    // The serial lines by port key, made with their first device.
    std::map<int, std::shared_ptr<SerialLine>> lines_;
};
