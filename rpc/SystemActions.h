// The process-level effects of the box actions: ending the process,
// rebooting, and setting the system and real-time clocks. Behind one small
// interface so that tests never exit, reboot or touch the machine's clock.
#pragma once

#include <linux/rtc.h>

#include <ctime>
#include <memory>
#include <string>

namespace trq::rpc {

class SystemActions {
  public:
    virtual ~SystemActions() = default;

    // Flushes standard output and ends the process at once with status 0.
    virtual void Exit() = 0;
    // Runs "/sbin/reboot" directly (no shell) and waits for it; false when it
    // could not be started.
    virtual bool Reboot() = 0;
    // Sets the system clock to seconds and 0 microseconds: 0 or the error
    // number.
    virtual int SetSystemClock(std::time_t seconds) = 0;

    // The real-time clock "/dev/rtc": a descriptor, or -1.
    virtual int OpenRtc() = 0;
    // 0 or the error number.
    virtual int ReadRtc(int fd, rtc_time& now) = 0;
    virtual int SetRtc(int fd, const rtc_time& time) = 0;
    virtual void CloseRtc(int fd) = 0;

    // The "kiv" board's clock device "/dev/8563Rtc": the time text as given;
    // failures are not reported.
    virtual void WriteBoardClock(const std::string& text) = 0;
};

// The real actions on this machine.
std::shared_ptr<SystemActions> MachineSystemActions();

// Actions that do nothing and fail every clock request: for a service set
// that was given none.
std::shared_ptr<SystemActions> InertSystemActions();

}  // namespace trq::rpc
