#include "base/LogTopics.h"
#include "core/ChunkRouter.h"

#include <array>
#include <boost/asio/dispatch.hpp>
#include <string>

#include "base/PrintLine.h"
#include "core/DeviceServices.h"
#include "core/DeviceTables.h"
#include "core/ReportPath.h"
#include "core/ReportSink.h"
#include "core/SerialLine.h"

namespace {

constexpr int kRouteAll = 255;        // an entry under it takes every frame of its port
constexpr std::size_t kTildeMin = 6;  // a '~' frame carries its address at index 4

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

}  // namespace

ChunkRouter::ChunkRouter(const DeviceServices& services, std::shared_ptr<const DeviceTables> devices,
                         std::shared_ptr<ReportPath> reports, Strand strand)
    : services_(services),
      devices_(std::move(devices)),
      reports_(std::move(reports)),
      strand_(std::move(strand)) {}

void ChunkRouter::SendSPData(int port_key, const unsigned char* data, int len) {
    // Tables are complete only once they are ready.
    if (!devices_->Ready() || !data || len < 0) return;
    if (services_.Settings().Listened(port_key)) {
        std::vector<unsigned char> bytes(data, data + len);
        return ToHookDevice(port_key, bytes);
    }
    // The line knows which of its devices awaits the answer.
    if (SerialLine* line = devices_->LineOf(port_key)) return line->Received(data, len);
    if (auto reports = reports_->Reports()) reports->SendSPData(port_key, data, len);
}

// A listened-to port: the bytes go only to the port's hook device; an 8-byte
// chunk as its two 4-byte halves.
void ChunkRouter::ToHookDevice(int port_key, std::vector<unsigned char>& bytes) {
    SPDevicePtr hook = Hook(port_key);
    if (!hook) return;
    devices_->CallDevice(*hook, "process", 0, [&] {
        if (bytes.size() != 8) return hook->process(bytes.data(), static_cast<unsigned>(bytes.size()));
        hook->process(bytes.data(), 4);
        return hook->process(bytes.data() + 4, 4);
    });
}

ChunkRouter::SPDevicePtr ChunkRouter::Hook(int port_key) const {
    std::lock_guard<std::mutex> lk(hooks_mutex_);
    return hooks_[trq::PortTableIndex(port_key)];
}

std::uint16_t ChunkRouter::ModbusCrc16(const unsigned char* data, int len) {
    std::uint8_t first = 0xFF, second = 0xFF;  // in their order on the line
    for (int i = 0; data && i < len; ++i) {
        const std::uint8_t index = first ^ data[i];
        first = second ^ kCrc.hi[index];
        second = kCrc.lo[index];
    }
    return static_cast<std::uint16_t>(first << 8 | second);
}

bool ChunkRouter::CheckModbusCrc(const unsigned char* frame, int len) {
    if (!frame || len < 2) return false;
    const std::uint16_t crc = ModbusCrc16(frame, len - 2);
    return frame[len - 2] == (crc >> 8) && frame[len - 1] == (crc & 0xFF);
}

void ChunkRouter::SendSPCmd(int port, const unsigned char* data, int len) {
    if (trq::LogOn(trq::LogTopic::kDriver))
        trq::PrintLine("DriverManager::SendSPCmd " + std::to_string(port) + " len: " + std::to_string(len));
    if (!data || len <= 0) return;
    // The job may run after the caller has reused its buffer.
    auto bytes = std::make_shared<std::vector<unsigned char>>(data, data + len);
    boost::asio::dispatch(strand_, [self = shared_from_this(), port, bytes] {
        self->RouteSerialFrame(port, bytes->data(), static_cast<int>(bytes->size()));
    });
}

void ChunkRouter::RouteSerialFrame(int port, const unsigned char* data, int len) {
    // The address tables are complete only once the tables are ready.
    if (!devices_->Ready() || !data || len <= 0) return;
    int address = 0;
    if (data[0] == '~') {
        if (static_cast<std::size_t>(len) < kTildeMin) return;
        address = data[4] - '0';
    } else {
        if (!CheckModbusCrc(data, len)) return;
        address = data[0];
    }
    const auto& entries = devices_->RoutingTable(port);
    auto it = entries.find(kRouteAll);
    if (it == entries.end()) it = entries.find(address);
    const SPDevicePtr dev = it != entries.end() ? it->second : nullptr;
    {
        std::lock_guard<std::mutex> lk(hooks_mutex_);
        hooks_[trq::PortTableIndex(port)] = dev;
    }
    if (!dev) return;
    std::vector<unsigned char> frame(data, data + len);
    devices_->CallDevice(*dev, "process", 0,
                         [&] { return dev->process(frame.data(), static_cast<unsigned>(frame.size())); });
}
