/*
 * Runs the periodic pass over the serial lines as a chain of one-shot timers: Start or
 * StartRefresh sets the running flag and arms the first, and each pass arms the next as its last
 * step. The flag is tested on entry to a pass and again before re-arming, so Stop merely clears it
 * and the chain ends by itself.
 */
#include "base/LogTopics.h"
#include "core/RefreshCycle.h"

#include <string>

#include "base/PrintLine.h"
#include "core/DeviceServices.h"
#include "core/DeviceTables.h"
#include "core/ReportPath.h"
#include "core/SerialLine.h"
#include "core/cache/CacheHelper.h"

RefreshCycle::RefreshCycle(DeviceServices& services, std::shared_ptr<const DeviceTables> devices,
                           std::shared_ptr<ReportPath> reports, Strand strand)
    : services_(services),
      devices_(std::move(devices)),
      reports_(std::move(reports)),
      strand_(strand),
      timer_(strand.get_inner_executor().context()) {}

void RefreshCycle::Start() {
    running_ = true;
    Arm(services_.Settings().RefreshSeconds());
}

void RefreshCycle::StartRefresh() {
    if (running_) return;
    running_ = true;
    Arm(0);
}

void RefreshCycle::Stop() {
    running_ = false;
}

// The manager's end cancels from its own thread while a pass may re-arm.
void RefreshCycle::CancelTimer() {
    std::lock_guard<std::mutex> lk(timer_mu_);
    timer_.Cancel();
}

void RefreshCycle::Arm(int seconds) {
    std::lock_guard<std::mutex> lk(timer_mu_);
    // The captured self keeps the cycle alive while the handler exists, so the object must be
    // owned by a shared_ptr before it is first armed.
    timer_.Arm(strand_, std::chrono::seconds(seconds), [self = shared_from_this()] { self->RefreshDevice(); });
}

void RefreshCycle::RefreshDevice() {
    if (!running_) return;
    if (trq::LogOn(trq::LogTopic::kDriver)) trq::PrintLine("tarbe RefreshDevice called start");
    services_.Cache().PublishText("feed_php_dog", "trqdevice");
    {
        std::lock_guard<std::mutex> lk(dc_mutex_);
        for (unsigned id : devices_->DcOnlyIds())
            reports_->StoreLinkageText(id, ReportPath::LinkageFail::kSilent);
    }
    // Each line takes its turn on its own strand: no line waits for another's pauses.
    for (int port_key : devices_->SpPorts()) {
        if (trq::LogOn(trq::LogTopic::kDriver)) trq::PrintLine("refresh " + std::to_string(port_key) + " test 1");
        if (services_.Settings().Listened(port_key)) continue;
        if (SerialLine* line = devices_->LineOf(port_key)) line->Tick();
    }
    if (pass_done_) pass_done_();
    // The interval is read anew for each pass and counts from the pass's end: with 5 seconds and a
    // pass taking 1, passes begin about 6 seconds apart.
    if (running_) Arm(services_.Settings().RefreshSeconds());
}
