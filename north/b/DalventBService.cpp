/*
 * Answers the second operator edition's requests: live device data and unit status are built here,
 * and any other request is forwarded to the local SOAP service. The constructor loads each
 * device's key map and alarm levels once, and the answers then read them together with the values
 * fetched for the request. A value is taken as a JSON object from the device when it hands one
 * over, otherwise as JSON text that is parsed. Each mapped key becomes one signal element, with
 * the value cache filling in for missing alarm and status values.
 */
#include "north/b/DalventBService.h"

#include <json/json.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <pugixml.hpp>

#include "base/PrintLine.h"
#include "core/VDeviceInterface.h"
#include "north/b/BShared.h"
#include "north/b/SoapConstants.h"

namespace {

using trq::PrintLine;

// SUCCESS is fixed in the template: a device that cannot be read is left out of the list and does
// not turn the result into a failure.
const char* const kDataTemplate =
    "<Response><PK_Type><Name>GET_DATA_ACK</Name><Code>502</Code></PK_Type><Info><SUID></SUID>"
    "<Result>SUCCESS</Result><FailureCode></FailureCode>    <FailureCause></FailureCause><Values><DeviceList>"
    "</DeviceList></Values></Info></Response>";

const char* const kDalventSuInfoTemplate =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><Response><PK_Type><Name>GET_SUINFO_ACK</Name>        "
    "<Code>1002</Code></PK_Type><Info><SUID></SUID><TSUStatus><SUTime></SUTime>      <CPUUsage></CPUUsage>"
    "<MEMUsage></MEMUsage></TSUStatus><Result>SUCCESS</Result><FailureCode></FailureCode>"
    "<FailureCause></FailureCause>  </Info></Response>";

// An update time with exactly this text marks a device without data; AppendSemaphore then reports
// status 6.
const char* const kNoDataTime = "0-0-0 0:0:0";
const char* const kAlarm = "告警";
const char* const kNormal = "正常";

// The signal type: the id's second character as a digit, else 0.
int TypeDigit(const std::string& sid) {
    // The digit is turned into its value, so "0123" gives 1, while "7" and "0A1" give 0.
    if (sid.size() < 2 || sid[1] < '0' || sid[1] > '9') return 0;
    return sid[1] - '0';
}

const Json::Value& Member(const Json::Value& value, const std::string& key) {
    // Static, because the function returns a reference that must outlive the call.
    static const Json::Value kNull;
    return value.isObject() ? value[key] : kNull;
}

// Numbers and texts as the JSON library renders them; null as empty text.
std::string ValueText(const Json::Value& value) {
    if (value.isNull()) return {};
    // Numbers, booleans and texts pass here. Arrays and objects do not convert and are written
    // below as JSON on one line.
    if (value.isConvertibleTo(Json::stringValue)) return value.asString();
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    return Json::writeString(writer, value);
}

bool ParseJson(const std::string& text, Json::Value& out) {
    Json::CharReaderBuilder builder;
    builder["allowComments"] = true;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    return reader->parse(text.data(), text.data() + text.size(), &out, &errors);
}

}  // namespace

// The device is looked up anew on each call, so the returned function holds no device between
// calls. The shared pointer keeps the device alive until while_locked has run, and that runs
// whatever the control's result was. An unknown device gives -3 without running it.
trq::b::DeviceIoControlFn trq::b::IoControlThroughLookup(DeviceLookupFn lookup) {
    return [lookup = std::move(lookup)](std::uint32_t data_id, int code, const void* in, int in_len,
                                        void* out, int out_len, int& ret,
                                        const std::function<void()>& while_locked) {
        const std::shared_ptr<VDeviceInterface> device = lookup(data_id);
        if (!device) return -3;
        const int rc = device->DeviceIoControl(code, in, in_len, out, out_len, ret);
        if (while_locked) while_locked();
        return rc;
    };
}

