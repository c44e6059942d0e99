#include "core/PortSlots.h"

#include <string>
#include <vector>

#include "base/LogTopics.h"
#include "base/PrintLine.h"
#include "core/DeviceServices.h"
#include "core/DeviceTables.h"
#include "core/LineCall.h"
#include "hal/FsuBaseHAL.h"
#include "ports/DevManager.h"

PortSlots::PortSlots(DeviceServices& services, std::shared_ptr<const DeviceTables> devices,
                     std::shared_ptr<NetworkPorts> network)
    : services_(services), devices_(std::move(devices)), network_(std::move(network)) {}

namespace {

// The serial index of a local port, or -1 when the row's port names no
// local serial port (a network port, 0 or below).
int LocalIndex(const boost::shared_ptr<device>& row) {
    return row->port >= 1 && row->port <= trq::kMaxLocalPort ? row->port - 1 : -1;
}

// The device's call on this thread, unless there is none or its line gave it up.
LineCall* CallHere() {
    LineCall* call = LineCall::Here();
    return call && !call->GivenUp() ? call : nullptr;
}

}  // namespace

// A port operation on the device's local serial port: 0 without a device
// row, else 1; a network port (or none) is left alone.
template <typename F>
int PortSlots::OnLocalPort(unsigned data_id, const char* log_text, F&& op) {
    const auto* row = devices_->FindRow(data_id);
    if (!row) return 0;
    const int index = LocalIndex(*row);
    DevManager* ports = services_.Ports();
    if (index < 0 || !ports) return 1;
    if (trq::LogOn(trq::LogTopic::kDriver) && log_text) trq::PrintLine(log_text, data_id, " port:", index);
    op(*ports, index);
    return 1;
}

int PortSlots::Refuse(const char* slot, unsigned data_id) {
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> lk(refused_mu_);
        auto said = refused_.find(data_id);
        if (said != refused_.end() && now - said->second < std::chrono::minutes(1)) return -1;
        refused_[data_id] = now;
    }
    trq::PrintLine("DriverManager ", slot, " refused: data_id:", data_id, " is not in a device call");
    return -1;
}

int PortSlots::OpenPort(unsigned data_id, int baud, int char_size, int stop_bits) {
    return OnLocalPort(data_id, "DriverManager::OpenPort data_id:", [&](DevManager& p, int index) {
        p.OpenSP(index, baud, char_size, stop_bits);
    });
}

int PortSlots::ClosePort(unsigned data_id) {
    return OnLocalPort(
        data_id, "DriverManager::ClosePort data_id:", [](DevManager& p, int index) { p.CloseSP(index); });
}

// A pause of the call, on its line; a network port's device has none.
int PortSlots::SendDelayData(unsigned data_id, int value) {
    const auto* row = devices_->FindRow(data_id);
    if (!row) return 0;
    LineCall* call = CallHere();
    if (!call) return Refuse("SendDelayData", data_id);
    const int index = LocalIndex(*row);
    DevManager* ports = services_.Ports();
    if (index < 0 || !ports) return 1;
    if (call->Pause(ports->DelayLength(index, value)) == LineCall::Went::kGivenUp)
        return Refuse("SendDelayData", data_id);
    return 1;
}

// The write waits for the line (its turn, the pause before it) and then for
// the frame to go out whole, the call's thread asleep meanwhile. A call's
// writes are one frame, however many parts and pauses the device makes of it
// (a door's address, header and data): the line keeps the port's write claim
// for the call from its first write to its end, so a bridge's or the central
// server's bytes go out after it, never between its parts.
int PortSlots::SendParityData(unsigned data_id, const unsigned char* data, unsigned len, EnumParity parity) {
    const auto* row = devices_->FindRow(data_id);
    if (!row) return 0;
    LineCall* call = CallHere();
    if (!call) return Refuse("SendParityData", data_id);
    const std::string id = std::to_string(data_id);
    trq::PrintLine("DriverManager::SendParityData 1" + id);
    const int port = (*row)->port;
    if (port <= trq::kMaxLocalPort && (port < 1 || !services_.Ports())) return 1;
    if (port > trq::kMaxLocalPort) trq::PrintLine("DriverManager::SendParityData 2" + id);
    std::vector<unsigned char> bytes(data, data + (data ? len : 0));
    int written = 0;
    if (call->Write(data_id, std::move(bytes), parity, &written) == LineCall::Went::kGivenUp)
        return Refuse("SendParityData", data_id);
    return 1;
}

// A DO uses no serial line: written when the call makes it, with the
// board's own result.
int PortSlots::SendDoData(int channel, char value) {
    DevManager* ports = services_.Ports();
    if (!ports || channel < 1) return -1;
    const int rc = ports->SetDO(channel - 1, value);
    return rc == 0 ? 1 : rc == -1 ? -1 : 0;
}

int PortSlots::ReadDi(int channel) const {
    FsuBaseHAL* board = services_.Board();
    if (!board || channel < 1) return 0;
    return board->GetDI(channel - 1) == '1' ? 1 : 0;
}

float PortSlots::ReadAi(int channel) const {
    FsuBaseHAL* board = services_.Board();
    if (!board || channel < 1) return -1.0f;
    return board->GetAI(channel - 1);
}
