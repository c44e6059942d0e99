// DriverManager's pass-through slots: each checks its input and hands the
// call to the component that owns the state (alarm engine, database, value
// cache, port manager, board).
#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/Options.h"
#include "base/Pause.h"
#include "base/PrintLine.h"
#include "core/AlarmEngine.h"
#include "core/DriverManager.h"
#include "core/cache/CacheHelper.h"
#include "db/DatabaseHelper.h"
#include "hal/FsuBaseHAL.h"
#include "ports/ActivePlainTRQSession.h"
#include "ports/DevManager.h"

const DriverManager::DeviceRow* DriverManager::FindRow(unsigned data_id) const {
    auto it = device_rows.find(data_id);
    return it == device_rows.end() ? nullptr : &it->second;
}

bool DriverManager::IsEnvSub(unsigned data_id) const {
    return std::find(env_sub_ids.begin(), env_sub_ids.end(), data_id) != env_sub_ids.end();
}

// The data_id an alarm is stored under: the environment device for its
// sub-devices when env_mode is set.
unsigned DriverManager::AlarmId(unsigned data_id) const {
    return env_mode != 0 && IsEnvSub(data_id) ? venv_data_id : data_id;
}

int DriverManager::DoCheckThreshold(unsigned data_id, const std::string& key, float value, int signal_index) {
    const DeviceRow* row = FindRow(data_id);
    if (!row) return 0;
    return Engine().CheckThreshold(data_id, (*row)->model, key, "", value, signal_index);
}

namespace {

// A boolean signal's value as the int its check compares with 0, truncated
// toward zero. NaN carries no reading: false, and the rule is not checked,
// so an alarm neither starts nor ends on it. Beyond int's range (infinities
// too) it saturates, which keeps the sign and the "set" reading truncation
// would have given in a wider int.
bool BoolSignalValue(float value, int& out) {
    if (std::isnan(value)) return false;
    if (value >= 2147483648.0f) {
        out = std::numeric_limits<int>::max();
    } else if (value < -2147483648.0f) {
        out = std::numeric_limits<int>::min();
    } else {
        out = static_cast<int>(value);
    }
    return true;
}

}  // namespace

int DriverManager::DoBatchCheckThreshold(unsigned data_id, const std::vector<rule_value>& rules) {
    if (log_driver)
        trq::PrintLine("DriverManager::DoBatchCheckThreshold data_id:", data_id, " size:", rules.size());
    const DeviceRow* row = FindRow(data_id);
    if (!row) return 0;
    if (log_driver) trq::PrintLine("DriverManager::DoBatchCheckThreshold in data_id:", data_id);
    if (rules.empty()) return 0;
    unsigned char any = 0;
    for (const rule_value& r : rules) {
        if (log_driver)
            trq::PrintLine("in DriverManager::DoBatchCheckThreshold data_id:", data_id, " ",
                           (r.isCheckBool ? 1 : 0), " ", r.signal_id, " value:", r.value);
        int result = 0;
        int bool_value = 0;
        if (!r.isCheckBool)
            result = Engine().CheckThreshold(data_id, (*row)->model, r.key, r.label, r.value, r.signal_index);
        else if (BoolSignalValue(r.value, bool_value))
            result =
                Engine().CheckThresholdBool(data_id, "", r.level, r.key, r.signal_id, r.signal_name, r.label,
                                            bool_value, static_cast<unsigned short>(r.signal_index));
        any |= static_cast<unsigned char>(result);
    }
    if (log_driver) trq::PrintLine("DriverManager::DoBatchCheckThreshold out data_id:", data_id);
    return any != 0 ? 1 : 0;
}

int DriverManager::AddAlert(unsigned data_id, int level, const std::string& signal_name,
                            const std::string& signal_id, const std::string& subject, int signal_index) {
    return Db().AddAlert(AlarmId(data_id), level, signal_name, signal_id, subject,
                         static_cast<unsigned short>(signal_index));
}

int DriverManager::RestoreAlert(unsigned data_id, int level, const std::string& signal_id, int signal_index) {
    return Db().RestoreAlert(AlarmId(data_id), level, signal_id, static_cast<unsigned short>(signal_index));
}

int DriverManager::HasAlert(unsigned data_id, int level, const std::string& signal_id, int signal_index) {
    return Db().HasAlert(AlarmId(data_id), level, signal_id, static_cast<unsigned short>(signal_index)) ? 1
                                                                                                        : 0;
}

int DriverManager::AddEventAlert(unsigned data_id, const std::string& signal_name,
                                 const std::string& subject) {
    return Db().AddEventAlert(data_id, signal_name, subject);
}

int DriverManager::SaveDeviceHistory(unsigned data_id, const std::string&, const unsigned char* data,
                                     unsigned len) {
    if (!save_history) return 0;
    device_history record;
    record.data_id = data_id;
    // The field holds at most its own size; the rest of a longer record is cut.
    if (data) std::memcpy(record.original_data.data(), data, std::min<std::size_t>(len, kHistoryDataSize));
    record.added_datetime = boost::posix_time::second_clock::local_time();
    return Db().SaveHistoryObject(record) != 0 ? 1 : 0;
}

void DriverManager::SetDeviceThreshold(unsigned data_id, const std::string& key, const std::string& type,
                                       int level, const std::string& signal_id, const std::string& msg,
                                       float value) {
    Engine().SetDeviceThreshold(data_id, key, type, level, signal_id, msg, value);
}

void DriverManager::SetAlarmIdBDelay(unsigned data_id, const std::string& signal_id, float seconds) {
    Engine().SetAlarmIdBDelay(data_id, signal_id, seconds);
}

