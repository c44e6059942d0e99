// ManagerLineOwner: what a device manager's serial lines reach of its
// objects (their LineOwner): the devices' locks, answer time-outs and
// origins in the device tables, the missed-poll counts, the report path's
// linkage texts and "comm_fail" checks, and the manager's seat for the
// device library's helpers.
//
// The manager makes it before its registry (every line the registry makes
// refers to it) and so before the other objects it reaches: it is handed
// those by Attach, in the manager's constructor, before any line runs, and
// its seat once the manager is owned. The manager owns them all and ends its
// lines' jobs before it releases any of them, so the owner holds them by
// plain pointers; what a device call needs past that it holds itself
// (LineCall::Guard).
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "core/LineOwner.h"

class DeviceTables;
class PollCounts;
class ReportPath;

class ManagerLineOwner final : public LineOwner {
  public:
    // A device's job, to run on the work loop.
    using RunJob = std::function<void(std::function<void()>)>;

    ManagerLineOwner(PollCounts& counts, RunJob run_job) : counts_(counts), run_job_(std::move(run_job)) {}

    // The objects made after the owner; once, before any line runs.
    void Attach(const DeviceTables& devices, ReportPath& reports) {
        devices_ = &devices;
        reports_ = &reports;
    }
    // The seat the calls sit on; before any line runs (none: the device
    // library's helpers hold the controller for each use).
    void SetSeat(std::shared_ptr<vdevice::ControllerSeat> seat) { seat_ = std::move(seat); }

    LineCall::Guard GuardOf(const TRQSPDevice& device) override;
    void RefreshLinkage(unsigned id, const std::vector<unsigned>& children, bool cycle) override;
    int Timeout(unsigned id) override;
    int Missed(unsigned id) override;
    void CommFailed(unsigned id) override;
    std::string Describe(unsigned id) override;
    int GaveUpThread() override { return ++given_up_; }

  private:
    PollCounts& counts_;
    const RunJob run_job_;
    const DeviceTables* devices_ = nullptr;
    ReportPath* reports_ = nullptr;
    std::shared_ptr<vdevice::ControllerSeat> seat_;
    std::atomic<int> given_up_{0};
};
