#include "core/PortSlots.h"

#include <string>
#include <vector>

#include "base/Options.h"
#include "base/Pause.h"
#include "base/PrintLine.h"
#include "core/DeviceRegistry.h"
#include "core/DeviceServices.h"
#include "core/NetworkPorts.h"
#include "hal/FsuBaseHAL.h"
#include "ports/ActivePlainTRQSession.h"
#include "ports/DevManager.h"

PortSlots::PortSlots(DeviceServices& services, std::shared_ptr<const DeviceRegistry> devices,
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
    if (log_driver && log_text) trq::PrintLine(log_text, data_id, " port:", index);
    op(*ports, index, devices_->CallHere(data_id));
    return 1;
}

namespace {

using Step = SerialLine::PortStep;
using Next = SerialLine::Next;

// op runs now, or as a kept step without a pause of its own.
template <typename Op>
void RunOrKeep(SerialLine::Call* call, Op op) {
    if (!call || call->RunNow()) return op();
    call->Keep(Step{false, {}, [op](const SerialLine::Strand&, Next next) {
                        op();
                        next();
                    }});
}

}  // namespace

int PortSlots::OpenPort(unsigned data_id, int baud, int char_size, int stop_bits) {
    return OnLocalPort(
        data_id, "DriverManager::OpenPort data_id:", [&](DevManager& p, int index, SerialLine::Call* call) {
            if (call && call->RunNow()) {
                p.OpenSP(index, baud, char_size, stop_bits);
                // The tty settles before the call's next operation.
                return call->Owe(p.OpenPauseLeft(index));
            }
            if (!call) return static_cast<void>(p.OpenSP(index, baud, char_size, stop_bits));
            call->Keep(
                Step{false,
                     {},
                     [&p, index, baud, char_size, stop_bits](const SerialLine::Strand& strand, Next next) {
                         p.OpenSP(index, baud, char_size, stop_bits);
                         trq::AfterPause(strand, p.OpenPauseLeft(index), std::move(next));
                     }});
        });
}

int PortSlots::ClosePort(unsigned data_id) {
    return OnLocalPort(
        data_id, "DriverManager::ClosePort data_id:", [](DevManager& p, int index, SerialLine::Call* call) {
            RunOrKeep(call, [&p, index] { p.CloseSP(index); });
        });
}

int PortSlots::SendDelayData(unsigned data_id, int value) {
    return OnLocalPort(data_id, nullptr, [value](DevManager& p, int index, SerialLine::Call* call) {
        if (!call) return p.DelayData(index, value);
        const auto pause = p.DelayLength(index, value);
        if (pause.count() > 0)
            call->Keep(Step{false, pause, [](const SerialLine::Strand&, Next next) { next(); }});
    });
}

int PortSlots::SendParityData(unsigned data_id, const unsigned char* data, unsigned len, EnumParity parity) {
    const auto* row = devices_->FindRow(data_id);
    if (!row) return 0;
    if (!data) len = 0;
    const std::string id = std::to_string(data_id);
    trq::PrintLine("DriverManager::SendParityData 1" + id);
    const int port = (*row)->port;
    SerialLine::Call* call = devices_->CallHere(data_id);
    if (call) call->Wrote();
    if (port <= trq::kMaxLocalPort) {
        DevManager* ports = services_.Ports();
        if (!ports || port < 1) return 1;
        const int index = port - 1;
        if (!call) {
            ports->WriteSP(index, data, static_cast<int>(len), parity);
        } else if (call->CanWriteNow() && !ports->WriteWaits(index, parity)) {
            call->UseWritePause();  // the line waited the pause before this write
            ports->WriteSP(index, data, static_cast<int>(len), parity, /*pause_first=*/false);
        } else {
            call->Keep(Step{true,
                            {},
                            [ports, index, bytes = std::vector<unsigned char>(data, data + len), parity](
                                const SerialLine::Strand& strand, Next next) {
                                ports->WriteSPTimed(index, bytes, parity, strand, [next](int) { next(); });
                            }});
        }
        return 1;
    }
    trq::PrintLine("DriverManager::SendParityData 2" + id);
    RunOrKeep(call, [network = network_, port, id, bytes = std::vector<unsigned char>(data, data + len)] {
        auto session = network->NetworkSession(port);
        if (!session || session->IsClosed()) return trq::PrintLine("DriverManager::SendParityData 5" + id);
        trq::PrintLine("DriverManager::SendParityData 3" + id);
        session->Send(bytes.data(), static_cast<int>(bytes.size()));
        trq::PrintLine("DriverManager::SendParityData 4" + id);
    });
    return 1;
}

int PortSlots::SendDoData(int channel, char value) {
    DevManager* ports = services_.Ports();
    if (!ports || channel < 1) return -1;
    SerialLine::Call* call = devices_->CallHere();
    if (call && !call->RunNow()) {
        // Kept behind a pause of the same call: its result is not known yet.
        call->Keep(Step{false, {}, [ports, channel, value](const SerialLine::Strand&, Next next) {
                            const int rc = ports->SetDO(channel - 1, value);
                            if (rc != 0)
                                trq::PrintLine("DriverManager::SendDoData channel:", channel,
                                               " value:", value, " failed: ", rc);
                            next();
                        }});
        return 1;
    }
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
