#include "base/LogTopics.h"
#include "core/PortSlots.h"

#include <string>
#include <vector>

#include "base/PrintLine.h"
#include "core/DeviceServices.h"
#include "core/DeviceTables.h"
#include "core/NetworkPorts.h"
#include "hal/FsuBaseHAL.h"
#include "ports/ActivePlainTRQSession.h"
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
    op(*ports, index, devices_->CallHere(data_id));
    return 1;
}

int PortSlots::OpenPort(unsigned data_id, int baud, int char_size, int stop_bits) {
    return OnLocalPort(data_id, "DriverManager::OpenPort data_id:", [&](DevManager& p, int index, SerialLine::Call*) {
        p.OpenSP(index, baud, char_size, stop_bits);
    });
}

int PortSlots::ClosePort(unsigned data_id) {
    return OnLocalPort(data_id, "DriverManager::ClosePort data_id:",
                       [](DevManager& p, int index, SerialLine::Call*) { p.CloseSP(index); });
}

int PortSlots::SendDelayData(unsigned data_id, int value) {
    return OnLocalPort(data_id, nullptr, [value](DevManager& p, int index, SerialLine::Call* call) {
        if (!call) return p.DelayData(index, value);
        call->Pause(p.DelayLength(index, value));
    });
}

// Inside a call on a line the write waits for the line (its turn, the pause
// before it) and then for the frame to go out whole, the call's thread
// asleep meanwhile; elsewhere it blocks the caller's thread. A call's writes
// are one frame, however many parts and pauses the device makes of it (a
// door's address, header and data): the call keeps the port's write claim
// from its first write to its end, so a bridge's or the central server's
// bytes go out after it, never between its parts.
int PortSlots::SendParityData(unsigned data_id, const unsigned char* data, unsigned len, EnumParity parity) {
    const auto* row = devices_->FindRow(data_id);
    if (!row) return 0;
    if (!data) len = 0;
    const std::string id = std::to_string(data_id);
    trq::PrintLine("DriverManager::SendParityData 1" + id);
    const int port = (*row)->port;
    SerialLine::Call* call = devices_->CallHere(data_id);
    if (port <= trq::kMaxLocalPort) {
        DevManager* ports = services_.Ports();
        if (!ports || port < 1) return 1;
        const int index = port - 1;
        if (!call) {
            ports->WriteSP(index, data, static_cast<int>(len), parity);
        } else if (call->BeforeWrite(ports->OpenPauseLeft(index))) {
            std::vector<unsigned char> bytes(data, data + len);
            call->Await([&](std::function<void(int)> done) {
                ports->WriteSPTimed(index, std::move(bytes), parity, call->LineStrand(), std::move(done),
                                    nullptr, call);
            });
            // Once the write is queued or out, so no write of the call comes after the claim's return.
            call->AtEnd([ports, index, call] { ports->EndSPHold(index, call); });
        }
        return 1;
    }
    trq::PrintLine("DriverManager::SendParityData 2" + id);
    if (call && !call->BeforeWrite()) return 1;
    auto session = network_->NetworkSession(port);
    if (!session || session->IsClosed()) {
        trq::PrintLine("DriverManager::SendParityData 5" + id);
        return 1;
    }
    trq::PrintLine("DriverManager::SendParityData 3" + id);
    session->Send(data, static_cast<int>(len));
    trq::PrintLine("DriverManager::SendParityData 4" + id);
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
