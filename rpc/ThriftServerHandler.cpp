#include "rpc/ThriftServerHandler.h"

#include <json/json.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <locale>
#include <memory>
#include <sstream>

#include "rpc/ApiCallServerProcessor.h"

using trq::rpc::PrintLine;

namespace {

// The "not supported" result of device and I/O-control operations.
constexpr std::int32_t kNotSupported = -2;
// Box action (data_id 0): the operator threshold import.
constexpr int kOperatorImport = 108;

// An RPC data_id names a device only when it fits the devices' unsigned
// 32-bit id; cutting it to its low bits would address another device.
bool ToDeviceId(std::int64_t data_id, std::uint32_t& id) {
    if (data_id < 0 || data_id > std::numeric_limits<std::uint32_t>::max()) return false;
    id = static_cast<std::uint32_t>(data_id);
    return true;
}

// "%Y-%m-%d %H:%M:%S"; special values print as the date library names them
// ("not-a-date-time", "-infinity", "+infinity").
std::string FormatTime(const boost::posix_time::ptime& t) {
    std::ostringstream out;
    out.imbue(std::locale(std::locale::classic(), new boost::posix_time::time_facet("%Y-%m-%d %H:%M:%S")));
    out << t;
    return out.str();
}

// A member of a rule element as text: numbers in their decimal form, null
// and absent as the empty text; an array or object throws.
std::string MemberText(const Json::Value& element, const char* name) {
    return element[name].asString();
}

trq_api::TRQAlertSetting ToAlertSetting(const Json::Value& element) {
    trq_api::TRQAlertSetting s;
    s.type = MemberText(element, "type");
    s.level = static_cast<std::int32_t>(std::strtol(MemberText(element, "level").c_str(), nullptr, 10));
    s.value = std::strtod(MemberText(element, "value").c_str(), nullptr);
    s.msg = MemberText(element, "msg");
    s.signal_name = MemberText(element, "signal_name");
    s.signal_id = MemberText(element, "signal_id");
    const Json::Value& timeout = element["timeout"];
    s.timeout = timeout.isNull()
                    ? 0
                    : static_cast<std::int32_t>(std::strtol(timeout.asString().c_str(), nullptr, 10));
    return s;
}

trq_api::TRQAlert ToAlert(const trq::rpc::AlertRow& row) {
    trq_api::TRQAlert a;
    a.id = static_cast<std::int32_t>(row.id);
    a.subject = row.signal_name;
    a.msg = row.subject;
    a.status = row.status;
    a.added_datetime = FormatTime(row.added_datetime);
    if (row.restore_datetime) a.restore_datetime = FormatTime(*row.restore_datetime);
    return a;
}

}  // namespace

ThriftServerHandler::ThriftServerHandler()
    : ThriftServerHandler(trq::rpc::ProcessRpcServices(), trq::rpc::ProcessOperatorImportServices()) {}

ThriftServerHandler::ThriftServerHandler(std::shared_ptr<trq::rpc::RpcServices> services,
                                         std::optional<trq::rpc::OperatorImportServices> import)
    : services_(std::move(services)) {
    if (!import) return;
    import_ = std::make_unique<trq::rpc::OperatorThresholdImport>(std::move(*import));
    import_->LoadStdSPConfigOptionDic();
}

ThriftServerHandler::~ThriftServerHandler() = default;

std::int32_t ThriftServerHandler::DeviceThresholdFieldChange(const std::int64_t data_id, const std::string&) {
    if (data_id == 0) return 1;
    std::uint32_t id = 0;
    if (!ToDeviceId(data_id, id)) return 2;
    const auto row = services_->GetDeviceByDataId(id);
    if (!row) return 2;
    services_->LoadDeviceThreshold(id, row->model, row->threshold_setting);
    services_->NotifyThresholdChanged();
    return 0;
}

