// LineOwner: what a serial line needs of the device manager that owns it.
// The manager outlives every job of its lines (it ends them before it goes);
// what a device call needs beyond that is handed to the call (LineCall::Guard).
//
// Threads: the lines' loops.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/LineCall.h"

class TRQSPDevice;

class LineOwner {
  public:
    virtual ~LineOwner() = default;
    // What the device's calls run under: its lock, the manager's seat.
    virtual LineCall::Guard GuardOf(const TRQSPDevice& device) = 0;
    // The device's linkage values after its round (children: the devices
    // its round reported for too) or after it had nothing to ask; cycle:
    // which failure text prints.
    virtual void RefreshLinkage(unsigned id, const std::vector<unsigned>& children, bool cycle) = 0;
    // The device's answer time-out in seconds.
    virtual int Timeout(unsigned id) = 0;
    // One more missed exchange of the device; the count in a row.
    virtual int Missed(unsigned id) = 0;
    // Communication with the device failed.
    virtual void CommFailed(unsigned id) = 0;
    // The device as the line's failure lines name it: "model:... plugin:...".
    virtual std::string Describe(unsigned id) = 0;
    // One more call thread given up by a line; how many in all.
    virtual int GaveUpThread() = 0;
};