void DriverManager::SetAlarmIdEDelay(unsigned data_id, const std::string& signal_id, float seconds) {
    Engine().SetAlarmIdEDelay(data_id, signal_id, seconds);
}

float DriverManager::Get_SP_Value(unsigned data_id, const std::string& key) {
    return Engine().GetValue(data_id, key);
}

namespace {

// The serial index of a local port, or -1 when the row's port names no
// local serial port (a network port, 0 or below).
int LocalIndex(const boost::shared_ptr<device>& row) {
    return row->port >= 1 && row->port <= DriverManager::kMaxLocalPort ? row->port - 1 : -1;
}

}  // namespace

// A port operation on the device's local serial port: 0 without a device
// row, else 1; a network port (or none) is left alone.
template <typename F>
int DriverManager::OnLocalPort(unsigned data_id, const char* log_text, F&& op) {
    const DeviceRow* row = FindRow(data_id);
    if (!row) return 0;
    const int index = LocalIndex(*row);
    DevManager* ports = Ports();
    if (index < 0 || !ports) return 1;
    if (log_driver && log_text) trq::PrintLine(log_text, data_id, " port:", index);
    op(*ports, index);
    return 1;
}

// The port operations a device asks for during a call on its line run at
// once while the call may; from the first that must wait they are kept as
// steps the line plays after the call, its pauses as timers
// (SerialLine::Call), so no line's thread sleeps through them. Outside any
// call on a line they run on the caller's thread, pauses included.
namespace {

using Step = SerialLine::PortStep;
using Next = SerialLine::Next;

// op runs now, or as a kept step without a pause of its own.
template <typename Op>
void RunOrKeep(Op op) {
    SerialLine::Call* call = SerialLine::Call::Current();
    if (!call || call->RunNow()) return op();
    call->Keep(Step{false, {}, [op](const SerialLine::Strand&, Next next) {
                        op();
                        next();
                    }});
}

}  // namespace

int DriverManager::OpenPort(unsigned data_id, int baud, int char_size, int stop_bits) {
    return OnLocalPort(data_id, "DriverManager::OpenPort data_id:", [&](DevManager& p, int index) {
        SerialLine::Call* call = SerialLine::Call::Current();
        if (call && call->RunNow()) {
            p.OpenSP(index, baud, char_size, stop_bits);
            // The tty settles before the call's next operation.
            return call->Owe(p.OpenPauseLeft(index));
        }
        if (!call) return static_cast<void>(p.OpenSP(index, baud, char_size, stop_bits));
        call->Keep(Step{
            false, {}, [&p, index, baud, char_size, stop_bits](const SerialLine::Strand& strand, Next next) {
                p.OpenSP(index, baud, char_size, stop_bits);
                trq::AfterPause(strand, p.OpenPauseLeft(index), std::move(next));
            }});
    });
}

int DriverManager::ClosePort(unsigned data_id) {
    return OnLocalPort(data_id, "DriverManager::ClosePort data_id:", [](DevManager& p, int index) {
        RunOrKeep([&p, index] { p.CloseSP(index); });
    });
}

int DriverManager::SendDelayData(unsigned data_id, int value) {
    return OnLocalPort(data_id, nullptr, [value](DevManager& p, int index) {
        SerialLine::Call* call = SerialLine::Call::Current();
        if (!call) return p.DelayData(index, value);
        const auto pause = p.DelayLength(index, value);
        if (pause.count() > 0)
            call->Keep(Step{false, pause, [](const SerialLine::Strand&, Next next) { next(); }});
    });
}

int DriverManager::SendParityData(unsigned data_id, const unsigned char* data, unsigned len,
                                  EnumParity parity) {
    const DeviceRow* row = FindRow(data_id);
    if (!row) return 0;
    if (!data) len = 0;
    const std::string id = std::to_string(data_id);
    trq::PrintLine("DriverManager::SendParityData 1" + id);
    const int port = (*row)->port;
    SerialLine::Call* call = SerialLine::Call::Current();
    if (call) call->Wrote();
    if (port <= kMaxLocalPort) {
        DevManager* ports = Ports();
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
    RunOrKeep([this, port, id, bytes = std::vector<unsigned char>(data, data + len)] {
        auto session = NetworkSession(port);
        if (!session || session->IsClosed()) return trq::PrintLine("DriverManager::SendParityData 5" + id);
        trq::PrintLine("DriverManager::SendParityData 3" + id);
        session->Send(bytes.data(), static_cast<int>(bytes.size()));
        trq::PrintLine("DriverManager::SendParityData 4" + id);
    });
    return 1;
}

int DriverManager::SendDoData(int channel, char value) {
    DevManager* ports = Ports();
    if (!ports || channel < 1) return -1;
    SerialLine::Call* call = SerialLine::Call::Current();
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

int DriverManager::ReadDi(int channel) {
    FsuBaseHAL* board = Board();
    if (!board || channel < 1) return 0;
    return board->GetDI(channel - 1) == '1' ? 1 : 0;
}

float DriverManager::ReadAi(int channel) {
    FsuBaseHAL* board = Board();
    if (!board || channel < 1) return -1.0f;
    return board->GetAI(channel - 1);
}

int DriverManager::SaveCache(const std::string& key, const char* data, unsigned len, unsigned expiry) {
    return Cache().SetCacheValue(key, data, len, expiry) ? 1 : 0;
}

int DriverManager::SaveCache(const std::string& key, const std::string& value, unsigned expiry) {
    return Cache().SetCacheText(key, value, expiry) ? 1 : 0;
}

int DriverManager::GetCacheValue(const std::string& key, std::string& out) {
    return Cache().GetCacheValue(key, out) ? 1 : 0;
}
