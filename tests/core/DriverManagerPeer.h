// What tests and benchmarks reach of a device manager: the objects of its
// jobs, whose own interfaces they then use; the set-ups they make in place of
// a start from the database (the device tables filled by hand, kept out of
// the tables' const face); and the tables and builder state only they read.
//
// Threads and locks: the tables the start fills are read without a lock, so
// read them once the start is over (or before the loops run). The set-ups
// are for a manager whose loops do not run yet.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/ChunkRouter.h"
#include "core/DeviceRegistry.h"
#include "core/DeviceTables.h"
#include "core/DiAiDelivery.h"
#include "core/DriverManager.h"
#include "core/IoControlPath.h"
#include "core/NetworkPorts.h"
#include "core/RefreshCycle.h"
#include "core/ReportPath.h"
#include "core/SerialLine.h"
#include "core/SocketPollers.h"

namespace trq::test {

class DriverManagerPeer {
  public:
    using DeviceRow = DeviceTables::DeviceRow;
    using SPDevicePtr = DeviceTables::SPDevicePtr;
    using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

    explicit DriverManagerPeer(DriverManager& manager) : m_(manager) {}

    // ---- the objects ----
    // The device tables, as the manager's objects see them.
    const DeviceTables& Devices() const { return *m_.tables_; }
    // The same tables held as a reader holds them, past the manager if kept.
    std::shared_ptr<const DeviceTables> View() const { return m_.tables_; }
    ReportPath& Reports() const { return *m_.reports_; }
    ChunkRouter& Router() const { return *m_.router_; }
    DiAiDelivery& DiAi() const { return *m_.diai_; }
    RefreshCycle& Cycle() const { return *m_.cycle_; }
    NetworkPorts& Network() const { return *m_.network_; }
    PollCounts& Counts() const { return m_.counts_; }
    const Strand& ManagerStrand() const { return m_.strand_; }
    std::size_t SocketPollers() const { return m_.pollers_->Count(); }

    // ---- set-ups ----
    void SetReady(bool ready) { Tables().SetReady(ready); }
    void SetMissedPolls(unsigned data_id, int missed) { Counts().Set(data_id, missed); }
    // A device row, as the start reads one (the first row of its data_id).
    void EnterRow(const DeviceRow& row) { Tables().EnterRow(row); }
    // A serial device's answer time-out in seconds, as its settings give one.
    void SetPollTimeout(unsigned data_id, int seconds) { Tables().SetPollTimeout(data_id, seconds); }
    // How long an I/O-control caller waits past the device's answer time-out.
    void SetIoWaitMargin(std::chrono::milliseconds margin) { m_.io_->SetWaitMargin(margin); }
    // A serial device joins its port's poll chain (and its line is made).
    void EnterPolledDevice(int port_key, unsigned data_id, const SPDevicePtr& device) {
        Registry().EnterPolledDevice(port_key, data_id, device);
    }
    // The routing entry of an address on a port key.
    void Route(int port_key, int address, const SPDevicePtr& device) {
        Tables().Route(port_key, address, device);
    }
    void AddDiDevice(int channel, const std::shared_ptr<TRQDIDevice>& device) {
        Tables().AddDiDevice(channel, device);
    }
    void AddAiDevice(int channel, const std::shared_ptr<TRQAIDevice>& device) {
        Tables().AddAiDevice(channel, device);
    }
    void AddSocketDevice(const std::shared_ptr<TRQSocketDevice>& device) { Tables().AddSocketDevice(device); }

    // ---- what only tests read of the builder and the tables ----
    // A serial device of the model as the builders make one: a plug-in's, a
    // query library's, else a built-in driver's; null when none.
    SPDevicePtr CreateSpDeviceByModel(const std::string& model) const {
        return Registry().CreateSpDeviceByModel(model);
    }
    const PluginRegistry& Plugins() const { return Registry().plugins_; }
    // The port keys with composite rows, in row order.
    const std::vector<int>& CompositePorts() const { return Registry().composite_ports_; }
    // The environment device and its sub-devices (env_mode).
    unsigned VenvDataId() const { return Devices().venv_data_id_; }
    const std::vector<unsigned>& EnvSubIds() const { return Devices().env_sub_ids_; }
    // The answer time-outs the settings gave, in seconds by data_id.
    const std::map<unsigned, int>& PollTimeouts() const { return Devices().poll_timeout_; }

    // ---- the loops, the timers and the lines ----
    bool Running() const { return Cycle().Running(); }
    // When the refresh cycle's timer fires next.
    trq::MonoClock::time_point RefreshDue() const { return Cycle().Due(); }
    bool NetworkRefreshArmed() const { return Network().RefreshArmed(); }
    // Both timers: no handler of theirs holds the manager's objects afterwards.
    void CancelTimers() {
        Cycle().CancelTimer();
        Network().CancelTimer();
    }
    void StopLines() {
        for (int key : Devices().SpPorts())
            if (SerialLine* line = Devices().LineOf(key)) line->Stop();
    }

    // ---- counts and hooks, under their locks ----
    int MissedPolls(unsigned data_id) const { return Counts().Of(data_id); }
    bool CountsMissedPolls(unsigned data_id) const { return Counts().Counts(data_id); }
    std::size_t CountedDevices() const { return Counts().Size(); }
    SPDevicePtr Hook(int port_key) const { return Router().Hook(port_key); }

  private:
    DeviceTables& Tables() const { return *m_.tables_; }
    DeviceRegistry& Registry() const { return *m_.registry_; }

    DriverManager& m_;
};

}  // namespace trq::test
