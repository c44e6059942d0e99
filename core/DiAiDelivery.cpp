#include "base/LogTopics.h"
#include "core/DiAiDelivery.h"

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "base/PrintLine.h"
#include "core/DeviceServices.h"
#include "core/DeviceTables.h"
#include "core/PortSlots.h"
#include "core/ReportPath.h"
#include "core/ReportSink.h"
#include "core/TRQ3rdController.h"

namespace {

constexpr int kSampledAi = 8;        // AI channels the board samples
constexpr int kStatusDi = 12;        // DI bytes in the port-status frame
constexpr int kUnsampledAi = 20000;  // what a channel without a sample receives, plus the channel
constexpr int kPowerRecord = 248;

std::string FloatText(float v) {
    std::ostringstream s;
    s << v;
    return s.str();
}

}  // namespace

DiAiDelivery::DiAiDelivery(const DeviceServices& services, std::shared_ptr<const DeviceTables> devices,
                           std::shared_ptr<ReportPath> reports, const PortSlots& board)
    : services_(services), devices_(std::move(devices)), reports_(std::move(reports)), board_(board) {}

bool DiAiDelivery::DiSeen(int channel) const {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = di_seen_.find(channel);
    return it != di_seen_.end() && it->second;
}

void DiAiDelivery::ForgetDiSeen() {
    std::lock_guard<std::mutex> lk(mu_);
    di_seen_.clear();
}

// A report of the sampler: the controller plug-in may veto it, first as a
// whole and then after any DI device; the status frame goes upstream last.
int DiAiDelivery::ProcessDiAi(const char* di, int di_count, const unsigned short* ai, int ai_count) {
    std::lock_guard<std::mutex> lk(mu_);
    if (!di) di_count = 0;
    TRQ3rdController* controller = reports_->Controller();
    if (controller && controller->OnDeviceData(0, 0, 0, di, std::max(di_count, 0)) == 0) return 0;
    if (!DeliverDi(controller)) return 0;
    DeliverAi(ai, ai_count);
    // The frame carries 12 DI bytes and 8 samples; missing ones go as 0.
    unsigned short samples[kSampledAi] = {};
    if (ai) std::copy_n(ai, std::clamp(ai_count, 0, kSampledAi), samples);
    auto reports = reports_->Reports();
    return reports ? reports->SendPortStatus(di, std::clamp(di_count, 0, kStatusDi), samples) : 1;
}

// Each DI device gets the board's last sampled state of its channel.
bool DiAiDelivery::DeliverDi(TRQ3rdController* controller) {
    for (const auto& [channel, dev] : devices_->DiDevices()) {
        bool first = false;
        if (services_.Settings().FirstTime() && !di_seen_[channel]) {
            di_seen_[channel] = true;
            first = true;
        }
        const char state = board_.ReadDi(channel) == 1 ? '1' : '0';
        const int r = devices_->CallDevice(*dev, "UpdateDiState", 0,
                                           [&d = dev, state, first] { return d->UpdateDiState(state, first); });
        const unsigned char b = static_cast<unsigned char>(r & 0xFF);
        if (trq::LogOn(trq::LogTopic::kDriver)) trq::PrintLine("before run check " + std::to_string(dev->DataId()));
        reports_->StoreLinkageText(dev->DataId(), ReportPath::LinkageFail::kSilent);
        if (controller && controller->OnDeviceData(dev->DataId(), 0, 0, &b, 1) == 0) return false;
    }
    return true;
}

// Each AI device gets its channel's sample; a channel the report does not
// cover (above 8, beyond the samples given, or below 1) gets the unsampled
// mark instead: 20000 plus the channel, 20000 below channel 1.
void DiAiDelivery::DeliverAi(const unsigned short* ai, int ai_count) {
    for (const auto& [channel, dev] : devices_->AiDevices()) {
        const bool sampled = ai && channel >= 1 && channel <= kSampledAi && channel <= ai_count;
        std::uint16_t sample = static_cast<std::uint16_t>(kUnsampledAi + std::max(channel, 0));
        if (sampled) sample = ai[channel - 1];
        if (channel >= 1 && channel <= kSampledAi)
            trq::PrintLine("index is " + std::to_string(channel - 1) +
                           " ai value:" + (sampled ? std::to_string(sample) : "none"));
        const float value = devices_->CallDevice(*dev, "UpdateAiValue", -1.0f,
                                                 [&d = dev, sample] { return d->UpdateAiValue(sample); });
        if (trq::LogOn(trq::LogTopic::kDriver))
            trq::PrintLine("ai process " + std::to_string(channel) + " " + std::to_string(dev->DataId()) +
                           " " + FloatText(value));
        reports_->StoreLinkageText(dev->DataId(), ReportPath::LinkageFail::kSilent);
    }
}

int DiAiDelivery::ProcessPowerData(const unsigned char* data, int len) {
    if (len < 0 || (!data && len > 0)) return 0;
    for (int k = 1; k <= len / kPowerRecord; ++k) {
        auto it = devices_->PowerDevices().find(k);
        if (it == devices_->PowerDevices().end()) continue;
        const auto& dev = it->second;
        const unsigned char* at = data + kPowerRecord * (k - 1);
        std::vector<unsigned char> record(at, at + kPowerRecord);
        devices_->CallDevice(*dev, "process", 0, [&] { return dev->process(record.data(), kPowerRecord); });
        reports_->StoreLinkageText(dev->DataId(), ReportPath::LinkageFail::kSilent);
    }
    auto reports = reports_->Reports();
    return reports ? reports->SendPowerStatus(data, len) : 1;
}
