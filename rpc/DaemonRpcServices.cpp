/*
 * Carries out the RPC handler's requests on the daemon's parts, turning database rows into plain
 * values on the way out and plain values into engine rows on the way in. Each call fetches its
 * part through a link at that moment, so a part that appears after construction is picked up by
 * the next call. The database and engine links are called directly and must be set. The device,
 * controller, board and cache links go through Get, where an unset link and a null answer both
 * mean absent: commands then return -1, texts are empty and calls without a result do nothing.
 */
#include "rpc/DaemonRpcServices.h"

#include "alarm/engine/ThresholdController.h"
#include "core/DriverManager.h"
#include "core/TRQ3rdController.h"
#include "core/cache/CacheHelper.h"
#include "db/DatabaseHelper.h"
#include "hal/FsuBaseHAL.h"

namespace trq::rpc {

namespace {

// A null row from the database layer becomes an empty optional, so no caller has to handle its
// pointer type.
std::optional<ThresholdRow> ToRow(const boost::shared_ptr<device_threshold>& r) {
    if (!r) return std::nullopt;
    return ThresholdRow{r->id, r->dev_type, r->var_name, r->setting};
}

ThresholdRowData ToEngineRow(const ThresholdRow& row) {
    return {row.id, row.dev_type, row.var_name, row.setting};
}

}  // namespace

// Filling a null system link here is what lets System() dereference it without a check.
DaemonRpcServices::DaemonRpcServices(Links links) : links_(std::move(links)) {
    if (!links_.system) links_.system = InertSystemActions();
}

std::optional<DeviceRow> DaemonRpcServices::GetDeviceByDataId(std::uint32_t data_id) {
    const auto r = links_.database().GetDeviceByDataId(data_id);
    if (!r) return std::nullopt;
    return DeviceRow{r->model, r->threshold_setting};
}

std::optional<ThresholdRow> DaemonRpcServices::GetDeviceThreshold(std::int32_t id) {
    return ToRow(links_.database().GetObject<device_threshold>(id));
}

std::optional<ThresholdRow> DaemonRpcServices::GetDeviceTypeThresholdVar(const std::string& dev_type,
                                                                         const std::string& var_name) {
    return ToRow(links_.database().GetDeviceTypeThresholdVar(dev_type, var_name));
}

std::optional<ThresholdRow> DaemonRpcServices::SetDeviceTypeVarThreshold(const std::string& dev_type,
                                                                         const std::string& var_name,
                                                                         const std::string& setting) {
    return ToRow(links_.database().SetDeviceTypeVarThreshold(dev_type, var_name, setting));
}

std::vector<AlertRow> DaemonRpcServices::GetAlertList(int status, int offset) {
    std::vector<AlertRow> rows;
    for (const auto& r : links_.database().GetAlertList(status, offset)) {
        // Null entries are dropped, so the result can be shorter than the list the database gave.
        if (!r) continue;
        AlertRow row;
        row.id = r->id;
        row.signal_name = r->signal_name;
        row.subject = r->subject;
        row.status = r->status;
        // A null column leaves the field at its default: not-a-date-time here, an empty optional
        // for the restore time below.
        if (!r->added_datetime.null()) row.added_datetime = r->added_datetime.get();
        if (!r->restore_datetime.null()) row.restore_datetime = r->restore_datetime.get();
        rows.push_back(std::move(row));
    }
    return rows;
}

void DaemonRpcServices::LoadDeviceThreshold(std::uint32_t data_id, const std::string& model,
                                            const std::string& threshold_setting) {
    links_.engine().LoadDeviceThreshold(data_id, model, threshold_setting, "");
}

void DaemonRpcServices::LoadGlobalDeviceTypeThreshold(const ThresholdRow& row) {
    links_.engine().LoadGlobalDeviceTypeThreshold(ToEngineRow(row));
}

void DaemonRpcServices::RemoveGlobalDeviceTypeThreshold(const ThresholdRow& row) {
    links_.engine().RemoveGlobalDeviceTypeThreshold(ToEngineRow(row));
}

void DaemonRpcServices::LoadDynamicConfig(std::uint32_t data_id) {
    links_.engine().LoadDynamicConfig(data_id);
}

void DaemonRpcServices::NotifyThresholdChanged() {
    // Unlike the database and engine links, this one may be left unset; the notification is then
    // skipped.
    if (links_.notify_threshold_changed) links_.notify_threshold_changed();
}

}  // namespace trq::rpc

namespace trq::rpc {

int DaemonRpcServices::DeviceIoControlWait(std::uint32_t data_id, int code, const std::string& parameter,
                                           int polls) {
    DriverManager* devices = Get(links_.devices);
    return devices ? devices->DeviceIoControlWait(data_id, code, parameter, polls) : -1;
}

int DaemonRpcServices::DeviceIoControl(std::uint32_t data_id, int code, std::int32_t& output) {
    // Cleared before the null check, so the caller reads 0 and not its old value when the device
    // core is absent or the device writes nothing.
    output = 0;
    DriverManager* devices = Get(links_.devices);
    if (!devices) return -1;
    int returned = 0;
    // The output is passed as a raw buffer of sizeof output, 4 bytes. The count in returned is not
    // handed on, so the caller has only the result code to go by.
    return devices->DeviceIoControl(data_id, code, nullptr, 0, &output, sizeof output, returned);
}

void DaemonRpcServices::PublishDriverList() {
    if (DriverManager* devices = Get(links_.devices)) devices->PublishDriverList();
}

bool DaemonRpcServices::HasController() {
    return Get(links_.controller) != nullptr;
}

int DaemonRpcServices::ControllerIoControl(std::int64_t data_id, int code, const std::string& parameter) {
    // The link is asked once and its pointer kept, so the test and the call use the same
    // controller.
    TRQ3rdController* controller = Get(links_.controller);
    return controller ? controller->DeviceIoControl(data_id, code, parameter) : -1;
}

std::string DaemonRpcServices::BoardName() {
    FsuBaseHAL* board = Get(links_.board);
    return board ? board->board_name : std::string();
}

std::string DaemonRpcServices::ChannelSnapshot() {
    FsuBaseHAL* board = Get(links_.board);
    return board ? board->GetChannelSnapshot() : std::string();
}

int DaemonRpcServices::WriteDO(int index, char value) {
    FsuBaseHAL* board = Get(links_.board);
    return board ? board->WriteDO(index, value) : -1;
}

void DaemonRpcServices::SetCacheText(const std::string& key, const std::string& text, unsigned expiry) {
    if (CacheHelper* cache = Get(links_.cache)) cache->SetCacheText(key, text, expiry);
}

SystemActions& DaemonRpcServices::System() {
    return *links_.system;
}

}  // namespace trq::rpc
