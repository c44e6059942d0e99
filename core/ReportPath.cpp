/*
 * Fans a device's finished reading out to the alarm check, the controller plug-in, the cache and
 * the report sink. SendSP does this on the caller's thread, except for the plug-in notice, which
 * it posts to a strand so that a slow plug-in does not hold up the report. ReportCommFail feeds
 * the same alarm check with the opposite value, and StoreLinkageText publishes the engine's
 * computed text beside the reading.
 */
#include "base/LogTopics.h"
#include "core/ReportPath.h"

#include <boost/asio/post.hpp>
#include <string>

#include "base/PrintLine.h"
#include "core/AlarmEngine.h"
#include "core/DeviceServices.h"
#include "core/DeviceTables.h"
#include "core/SerialLine.h"
#include "core/PollCounts.h"
#include "core/ReportSink.h"
#include "core/TRQ3rdController.h"
#include "core/cache/CacheHelper.h"

ReportPath::ReportPath(DeviceServices& services, std::shared_ptr<const DeviceTables> devices,
                       PollCounts& counts, boost::asio::io_context& controller_loop)
    : services_(services),
      devices_(std::move(devices)),
      counts_(counts),
      controller_frames_(boost::asio::make_strand(controller_loop)) {}

int ReportPath::SendSP(unsigned data_id, int type, const unsigned char* data, unsigned len) {
    static const unsigned char kNone[1] = {0};
    // A null reading becomes an empty one with a valid pointer, so the copy and the cache write
    // below need no null case.
    if (!data) {
        data = kNone;
        len = 0;
    }
    counts_.Answered(data_id);
    // The device's line hears of it as it hears of everything: in its turn.
    if (SerialLine* line = devices_->LineOfDevice(data_id)) line->Reported(data_id);
    // A device without a row skips only the alarm check; its reading is still cached and reported.
    if (const auto* row = devices_->FindRow(data_id))
        services_.Engine().CheckThreshold(data_id, (*row)->model, "comm_fail", "通信状态", 1.0f, 1);
    if (controller_) {
        // The handler runs after SendSP may have returned, when the caller's buffer can be gone,
        // so it shares ownership of a copy.
        auto bytes = std::make_shared<std::vector<unsigned char>>(data, data + len);
        boost::asio::post(controller_frames_, [self = shared_from_this(), data_id, type, bytes] {
            self->NotifyControllerFrame(data_id, type, bytes);
        });
    }
    const std::string key = std::to_string(data_id);
    trq::PrintLine("DriverManager::SendSP send to cache server " + key + " len:" + std::to_string(len));
    services_.Cache().Publish(key, reinterpret_cast<const char*>(data), len);
    trq::PrintLine("DriverManager save cache pass");
    if (auto reports = Reports()) reports->ReportReading(data_id, data, len);
    return 1;
}

void ReportPath::NotifyControllerFrame(unsigned data_id, int type,
                                       const std::shared_ptr<std::vector<unsigned char>>& bytes) {
    // Read again because the plug-in may have been unset since the post; one local copy serves
    // both test and call.
    if (TRQ3rdController* controller = controller_)
        controller->OnDeviceData(data_id, 2, type, bytes->data(), static_cast<int>(bytes->size()));
}

void ReportPath::ReportCommFail(unsigned data_id) {
    if (const auto* row = devices_->FindRow(data_id))
        services_.Engine().CheckThreshold(data_id, (*row)->model, "comm_fail", "", 0.0f, 1);
}

void ReportPath::StoreLinkageText(unsigned data_id, LinkageFail fail) {
    std::string text;
    try {
        text = services_.Engine().RunDynamicConfig(data_id);
    } catch (const std::exception&) {
        // On an exception, as on an empty text, nothing is published, so this call leaves the
        // cached text as it was.
        return;
    }
    if (text.empty()) return;
    // The line a failed write prints, once, when the writer meets it.
    std::string fail_line;
    if (fail == LinkageFail::kCycle && trq::LogOn(trq::LogTopic::kDriver))
        fail_line = "DriverManager set data_id " + std::to_string(data_id) + " dynamic config memcache fail";
    if (fail == LinkageFail::kReceive)
        fail_line = "SendSPData set data_id " + std::to_string(data_id) + " dynamic config memcache fail";
    // Device 12 is stored under "12_dc"; for kSilent the failure line stays empty.
    services_.Cache().PublishText(std::to_string(data_id) + "_dc", text, std::move(fail_line));
}

void ReportPath::SetReportSink(std::weak_ptr<ReportSink> sink) {
    std::lock_guard<std::mutex> lk(reports_mutex_);
    reports_ = std::move(sink);
}

std::shared_ptr<ReportSink> ReportPath::Reports() const {
    std::lock_guard<std::mutex> lk(reports_mutex_);
    // Null when no sink was set or its owner has released it; otherwise the returned pointer keeps
    // the sink alive during the caller's use.
    return reports_.lock();
}
