// RefreshCycle: the refresh timer of the serial lines. Every
// refresh_interval seconds (5 when 0), on the manager's strand, it keeps the
// front end's liveness key, refreshes the linkage text of the devices with
// linkage only, and gives each serial line that is not listened to its
// turn: the line starts its chain or checks its outstanding exchange for a
// time-out, on its own strand, so no line waits for another's pauses.
//
// Threads: the timer's handler runs on the strand; Start and Stop come from
// the manager's start and stop.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <functional>
#include <memory>
#include <mutex>

#include "base/MonoTimer.h"

class DeviceTables;
class DeviceServices;
class ReportPath;

class RefreshCycle : public std::enable_shared_from_this<RefreshCycle> {
  public:
    using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

    RefreshCycle(DeviceServices& services, std::shared_ptr<const DeviceTables> devices,
                 std::shared_ptr<ReportPath> reports, Strand strand);
    RefreshCycle(const RefreshCycle&) = delete;
    RefreshCycle& operator=(const RefreshCycle&) = delete;

    // The first cycle after refresh_interval.
    void Start();
    // A stopped cycle starts again at once; a running one is left alone.
    void StartRefresh();
    void Stop();
    bool Running() const { return running_; }
    // Called at the end of every pass, on the strand; set before Start. It
    // is how start-up learns that the cycle still turns (the service
    // manager's watchdog), so a stopped or stuck cycle stops calling it.
    void SetPassDone(std::function<void()> done) { pass_done_ = std::move(done); }

    // When the timer fires next, on the monotonic clock; its cancel (tests).
    trq::MonoClock::time_point Due() const {
        std::lock_guard<std::mutex> lk(timer_mu_);
        return timer_.Due();
    }
    void CancelTimer();

  private:
    void Arm(int seconds);
    void RefreshDevice();

    DeviceServices& services_;
    const std::shared_ptr<const DeviceTables> devices_;
    const std::shared_ptr<ReportPath> reports_;
    const Strand strand_;
    mutable std::mutex timer_mu_;
    trq::MonoTimer timer_;  // timer_mu_; armed at the start, then on the strand
    std::atomic<bool> running_{false};
    std::mutex dc_mutex_;  // one refresh of the linkage-only devices at a time
    std::function<void()> pass_done_;  // fixed before Start
};