DalventBService::DalventBService(trq::b::DalventSources sources) : sources_(std::move(sources)) {
    // Reads sources_, since the parameter has been moved from. Files and settings are read just
    // here, so a changed mapping file takes effect when a new service is built.
    for (const auto& row : sources_.devices) {
        key_maps_[row->data_id] = LoadKeyMap(*row);
        alarm_levels_[row->data_id] = trq::b::AlarmLevels(row->threshold_setting);
    }
}

std::string DalventBService::RunShellCommand(const char* command) {
    // The qualified name is needed: inside the class the plain name finds this method and would
    // call itself.
    return trq::b::RunShellCommand(command);
}

// A missing or unreadable file gives an empty map and a log line, so one bad file does not stop
// the constructor from loading the other devices.
trq::b::KeyMap DalventBService::LoadKeyMap(const device& row) const {
    const std::string id = std::to_string(row.data_id);
    const std::string path = trq::b::FindMappingFile(sources_.ini_root, row.data_id, row.model);
    if (path.empty()) {
        PrintLine("data_id:" + id + " model:" + row.model + " b ini not found");
        return {};
    }
    trq::b::KeyMap map;
    try {
        map = trq::b::ReadMappingFile(path);
    } catch (const std::exception& e) {
        PrintLine("data_id:" + id + " model:" + row.model + " b ini error:" + e.what());
        return {};
    }
    PrintLine("AI " + id);
    for (const auto& [key, sid] : map) PrintLine("first:" + key + " second:" + sid);
    return map;
}

bool DalventBService::Handle(const webcc::SoapRequest& request, webcc::SoapResponse* response) {
    pugi::xml_document doc;
    // False is returned for a document that does not parse, before the response has been touched.
    if (!trq::b::ReadRequestDoc("DalventBService", request, doc)) return false;
    const std::string& xml = request.GetParameter("xmlData");

    trq::b::PrepareResponse(response, trq::b::kDalventServiceUrl, request.operation());
    // The result is itself an XML document, hence CDATA.
    response->result_cdata = true;
    const std::string name = trq::b::TextAt(doc, "Request/PK_Type/Name");
    const std::string suid = trq::b::TextAt(doc, "Request/Info/SUID");
    if (name == "GET_DATA") {
        response->result = LiveData(doc, suid);
    } else if (name == "GET_SUINFO") {
        response->result = StatusAnswer(suid);
    } else {
        // Forwards the text as received, not a reprint of the parsed document. A request without a
        // name also ends up here, and a failed call leaves an empty result while Handle still
        // returns true.
        response->result = DalventBClient(sources_.forward).Invoke(xml);
        PrintLine("phpResult is " + response->result);
    }
    return true;
}

std::string DalventBService::LiveData(const pugi::xml_document& request, const std::string& suid) const {
    std::vector<std::string> ids;
    // Skips text and comments between the elements. When the request has no DeviceList the loop
    // runs over nothing, and the answer lists no devices.
    for (pugi::xml_node child : request.first_element_by_path("Request/Info/DeviceList").children())
        if (child.type() == pugi::node_element) ids.emplace_back(child.attribute("ID").value());

    pugi::xml_document doc;
    trq::b::LoadTemplate(doc, kDataTemplate);
    trq::b::SetTextAt(doc, "Response/Info/SUID", suid);
    pugi::xml_node devlist = doc.first_element_by_path("Response/Info/Values/DeviceList");
    for (const auto& row : sources_.devices) {
        // The loop goes over the known devices, so the answer keeps their order, an id asked for
        // twice appears once and an unknown id is ignored.
        if (std::find(ids.begin(), ids.end(), row->device_id) == ids.end()) continue;
        const std::optional<DeviceValue> value = ReadDeviceValue(row->data_id);
        if (value) AppendDevice(devlist, *row, *value);
    }
    return trq::b::PrintRawAnswer(doc);
}

