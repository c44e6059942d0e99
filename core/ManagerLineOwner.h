// ManagerLineOwner: what a device manager's serial lines reach of its
// objects (their SerialLine::Owner): the devices' locks and answer time-outs
// in the registry, the missed-poll counts, the report path's linkage texts
// and "comm_fail" checks, the network serial sessions.
//
// The manager makes it before its registry (every line the registry makes
// refers to it) and so before the objects it reaches; it reaches them only
// through the manager, once lines run. The manager stops its lines before
// it releases any of them.
#pragma once

#include <functional>

#include "core/SerialLine.h"

class DriverManager;

class ManagerLineOwner final : public SerialLine::Owner {
  public:
    explicit ManagerLineOwner(DriverManager& manager) : m_(manager) {}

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
    DriverManager& m_;
};
