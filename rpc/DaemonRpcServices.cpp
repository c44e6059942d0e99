#include "rpc/DaemonRpcServices.h"

#include "alarm/engine/ThresholdController.h"
#include "db/DatabaseHelper.h"

namespace trq::rpc {

namespace {

std::optional<ThresholdRow> ToRow(const boost::shared_ptr<device_threshold>& r) {
    if (!r) return std::nullopt;
    return ThresholdRow{r->id, r->dev_type, r->var_name, r->setting};
}

ThresholdRowData ToEngineRow(const ThresholdRow& row) {
    return {row.id, row.dev_type, row.var_name, row.setting};
}

}  // namespace

DaemonRpcServices::DaemonRpcServices(Links links) : links_(std::move(links)) {}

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
        if (!r) continue;
        AlertRow row;
        row.id = r->id;
        row.signal_name = r->signal_name;
        row.subject = r->subject;
        row.status = r->status;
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
    if (links_.notify_threshold_changed) links_.notify_threshold_changed();
}

}  // namespace trq::rpc
