// DeviceTables: the device manager's tables, as everything but their builder
// sees them: the rows, the devices by kind and channel or port, the
// frame-routing entries, the serial lines with their poll chains by port key,
// the answer time-outs, the environment device's sub-devices, and each
// device's own lock. Its public face is const: the lookups, WithDevice and
// the tables. Only the builder (DeviceRegistry) fills and empties them; tests
// and benchmarks fill them through their peer (tests/core/DriverManagerPeer.h).
//
// Threads and locks: the builder fills every table on one thread before
// Ready() turns true; afterwards the tables are only read, so no lock guards
// them, until the builder's Stop and teardown empty the device tables. The
// receive path and the I/O control ask Ready() first, so bytes or commands
// that come during the start never meet half-built tables. A device object
// is called by one call at a time: every call into a device holds that
// device's own lock (made with the device, never changed): WithDevice, or a
// call on a serial line, which holds it across its waits on its own thread.
//
// Ownership: shared by the manager, its builder and its readers; a reader
// may hold it past the builder, which empties the tables holding devices and
// lines before the plug-ins whose code they run go (see DeviceRegistry).
#pragma once

#include <atomic>
#include <boost/shared_ptr.hpp>
#include <map>
#include <string>
#include <memory>
#include <mutex>
#include <vector>

#include "core/DeviceLock.h"
#include "core/PortKeys.h"
#include "db/Records.h"
#include "vdevice/TRQPluginDevices.h"
#include "vdevice/TRQSPDevice.h"
#include "vdevice/TRQVDevice.h"

class DeviceRegistry;
class SerialLine;

namespace trq::test {
class DriverManagerPeer;
}

class DeviceTables {
  public:
    using DeviceRow = boost::shared_ptr<device>;
    using SPDevicePtr = std::shared_ptr<TRQSPDevice>;

    DeviceTables() = default;
    DeviceTables(const DeviceTables&) = delete;
    DeviceTables& operator=(const DeviceTables&) = delete;

    // The tables are complete: the receive path and the I/O control may use
    // them from now on.
    bool Ready() const { return ready_; }

    // ---- lookups ----
    // The first row of a data_id; null when none.
    const DeviceRow* FindRow(unsigned data_id) const;
    // The data_id an alarm is stored under: the environment device for its
    // sub-devices (entered only when env_mode is set).
    unsigned AlarmId(unsigned data_id) const;
    // The answer time-out of a serial device in seconds (10 unless its
    // settings give one).
    int PollTimeout(unsigned data_id) const;
    // The line of a port key or of a serial device's row; null when none.
    SerialLine* LineOf(int port_key) const;
    SerialLine* LineOfDevice(unsigned data_id) const;
    // The plug-in file whose provider made the device; empty for a built-in
    // driver's.
    const std::string& OriginOf(unsigned data_id) const;

    // Runs fn with the device's own lock held (see the class comment).
    template <typename F>
    auto WithDevice(const TRQVDevice* device, F&& fn) const {
        std::unique_lock<DeviceLock> lk;
        if (auto lock = LockOf(device)) lk = std::unique_lock<DeviceLock>(*lock);
        return fn();
    }
    // The device's own lock; null for a device the tables do not hold.
    std::shared_ptr<DeviceLock> LockOf(const TRQVDevice* device) const;
    // The device as failure lines name it: "model:… plugin:…".
    std::string Describe(unsigned data_id) const;
    // A call of device code outside the serial lines (DI, AI, socket and hook
    // devices), with the device's lock held: what the code throws costs only
    // that call, which answers `failed`, with one line naming the device.
    template <typename R, typename F>
    R CallDevice(const TRQVDevice& device, const char* slot, R failed, F&& fn) const {
        try {
            return WithDevice(&device, std::forward<F>(fn));
        } catch (const std::exception& e) {
            ToldThrew(device.DataId(), slot, e.what());
        } catch (...) {
            ToldThrew(device.DataId(), slot, "unknown exception");
        }
        return failed;
    }

    // ---- the tables ----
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
    void ToldThrew(unsigned data_id, const char* slot, const std::string& what) const;

    // The builder fills and empties the tables; tests and benchmarks fill
    // them, and read those only they read, through their peer.
    friend class DeviceRegistry;
    friend class trq::test::DriverManagerPeer;

    // ---- filling (the builder's start; the peer) ----
    void SetReady(bool ready) { ready_ = ready; }
    // The first row of a data_id stays: false for a later one.
    bool AddRow(const DeviceRow& row) { return rows_.emplace(row->data_id, row).second; }
    // A row in place of the one of its data_id (the peer).
    void EnterRow(const DeviceRow& row) { rows_[row->data_id] = row; }
    void SetPollTimeout(unsigned data_id, int seconds) { poll_timeout_[data_id] = seconds; }
    void Route(int port_key, int address, const SPDevicePtr& device) {
        address_tables_[trq::PortTableIndex(port_key)][address] = device;
    }
    void AddDiDevice(int channel, const std::shared_ptr<TRQDIDevice>& device) {
        di_devices_.emplace(channel, device);
    }
    void AddAiDevice(int channel, const std::shared_ptr<TRQAIDevice>& device) {
        ai_devices_.emplace(channel, device);
    }
    void AddPowerDevice(int port_key, const SPDevicePtr& device) { power_devices_.emplace(port_key, device); }
    // By its data_id only (the peer).
    void AddSocketDevice(const std::shared_ptr<TRQSocketDevice>& device) {
        socket_devices_.emplace(device->DataId(), device);
    }
    // By data_id and on its socket port, which joins the polled ports.
    void EnterSocketDevice(unsigned data_id, int socket_port, const std::shared_ptr<TRQSocketDevice>& device);
    // A serial device joins its port's poll chain; the port's line is then
    // made by the caller (AddLine) unless LineOf has one.
    void AddPolledDevice(int port_key, const SPDevicePtr& device);
    SerialLine& AddLine(int port_key, std::shared_ptr<SerialLine> line);
    void AddDcOnlyId(unsigned data_id) { dc_only_ids_.push_back(data_id); }
    void SetEnvironmentDevice(unsigned data_id) { venv_data_id_ = data_id; }
    void AddEnvSub(unsigned data_id) { env_sub_ids_.push_back(data_id); }
    bool IsEnvSub(unsigned data_id) const;
    void AddDeviceLock(const TRQVDevice* device);
    void SetOrigin(unsigned data_id, std::string plugin) { origins_[data_id] = std::move(plugin); }

    // ---- emptying (the builder's Stop and teardown) ----
    // Every line stops, then every line's calls end; false when a call's
    // code still runs (its line gave up waiting for it).
    bool EndLines();
    // The devices by kind and channel or port key, and the socket devices.
    void EmptyDevices();
    // What else holds devices: the lines, the power devices, the socket
    // devices by port and the routing entries.
    void ReleaseDevices();

    std::atomic<bool> ready_{false};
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
    std::map<const TRQVDevice*, std::shared_ptr<DeviceLock>> device_locks_;
    std::map<unsigned, std::string> origins_;
    // The serial lines by port key, made with their first device.
    std::map<int, std::shared_ptr<SerialLine>> lines_;
};
