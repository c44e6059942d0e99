// What tests and benchmarks read of a device manager's private tables, and
// the few set-ups they make in place of a start from the database.
//
// Threads and locks: the tables the start fills are read here without a lock,
// so read them once the start is over (or before the loops run); the counts,
// hooks and network sessions are read under the manager's own locks. The
// set-ups are for a manager whose loops do not run yet.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "core/DriverManager.h"

namespace trq::test {

class DriverManagerPeer {
  public:
    using DeviceRow = DriverManager::DeviceRow;
    using SPDevicePtr = DriverManager::SPDevicePtr;
    using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

    explicit DriverManagerPeer(DriverManager& manager) : m_(manager) {}

    // ---- set-ups ----
    // The row a start would have kept for row->data_id.
    void EnterRow(const DeviceRow& row) { m_.device_rows[row->data_id] = row; }
    // Whether the tables count as complete (what the start sets last).
    void SetReady(bool ready) { m_.devices_ready = ready; }
    void SetPollTimeout(unsigned data_id, int seconds) { m_.poll_timeout[data_id] = seconds; }
    void SetMissedPolls(unsigned data_id, int missed) {
        std::lock_guard<std::mutex> lk(m_.poll_mutex);
        m_.missed_polls[data_id] = missed;
    }
    // Frames to address on the port key's routing entry name device.
    void Route(int port_key, int address, const SPDevicePtr& device) {
        m_.address_tables[DriverManager::PortTableIndex(port_key)][address] = device;
    }
    void AddDiDevice(int channel, const std::shared_ptr<TRQDIDevice>& device) {
        m_.di_devices.emplace(channel, device);
    }
    void AddSocketDevice(const std::shared_ptr<TRQSocketDevice>& device) {
        m_.socket_devices.emplace(device->DataId(), device);
    }
    // Every channel's next delivery counts as its first again.
    void ForgetDiSeen() {
        std::lock_guard<std::mutex> lk(m_.diai_mutex);
        m_.di_seen.clear();
    }

    // ---- the loops, the timers and the lines ----
    const Strand& ManagerStrand() const { return m_.strand; }
    bool Running() const { return m_.running; }
    // When the refresh cycle's timer fires next.
    boost::posix_time::ptime RefreshDue() const { return m_.refresh_timer.expires_at(); }
    // The network ports' refresh is armed for later.
    bool NetworkRefreshArmed() const {
        std::lock_guard<std::mutex> lk(m_.network_mutex);
        return m_.network_timer.expires_at() > boost::posix_time::microsec_clock::universal_time();
    }
    // Both timers: no handler of theirs holds the manager afterwards.
    void CancelTimers() {
        boost::system::error_code ec;
        m_.refresh_timer.cancel(ec);
        std::lock_guard<std::mutex> lk(m_.network_mutex);
        m_.network_timer.cancel(ec);
    }
    void StopLines() {
        for (auto& entry : m_.lines) entry.second->Stop();
    }
    std::size_t SocketPollers() const { return m_.socket_threads.size(); }

    // ---- counts, hooks and sessions, under their locks ----
    // The device's missed polls; 0 when it has no count.
    int MissedPolls(unsigned data_id) const {
        std::lock_guard<std::mutex> lk(m_.poll_mutex);
        auto it = m_.missed_polls.find(data_id);
        return it == m_.missed_polls.end() ? 0 : it->second;
    }
    // Whether the device's missed polls are counted at all.
    bool CountsMissedPolls(unsigned data_id) const {
        std::lock_guard<std::mutex> lk(m_.poll_mutex);
        return m_.missed_polls.count(data_id) == 1;
    }
    std::size_t CountedDevices() const {
        std::lock_guard<std::mutex> lk(m_.poll_mutex);
        return m_.missed_polls.size();
    }
    // The hook device of the port key's routing entry; null when none.
    SPDevicePtr Hook(int port_key) const {
        std::lock_guard<std::mutex> lk(m_.poll_mutex);
        return m_.hook_devices[DriverManager::PortTableIndex(port_key)];
    }
    bool DiSeen(int channel) const {
        std::lock_guard<std::mutex> lk(m_.diai_mutex);
        auto it = m_.di_seen.find(channel);
        return it != m_.di_seen.end() && it->second;
    }
    // The live session of a network port key; null when none.
    std::shared_ptr<ActivePlainTRQSession> NetworkSession(int port_key) const {
        std::lock_guard<std::mutex> lk(m_.network_mutex);
        auto it = m_.network_sessions.find(port_key);
        return it == m_.network_sessions.end() ? nullptr : it->second.lock();
    }

    // ---- the tables the start fills ----
    const std::map<unsigned, DeviceRow>& Rows() const { return m_.device_rows; }
    const std::multimap<int, std::shared_ptr<TRQDIDevice>>& DiDevices() const { return m_.di_devices; }
    const std::multimap<int, std::shared_ptr<TRQAIDevice>>& AiDevices() const { return m_.ai_devices; }
    const std::multimap<int, SPDevicePtr>& SpDevices() const { return m_.sp_devices; }
    const std::map<int, SPDevicePtr>& PowerDevices() const { return m_.power_devices; }
    const std::map<unsigned, std::shared_ptr<TRQSocketDevice>>& SocketDevices() const {
        return m_.socket_devices;
    }
    const std::multimap<int, std::shared_ptr<TRQSocketDevice>>& SocketPortDevices() const {
        return m_.socket_port_devices;
    }
    // The routing entry of a port key: address -> device.
    const std::map<int, SPDevicePtr>& RoutingTable(int port_key) const {
        return m_.address_tables[DriverManager::PortTableIndex(port_key)];
    }
    const std::vector<int>& SpPorts() const { return m_.sp_ports; }
    const std::vector<int>& SocketPorts() const { return m_.socket_ports; }
    const std::vector<int>& CompositePorts() const { return m_.composite_ports; }
    const std::vector<unsigned>& DcOnlyIds() const { return m_.dc_only_ids; }
    unsigned VenvDataId() const { return m_.venv_data_id; }
    const std::vector<unsigned>& EnvSubIds() const { return m_.env_sub_ids; }
    const std::map<unsigned, int>& PollTimeouts() const { return m_.poll_timeout; }
    const PluginRegistry::LibraryTable& QueryLibraries() const { return m_.plugins.query_libraries; }

  private:
    DriverManager& m_;
};

}  // namespace trq::test
