#include "rpc/ThriftServerHandler.h"

#include <json/json.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <locale>
#include <memory>
#include <optional>
#include <sstream>

#include "base/LeadingInt.h"
#include "base/PrintLine.h"
#include "rpc/ApiCallServerProcessor.h"

using trq::PrintLine;

namespace {

// The device core's answer for a device it does not know.
constexpr std::int32_t kUnknownDevice = -3;

// Box actions (data_id 0).
enum BoxAction {
    kExit = 101,
    kReboot = 102,
    kBoardSnapshot = 105,
    kRelayOutput = 106,
    kSetClock = 107,
    kOperatorImport = 108,
    kDriverList = 109,
    kBoardName = 110,
};

// Box action results kept in the cache, with this expiry argument.
constexpr unsigned kBoxCacheExpiry = 60;

// The action word packs polls × 1000 + code above 1000. The poll count is
// capped: each poll is about 100 ms under control_mutex_, so an unbounded
// word could hold every other call back for days; the cap is one minute.
constexpr int kDefaultPolls = 50;
constexpr int kMaxPolls = 600;

struct ActionWord {
    int code;
    int polls;
};

ActionWord SplitAction(std::int32_t action) {
    if (action <= 1000) return {action, kDefaultPolls};
    return {action % 1000, std::min(action / 1000, kMaxPolls)};
}

// The time text of the clock action; the "kiv" board's clock device takes
// exactly its 19 characters.
constexpr const char* kTimeFormat = "%Y.%m.%d-%H:%M:%S";
constexpr std::size_t kTimeTextLength = 19;

// The whole text in kTimeFormat, as a local broken-down time.
bool ParseTimeText(const std::string& text, std::tm& time) {
    time = std::tm{};
    const char* end = strptime(text.c_str(), kTimeFormat, &time);
    return end != nullptr && *end == '\0';
}

// The parsed time in the real-time clock's fields; a clock that counts whole
// years gets the year and month as people write them.
rtc_time ToRtcTime(const std::tm& t, bool whole_years) {
    rtc_time r{};
    r.tm_sec = t.tm_sec;
    r.tm_min = t.tm_min;
    r.tm_hour = t.tm_hour;
    r.tm_mday = t.tm_mday;
    r.tm_mon = t.tm_mon + (whole_years ? 1 : 0);
    r.tm_year = t.tm_year + (whole_years ? 1900 : 0);
    r.tm_wday = t.tm_wday;
    r.tm_yday = t.tm_yday;
    r.tm_isdst = t.tm_isdst;
    return r;
}

std::string ErrorText(int error) {
    return std::strerror(error);
}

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
    s.level = trq::LeadingInt(MemberText(element, "level"));
    s.value = std::strtod(MemberText(element, "value").c_str(), nullptr);
    s.msg = MemberText(element, "msg");
    s.signal_name = MemberText(element, "signal_name");
    s.signal_id = MemberText(element, "signal_id");
    const Json::Value& timeout = element["timeout"];
    s.timeout = timeout.isNull() ? 0 : trq::LeadingInt(timeout.asString());
    return s;
}

bool ParseJsonText(const std::string& text, Json::Value& out) {
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    return reader->parse(text.data(), text.data() + text.size(), &out, &errors);
}

// A member read as a decimal integer from the start of its text (no number:
// 0), or empty when it holds a number beyond 64 bits.
std::optional<long long> MemberInteger(const Json::Value& member) {
    if (member.isInt64()) return member.asInt64();
    if (member.isUInt64()) return std::nullopt;  // beyond the signed range
    if (member.isDouble()) {
        const double whole = std::trunc(member.asDouble());
        if (!(std::fabs(whole) < 9.2e18)) return std::nullopt;
        return static_cast<long long>(whole);
    }
    const std::string text = member.asString();
    errno = 0;
    const long long n = std::strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE) return std::nullopt;
    return n;
}

// An array or object holds no number to judge; the engine refuses such a
// rule when it loads it, as it does other unreadable input.
bool FitsInt32(const Json::Value& member) {
    if (member.isNull() || member.isArray() || member.isObject()) return true;
    const std::optional<long long> n = MemberInteger(member);
    return n && *n >= std::numeric_limits<std::int32_t>::min() && *n <= std::numeric_limits<std::int32_t>::max();
}

// Every rule's level and timeout fits the 32-bit field it is read back into;
// a larger number would come back as another one. Rules the read-back does
// not look at (a setting that is not JSON, elements that are not objects)
// and members that hold no number are not judged here.
bool RuleNumbersFit(const std::string& setting) {
    Json::Value rules;
    if (!ParseJsonText(setting, rules)) return true;
    if (!rules.isArray() && !rules.isObject()) return true;
    for (const Json::Value& element : rules) {
        if (!element.isObject()) continue;
        if (!FitsInt32(element["level"]) || !FitsInt32(element["timeout"])) return false;
    }
    return true;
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
    std::uint32_t id = 0;
    if (!ToDeviceId(data_id, id)) return kUnknownDevice;
    std::int32_t output = 0;
    const int result = services_->DeviceIoControl(id, action, output);
    return result < 0 ? result : output;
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
    std::lock_guard<std::mutex> lock(data_id != 0 ? control_mutex_ : box_mutex_);
    PrintLine("ThriftServerHandler::DeviceIoControl data_id:" + std::to_string(data_id) +
              " action:" + std::to_string(action) + " parameter:" + parameter);
    const ActionWord word = SplitAction(action);
    PrintLine("before enter g3rdController");
    if (data_id != 0) {
        std::uint32_t id = 0;
        if (!ToDeviceId(data_id, id)) return kUnknownDevice;
        return services_->DeviceIoControlWait(id, word.code, parameter, word.polls);
    }
    switch (word.code) {
        case kExit:
            services_->System().Exit();
            return 0;
        case kReboot:
            services_->System().Reboot();
            return ForwardBoxAction(word.code, parameter, word.polls);
        case kBoardSnapshot:
            return PublishBoardSnapshot();
        case kRelayOutput:
            return WriteRelayOutput(parameter);
        case kSetClock:
            return SetClock(parameter);
        case kOperatorImport:
            return import_ ? import_->ImportThresholds() : -1;
        case kDriverList:
            services_->PublishDriverList();
            return 0;
        case kBoardName:
            services_->SetCacheText("s110", services_->BoardName(), kBoxCacheExpiry);
            return 0;
        default:
            return ForwardBoxAction(word.code, parameter, word.polls);
    }
}