// Asks first for the device's value object. If the call succeeds but hands over no pointer, the
// value is fetched as JSON text instead; if it fails, the device has no value and LiveData leaves
// it out.
std::optional<DalventBService::DeviceValue> DalventBService::ReadDeviceValue(std::uint32_t data_id) const {
    unsigned char out[8] = {};
    int ret = 0;
    // The object stays the device's: it is copied under the device's lock,
    // before the poll cycle can change it again, and never deleted here.
    std::optional<Json::Value> copy;
    const auto take_copy = [&] {
        // Both ret and out are captured by reference, as the control fills them after this lambda
        // is made. A length other than a pointer's size (8 on a 64-bit platform) means out holds
        // no pointer.
        if (ret != static_cast<int>(sizeof(Json::Value*))) return;
        const Json::Value* handed = nullptr;
        // Copied bytewise because a char array need not be aligned for a pointer.
        std::memcpy(&handed, out, sizeof(handed));
        if (handed) copy = *handed;
    };
    const int rc = sources_.io_control ? sources_.io_control(data_id, trq::b::kActionValueObject, nullptr, 0,
                                                             out, sizeof(out), ret, take_copy)
                                       : -3;
    // With no control set, rc is -3 and the method ends here, so ReadDeviceJson can call
    // io_control without testing it.
    if (rc != 0) {
        PrintLine("Get Device Data " + std::to_string(data_id) + " failed");
        return std::nullopt;
    }
    if (copy) return DeviceValue{std::move(*copy), false};
    return ReadDeviceJson(data_id);
}

// Tries a buffer of the standard size first. A result of -1 means it was too small and ret holds
// the needed length, so the call is repeated once with a larger buffer; a second failure gives up.
std::optional<DalventBService::DeviceValue> DalventBService::ReadDeviceJson(std::uint32_t data_id) const {
    const std::string id = std::to_string(data_id);
    std::vector<char> out(trq::b::kJsonBufferSize, 0);
    int ret = 0;
    int rc = sources_.io_control(data_id, trq::b::kActionValueJson, nullptr, 0, out.data(),
                                 static_cast<int>(out.size()), ret, {});
    if (rc == -1) {
        // The sign is tested before the cast to size_t, which would turn a negative length into a
        // huge one. The upper limit bounds what a device can make this allocate.
        if (ret < 0 || ret >= trq::b::kJsonRetryLimit) {
            PrintLine("get data_id nevro_json:" + id + " needed length " + std::to_string(ret) +
                      " over limit");
            return std::nullopt;
        }
        try {
            // One byte more than asked: for a needed length of 5000 the buffer has 5001 zeroed
            // bytes, so 5000 bytes of text still end in a zero.
            out.assign(static_cast<std::size_t>(ret) + 1, 0);
        } catch (const std::bad_alloc& e) {
            PrintLine("get data_id nevro_json:" + id + " " + e.what());
            return std::nullopt;
        }
        rc = sources_.io_control(data_id, trq::b::kActionValueJson, nullptr, 0, out.data(),
                                 static_cast<int>(out.size()), ret, {});
        if (rc != 0) {
            PrintLine("what's wrong?");
            return std::nullopt;
        }
    } else if (rc != 0) {
        // Unlike the failures that return nullopt, this keeps the device in the answer with a null
        // value. Its signals then have no reading or time, and alarm and status signals fall back
        // to the value cache.
        return DeviceValue{Json::Value(), true};
    }
    // The text ends at the first zero byte, or at the buffer's end when it has none.
    const std::string text(out.data(), ::strnlen(out.data(), out.size()));
    PrintLine("data_id:" + id + " get json:" + text);
    DeviceValue value{Json::Value(), true};
    if (!ParseJson(text, value.value)) {
        PrintLine("parse json error");
        return std::nullopt;
    }
    return value;
}

