// Beside the poll chain: the routing of request frames seen on listened-to
// ports, the delivery of the sampler's DI/AI reports to the channel devices
// and upstream, and the power-meter records.
#include <algorithm>
#include <array>
#include <boost/asio/dispatch.hpp>
#include <sstream>

#include "base/Globals.h"
#include "base/Options.h"
#include "base/PrintLine.h"
#include "core/DriverManager.h"
#include "core/ReportSink.h"
#include "core/TRQ3rdController.h"

namespace {

constexpr int kRouteAll = 255;        // an entry under it takes every frame of its port
constexpr std::size_t kTildeMin = 6;  // a '~' frame carries its address at index 4
constexpr int kSampledAi = 8;         // AI channels the board samples
constexpr int kStatusDi = 12;         // DI bytes in the port-status frame
constexpr int kUnsampledAi = 20000;   // what a channel without a sample receives, plus the channel
constexpr int kPowerRecord = 248;

// The two byte tables of the Modbus RTU CRC: entry i holds the low and the
// high byte of the CRC (polynomial 0xA001) of the single byte i.
struct CrcTables {
    std::array<std::uint8_t, 256> hi{};
    std::array<std::uint8_t, 256> lo{};
};

constexpr CrcTables MakeCrcTables() {
    CrcTables t;
    for (unsigned i = 0; i < 256; ++i) {
        unsigned crc = i;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
        t.hi[i] = static_cast<std::uint8_t>(crc & 0xFF);
        t.lo[i] = static_cast<std::uint8_t>(crc >> 8);
    }
    return t;
}

constexpr CrcTables kCrc = MakeCrcTables();

std::string FloatText(float v) {
    std::ostringstream s;
    s << v;
    return s.str();
}

}  // namespace

std::uint16_t DriverManager::ModbusCrc16(const unsigned char* data, int len) {
    std::uint8_t first = 0xFF, second = 0xFF;  // in their order on the line
    for (int i = 0; data && i < len; ++i) {
        const std::uint8_t index = first ^ data[i];
        first = second ^ kCrc.hi[index];
        second = kCrc.lo[index];
    }
    return static_cast<std::uint16_t>(first << 8 | second);
}

bool DriverManager::CheckModbusCrc(const unsigned char* frame, int len) {
    if (!frame || len < 2) return false;
    const std::uint16_t crc = ModbusCrc16(frame, len - 2);
    return frame[len - 2] == (crc >> 8) && frame[len - 1] == (crc & 0xFF);
}

void DriverManager::SendSPCmd(int port, const unsigned char* data, int len) {
    if (log_driver)
        trq::PrintLine("DriverManager::SendSPCmd " + std::to_string(port) + " len: " + std::to_string(len));
    if (!data || len <= 0) return;
    // The job may run after the caller has reused its buffer.
    auto bytes = std::make_shared<std::vector<unsigned char>>(data, data + len);
    boost::asio::dispatch(strand, [self = shared_from_this(), port, bytes] {
        self->RouteSerialFrame(port, bytes->data(), static_cast<int>(bytes->size()));
    });
}

void DriverManager::RouteSerialFrame(int port, const unsigned char* data, int len) {
    // The address tables are complete only once devices_ready is set.
    if (!devices_ready || !data || len <= 0) return;
    int address = 0;
    if (data[0] == '~') {
        if (static_cast<std::size_t>(len) < kTildeMin) return;
        address = data[4] - '0';
    } else {
        if (!CheckModbusCrc(data, len)) return;
        address = data[0];
    }
    const int table = PortTableIndex(port);
    const auto& entries = address_tables[table];
    auto it = entries.find(kRouteAll);
    if (it == entries.end()) it = entries.find(address);
    const SPDevicePtr dev = it != entries.end() ? it->second : nullptr;
    {
        std::lock_guard<std::mutex> lk(poll_mutex);
        hook_devices[table] = dev;
    }
    if (!dev) return;
    std::vector<unsigned char> frame(data, data + len);
    WithDevice(dev.get(), [&] { dev->process(frame.data(), static_cast<unsigned>(frame.size())); });
}