std::int32_t ThriftServerHandler::ForwardBoxAction(int code, const std::string& parameter, int polls) {
    if (!services_->HasController()) return services_->DeviceIoControlWait(0, code, parameter, polls);
    PrintLine("enter g3rdController");
    const int result = services_->ControllerIoControl(0, code, parameter);
    PrintLine("thrift ret is " + std::to_string(result));
    return result;
}

std::int32_t ThriftServerHandler::PublishBoardSnapshot() {
    const std::string text = services_->ChannelSnapshot();
    PrintLine("dStr:" + text);
    services_->SetCacheText("s105", text, kBoxCacheExpiry);
    return 0;
}

// {"doId", "value"}: 0 written, 1 not written: a parameter that is not such
// an object, a relay the board does not have, or one whose write failed. A
// member that is an array or object throws.
std::int32_t ThriftServerHandler::WriteRelayOutput(const std::string& parameter) {
    Json::Value object;
    if (!ParseJsonText(parameter, object)) return 1;
    if (!object.isObject() || object["doId"].isNull() || object["value"].isNull()) return 1;
    const std::optional<long long> index = MemberInteger(object["doId"]);
    const std::optional<long long> value = MemberInteger(object["value"]);
    // An index cut to int would name another relay.
    if (!index || *index < 0 || *index > std::numeric_limits<int>::max()) return 1;
    const char level = !value || *value != 0 ? '1' : '0';
    return services_->WriteDO(static_cast<int>(*index), level) == 0 ? 0 : 1;
}

// 0 set, -1 a text that is not a whole time in kTimeFormat (checked before
// anything is written), a time this platform's clock cannot hold (never
// set), or a system clock that refused the time.
std::int32_t ThriftServerHandler::SetClock(const std::string& parameter) {
    trq::rpc::SystemActions& system = services_->System();
    std::tm time{};
    if (services_->BoardName() == "kiv") {
        if (parameter.size() != kTimeTextLength || !ParseTimeText(parameter, time)) return -1;
        system.WriteBoardClock(parameter);
        return 0;
    }
    PrintLine("set time " + parameter);
    if (!ParseTimeText(parameter, time)) return -1;
    char printed[64] = {};
    asctime_r(&time, printed);
    std::string line = printed;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    PrintLine(line);
    time.tm_isdst = -1;
    std::tm local = time;
    // mktime leaves tm_wday alone when the time does not fit time_t (past
    // January 2038 where it is 32 bits); -1 alone is also 1969-12-31 23:59:59.
    local.tm_wday = -1;
    const std::time_t seconds = std::mktime(&local);
    const int error = local.tm_wday < 0 ? EOVERFLOW : system.SetSystemClock(seconds);
    if (error != 0) {
        PrintLine("settimeofday() failed " + ErrorText(error));
        return -1;
    }
    PrintLine("year is " + std::to_string(time.tm_year) + ", month is " + std::to_string(time.tm_mon));
    SetRtc(time);
    PrintLine("settimeofday() successful.");
    return 0;
}

// The real-time clock follows the system clock; failures are printed only.
void ThriftServerHandler::SetRtc(const std::tm& time) {
    trq::rpc::SystemActions& system = services_->System();
    const int fd = system.OpenRtc();
    if (fd < 0) {
        PrintLine("open rtc failed");
        return;
    }
    // An unreadable clock is taken to count years since 1900, as Linux
    // clocks do.
    rtc_time now{};
    const bool whole_years = system.ReadRtc(fd, now) == 0 && now.tm_year > 1899;
    const int error = system.SetRtc(fd, ToRtcTime(time, whole_years));
    PrintLine("ioctl ret is " + std::to_string(error == 0 ? 0 : -1) + ", str is " + ErrorText(error));
    system.CloseRtc(fd);
}

std::int32_t ThriftServerHandler::SetDevTypeAlertSetting(const std::string& dev_type,
                                                         const std::string& var_name,
                                                         const std::string& setting) {
    if (!RuleNumbersFit(setting)) {
        PrintLine("SetDevTypeAlertSetting refused: a level or timeout beyond 32 bits");
        return -1;
    }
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

    Json::Value rules;
    if (!ParseJsonText(row->setting, rules)) return;
    if (!rules.isArray() && !rules.isObject()) return;
    // An object's members come in key order, as the JSON library keeps them.
    for (const Json::Value& element : rules) _return.push_back(ToAlertSetting(element));
}

void ThriftServerHandler::GetAlertList(std::vector<trq_api::TRQAlert>& _return, const std::int32_t status,
                                       const std::int32_t offset) {
    for (const auto& row : services_->GetAlertList(status, offset)) _return.push_back(ToAlert(row));
}