void DalventBService::AppendDevice(pugi::xml_node& devlist, const device& row,
                                   const DeviceValue& value) const {
    // Added before the key map is looked up, so a device without a mapping still appears, with no
    // signals in it.
    pugi::xml_node dev = devlist.append_child("Device");
    dev.append_attribute("ID") = row.device_id.c_str();
    const std::string time = ValueText(Member(value.value, "更新时间"));
    const auto found = key_maps_.find(row.data_id);
    if (found == key_maps_.end()) return;
    for (const auto& [key, sid] : found->second) {
        if (value.from_json) PrintLine("first:" + key + " second:" + sid);
        AppendSemaphore(dev, row, value.value, key, sid, time);
    }
}

// Types 1 and 2 get a meaning: the device's own value, or the cached flag when that is missing.
// For a missing value, a cached 1 gives MeasuredVal "1", the alarm text and the configured level
// as Status; a cached 0 or no entry gives an empty MeasuredVal, the normal text and Status 0.
// Other types have an empty meaning and so Status 0, unless the time marks no data.
void DalventBService::AppendSemaphore(pugi::xml_node& dev, const device& row, const Json::Value& value,
                                      const std::string& key, const std::string& sid,
                                      const std::string& time) const {
    const int type = TypeDigit(sid);
    const Json::Value& member = Member(value, key);
    std::string meaning;
    int flag = 0;
    if (type == 1 || type == 2) {
        if (!member.isNull()) {
            meaning = ValueText(member);
        } else {
            // A stored 0 is a cleared alarm.
            const bool found = sources_.cache_int && sources_.cache_int(row.device_id + "_" + sid, flag);
            // Reset in case the failed read has written to flag.
            if (!found) flag = 0;
            meaning = flag != 0 ? kAlarm : kNormal;
        }
    }
    pugi::xml_node sem = dev.append_child("TSemaphore");
    sem.append_attribute("Type") = type;
    sem.append_attribute("SPID") = sid.c_str();
    // The flag is nonzero only when the member is null, so "1" does not replace a real reading.
    // The temporary text lives until the end of this statement, and pugixml has copied it by then.
    sem.append_attribute("MeasuredVal") = flag != 0 ? "1" : ValueText(member).c_str();
    sem.append_attribute("Meanings") = meaning.c_str();
    // Needs the exact text. A value without an update time gives an empty string, takes the other
    // branch and has its Status worked out as usual.
    if (time == kNoDataTime) {
        sem.append_attribute("ReportTime") = "";
        sem.append_attribute("Status") = "6";
    } else {
        sem.append_attribute("ReportTime") = time.c_str();
        // Compares contents, so a device that itself sends the alarm text as its value gets the
        // level too.
        const int status = meaning == kAlarm ? AlarmLevel(row.data_id, sid) : 0;
        sem.append_attribute("Status") = std::to_string(status).c_str();
    }
}

// Levels are looked up by signal id, so the member names in the threshold setting have to be
// signal ids: {"0123":{"AlarmLevel":"3"}} gives 3 for "0123". An unknown device or signal gives 0,
// the same as no alarm.
int DalventBService::AlarmLevel(std::uint32_t data_id, const std::string& sid) const {
    const auto device_levels = alarm_levels_.find(data_id);
    if (device_levels == alarm_levels_.end()) return 0;
    const auto level = device_levels->second.find(sid);
    return level == device_levels->second.end() ? 0 : level->second;
}

std::string DalventBService::StatusAnswer(const std::string& suid) {
    // Both commands run anew for each request, and the answer waits for them to finish. If one
    // cannot be started, the exception leaves through Handle and no answer is built.
    const std::string cpu = RunShellCommand(trq::b::kCpuCommand);
    const std::string mem = RunShellCommand(trq::b::kMemCommand);
    const std::string time = trq::b::LocalTimeText();
    PrintLine("cpuUsage:" + cpu + " memoryUsage:" + mem + " time:" + time);

    return trq::b::FilledAnswer(kDalventSuInfoTemplate, {{"Response/Info/SUID", suid},
                                                         {"Response/Info/TSUStatus/SUTime", time},
                                                         {"Response/Info/TSUStatus/CPUUsage", cpu},
                                                         {"Response/Info/TSUStatus/MEMUsage", mem}});
}
