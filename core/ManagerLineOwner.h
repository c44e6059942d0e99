// ManagerLineOwner: what a device manager's serial lines reach of its
// objects (their SerialLine::Owner): the devices' locks and answer
// time-outs in the device tables, the missed-poll counts, the report path's
// linkage texts and "comm_fail" checks, the network serial sessions.
//
// The manager makes it before its registry (every line the registry makes
// refers to it) and so before the other objects it reaches: it is handed
// those by Attach, in the manager's constructor, before any line runs. The
// manager owns them all and stops its lines before it releases any of them,
// so the owner holds them by plain pointers.
#pragma once

#include <functional>

#include "core/SerialLine.h"

class DeviceTables;
class NetworkPorts;
class PollCounts;
class ReportPath;

class ManagerLineOwner final : public SerialLine::Owner {
  public:
    // A device's job, to run on the work loop.
    using RunJob = std::function<void(std::function<void()>)>;

    // enter_call_thread: what a line's own thread sets up before its device
    // calls (the manager the calls may use without holding it).
    ManagerLineOwner(PollCounts& counts, RunJob run_job, std::function<void()> enter_call_thread)
        : counts_(counts), run_job_(std::move(run_job)), enter_call_thread_(std::move(enter_call_thread)) {}

    // The objects made after the owner; once, before any line runs.
    void Attach(const DeviceTables& devices, ReportPath& reports, NetworkPorts& network) {
        devices_ = &devices;
        reports_ = &reports;
        network_ = &network;
    }

    int CallDevice(TRQSPDevice& device, const std::function<int()>& call) override;
    void RefreshLinkage(TRQSPDevice& device, bool with_children, bool cycle) override;
    void Flush(unsigned id) override;
    int Timeout(unsigned id) override;
    int Missed(unsigned id) override;
    void CommFailed(unsigned id) override;
    // The manager outlives the calls on the thread (it joins its lines'
    // threads first): the device helpers there hold no reference to it.
    void EnterCallThread() override;

  private:
    PollCounts& counts_;
    const RunJob run_job_;
    const std::function<void()> enter_call_thread_;
    const DeviceTables* devices_ = nullptr;
    ReportPath* reports_ = nullptr;
    NetworkPorts* network_ = nullptr;
};