std::int32_t ThriftServerHandler::DeviceThresholdChange(const std::int32_t id, const bool deleted) {
    if (id == 0) return 1;
    const auto row = services_->GetDeviceThreshold(id);
    if (!row) return 2;
    if (deleted) {
        services_->RemoveGlobalDeviceTypeThreshold(*row);
    } else {
        services_->LoadGlobalDeviceTypeThreshold(*row);
    }
    services_->NotifyThresholdChanged();
    return 0;
}

std::int32_t ThriftServerHandler::DeviceDynamicSettingChange(const std::int64_t data_id) {
    std::uint32_t id = 0;
    if (!ToDeviceId(data_id, id)) return 2;
    services_->LoadDynamicConfig(id);
    return 0;
}

std::int32_t ThriftServerHandler::RefreshVDevice(const std::int32_t) {
    return 0;
}

std::int32_t ThriftServerHandler::DoorControl(const std::int64_t data_id, const std::int32_t action) {
    char line[160];
    std::snprintf(line, sizeof line,
                  "ThriftServerHandler::DoorControl data_id:%lld action:%d not supported yet",
                  static_cast<long long>(data_id), action);
    PrintLine(line);
    return kNotSupported;
}

std::int32_t ThriftServerHandler::DriverControl(const std::int32_t, const std::string& model,
                                                const std::int32_t action) {
    PrintLine("ThriftServerHandler::DriverControl model:" + model + " action:" + std::to_string(action));
    return 0;
}

void ThriftServerHandler::GetPlugins(std::vector<trq_api::TRQPlugin>&, const std::int32_t) {}

std::int32_t ThriftServerHandler::DoBatchCheckThreshold(const std::int64_t,
                                                        const std::vector<trq_api::RuleValue>&) {
    return 0;
}

std::int32_t ThriftServerHandler::RefreshNBImei(const std::string&) {
    return 0;
}

std::int32_t ThriftServerHandler::DeviceIoControl(const std::int64_t data_id, const std::int32_t action,
                                                  const std::string& parameter) {
    std::lock_guard<std::mutex> lock(control_mutex_);
    const int code = action > 1000 ? action % 1000 : action;
    if (data_id == 0 && code == kOperatorImport) {
        PrintLine("ThriftServerHandler::DeviceIoControl data_id:0 action:" + std::to_string(action) +
                  " parameter:" + parameter);
        PrintLine("before enter g3rdController");
        return import_ ? import_->ImportThresholds() : -1;
    }
    PrintLine("ThriftServerHandler::DeviceIoControl data_id:" + std::to_string(data_id) +
              " action:" + std::to_string(action) + " parameter:" + parameter + " not supported yet");
    return kNotSupported;
}

std::int32_t ThriftServerHandler::SetDevTypeAlertSetting(const std::string& dev_type,
                                                         const std::string& var_name,
                                                         const std::string& setting) {
    const auto row = services_->SetDeviceTypeVarThreshold(dev_type, var_name, setting);
    if (!row) return -1;
    services_->LoadGlobalDeviceTypeThreshold(*row);
    return 0;
}

void ThriftServerHandler::GetDevTypeAlertSetting(std::vector<trq_api::TRQAlertSetting>& _return,
                                                 const std::string& dev_type, const std::string& var_name) {
    const auto row = services_->GetDeviceTypeThresholdVar(dev_type, var_name);
    if (!row) {
        PrintLine("GetDevTypeAlertSetting fail");
        return;
    }
    PrintLine("GetDevTypeAlertSetting ok");

    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value rules;
    std::string errors;
    const std::string& text = row->setting;
    if (!reader->parse(text.data(), text.data() + text.size(), &rules, &errors)) return;
    if (!rules.isArray() && !rules.isObject()) return;
    // An object's members come in key order, as the JSON library keeps them.
    for (const Json::Value& element : rules) _return.push_back(ToAlertSetting(element));
}

void ThriftServerHandler::GetAlertList(std::vector<trq_api::TRQAlert>& _return, const std::int32_t status,
                                       const std::int32_t offset) {
    for (const auto& row : services_->GetAlertList(status, offset)) _return.push_back(ToAlert(row));
}