// A report of the sampler: the controller plug-in may veto it, first as a
// whole and then after any DI device; the status frame goes upstream last.
int DriverManager::ProcessDiAi(const char* di, int di_count, const unsigned short* ai, int ai_count) {
    std::lock_guard<std::mutex> lk(diai_mutex);
    if (!di) di_count = 0;
    TRQ3rdController* controller = g3rdController;
    if (controller && controller->OnDeviceData(0, 0, 0, di, std::max(di_count, 0)) == 0) return 0;
    if (!DeliverDi(controller)) return 0;
    DeliverAi(ai, ai_count);
    // The frame carries 12 DI bytes and 8 samples; missing ones go as 0.
    unsigned short samples[kSampledAi] = {};
    if (ai) std::copy_n(ai, std::clamp(ai_count, 0, kSampledAi), samples);
    auto reports = Reports();
    return reports ? reports->SendPortStatus(di, std::clamp(di_count, 0, kStatusDi), samples) : 1;
}

// Each DI device gets the board's last sampled state of its channel.
bool DriverManager::DeliverDi(TRQ3rdController* controller) {
    for (const auto& [channel, dev] : di_devices) {
        bool first = false;
        if (gFirstTime && !di_seen[channel]) {
            di_seen[channel] = true;
            first = true;
        }
        const char state = ReadDi(channel) == 1 ? '1' : '0';
        const unsigned char b = static_cast<unsigned char>(
            WithDevice(dev.get(), [&d = dev, state, first] { return d->UpdateDiState(state, first); }) & 0xFF);
        if (log_driver) trq::PrintLine("before run check " + std::to_string(dev->DataId()));
        RefreshLinkage(dev->DataId(), LinkageFail::kSilent);
        if (controller && controller->OnDeviceData(dev->DataId(), 0, 0, &b, 1) == 0) return false;
    }
    return true;
}

// Each AI device gets its channel's sample; a channel the report does not
// cover (above 8, beyond the samples given, or below 1) gets the unsampled
// mark instead: 20000 plus the channel, 20000 below channel 1.
void DriverManager::DeliverAi(const unsigned short* ai, int ai_count) {
    for (const auto& [channel, dev] : ai_devices) {
        const bool sampled = ai && channel >= 1 && channel <= kSampledAi && channel <= ai_count;
        std::uint16_t sample = static_cast<std::uint16_t>(kUnsampledAi + std::max(channel, 0));
        if (sampled) sample = ai[channel - 1];
        if (channel >= 1 && channel <= kSampledAi)
            trq::PrintLine("index is " + std::to_string(channel - 1) +
                           " ai value:" + (sampled ? std::to_string(sample) : "none"));
        const float value = WithDevice(dev.get(), [&d = dev, sample] { return d->UpdateAiValue(sample); });
        if (log_driver)
            trq::PrintLine("ai process " + std::to_string(channel) + " " + std::to_string(dev->DataId()) +
                           " " + FloatText(value));
        RefreshLinkage(dev->DataId(), LinkageFail::kSilent);
    }
}

int DriverManager::ProcessPowerData(const unsigned char* data, int len) {
    if (len < 0 || (!data && len > 0)) return 0;
    for (int k = 1; k <= len / kPowerRecord; ++k) {
        auto it = power_devices.find(k);
        if (it == power_devices.end()) continue;
        const SPDevicePtr& dev = it->second;
        const unsigned char* at = data + kPowerRecord * (k - 1);
        std::vector<unsigned char> record(at, at + kPowerRecord);
        WithDevice(dev.get(), [&] { dev->process(record.data(), kPowerRecord); });
        RefreshLinkage(dev->DataId(), LinkageFail::kSilent);
    }
    auto reports = Reports();
    return reports ? reports->SendPowerStatus(data, len) : 1;
}
