// Device builders: a device row becomes a live device object, initialised
// with its settings document, registered with the alarm engine and entered
// in the manager's tables. They run once, on the start-up thread.
#include <json/value.h>

#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "base/Options.h"
#include "base/PrintLine.h"
#include "core/AlarmEngine.h"
#include "core/DeviceSettings.h"
#include "core/DriverManager.h"

namespace {

bool EndsWith(const std::string& s, const char* suffix) {
    const std::size_t n = std::char_traits<char>::length(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// min_size must be at least the prefix's length. The callers pass exactly that length (7 for
// "rx4300-"), so a bare prefix with nothing after it matches too.
bool StartsWith(const std::string& s, const char* prefix, std::size_t min_size) {
    return s.size() >= min_size && s.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// Looks the model up in a provider table and returns a new raw object, or null for an unknown
// model. The builders put the pointer into a shared_ptr at once.
template <typename Table, typename Ptr>
Ptr Make(const Table& table, const std::string& model) {
    auto it = table.find(model);
    return it == table.end() ? nullptr : static_cast<Ptr>(it->second->create());
}

// "appSetting" with the builder's own members, which replace those of
// extra_para.
Json::Value AppSetting(const device& row, const char* index_name, bool parse_empty) {
    // With parse_empty false, an empty extra_para gives an empty object without being parsed; with
    // true, even empty text goes to AppSettingFrom.
    Json::Value app = parse_empty || !row.extra_para.empty() ? trq::AppSettingFrom(row.extra_para)
                                                             : Json::Value(Json::objectValue);
    if (index_name) app[index_name] = row.port;
    app["b_mode"] = b_mode;
    app["SaveInterval"] = save_interval;
    return app;
}

void LogStart(const char* what, const device& row) {
    if (log_driver)
        trq::PrintLine(what, " data_id:", row.data_id, "Port:", row.port, " extra_para:", row.extra_para);
}

}  // namespace

TRQDIDevice* DriverManager::CreateDiDeviceByModel(const std::string& model) {
    return Make<decltype(plugins.di_providers), TRQDIDevice*>(plugins.di_providers, model);
}

TRQAIDevice* DriverManager::CreateAiDeviceByModel(const std::string& model) {
    return Make<decltype(plugins.ai_providers), TRQAIDevice*>(plugins.ai_providers, model);
}

TRQSocketDevice* DriverManager::CreateSocketDeviceByModel(const std::string& model) {
    return Make<decltype(plugins.socket_providers), TRQSocketDevice*>(plugins.socket_providers, model);
}

DriverManager::SPDevicePtr DriverManager::CreateSpDeviceByModel(const std::string& model) {
    trq::PrintLine("device_model is ", model);
    // The order of these lookups decides who wins when a name is known twice: serial providers,
    // then query libraries, then the built-in drivers. A name found in query_libraries ends the
    // search even if no query_library builder is set; the result is then null.
    if (auto p = plugins.sp_providers.find(model); p != plugins.sp_providers.end())
        return SPDevicePtr(p->second->create());
    if (auto q = plugins.query_libraries.find(model); q != plugins.query_libraries.end())
        return builtin_.query_library ? builtin_.query_library(model, &q->second) : nullptr;
    // The door controller comes after the plug-ins, so a plug-in of that name wins.
    if (model == "doorqmb") return builtin_.door_controller ? builtin_.door_controller() : nullptr;
    if (StartsWith(model, "rx4300-", 7) || StartsWith(model, "rx4400-", 7) ||
        StartsWith(model, "quorvane-", 9))
        return builtin_.outside_driver ? builtin_.outside_driver(model) : nullptr;
    return nullptr;
}

// Chooses "thresholdSetting" for a builder: the environment device's text for
// an environment sub-device, else the row's own.
bool DriverManager::ChooseThreshold(const DeviceRow& row, Json::Value& doc, BuilderKind b) {
    // On false, doc is left without "thresholdSetting". The builders ignore the result and still
    // initialise the device, so a driver must cope with the member being absent. "appSetting" has
    // to be in doc before this call, as the signal index rewrite reads it.
    const bool di_ai = b == BuilderKind::kDi || b == BuilderKind::kAi;
    Json::Value parsed;
    // An environment sub-device does not fall back to its own row's text when the shared text
    // fails to parse.
    if (env_mode != 0 && IsEnvSub(row->data_id)) {
        if (di_ai) trq::PrintLine("venv thresholdSetting:", venv_threshold_setting);
        if (b == BuilderKind::kSerial && log_driver)
            trq::PrintLine("venv threshold:", venv_threshold_setting);
        if (!trq::ParseSettingText(venv_threshold_setting, parsed)) {
            trq::PrintLine("parse venv_threshold_setting failed");
            return false;
        }
        // The order of the conditions matters: the rewrite changes parsed in place for DI, AI and
        // serial devices in b_mode 2, while the last test only limits the log line to DI. Moving
        // that test forward would stop the rewrite for the others.
        if (b != BuilderKind::kSocket && b_mode == 2 && trq::RewriteSignalIndex(doc["appSetting"], parsed) &&
            b == BuilderKind::kDi)
            trq::PrintLine("updated jsonAS1:", trq::CompactJson(parsed));
        doc["thresholdSetting"] = parsed;
        return true;
    }
    const std::string& text = row->threshold_setting;
    if (di_ai) trq::PrintLine("thresholdSetting:", text);
    if (b == BuilderKind::kSerial && log_driver) trq::PrintLine("threshold:", text);
    // Only the AI builder turns empty text away here; for the other kinds ParseSettingText
    // decides.
    if (b == BuilderKind::kAi && text.empty()) return false;
    if (!trq::ParseSettingText(text, parsed)) {
        if (b == BuilderKind::kSerial) trq::PrintLine("parse thresholdSetting failed");
        return false;
    }
    if (b == BuilderKind::kAi) trq::PrintLine("get threshold setting");
    doc["thresholdSetting"] = parsed;
    return true;
}

// Init with the manager as the device's controller; false when the driver
// threw (the device is then not entered anywhere).
bool DriverManager::InitDevice(const std::shared_ptr<TRQVDevice>& dev, unsigned data_id,
                               const Json::Value& doc) {
    // The device gets a weak reference, so it does not keep the manager alive. shared_from_this
    // needs the manager to be owned by a shared_ptr already, so no builder may run from its
    // constructor.
    try {
        dev->Init(std::weak_ptr<TRQController>(shared_from_this()), data_id, doc);
    } catch (const std::exception& e) {
        trq::PrintLine("device ", data_id, " failed to initialise: ", e.what());
        return false;
    }
    // Reached only after Init succeeded, so a device that threw gets no lock entry.
    AddDeviceLock(dev.get());
    return true;
}

// The DI and AI builders: one device on a board channel (the row's port).
template <typename Device>
void DriverManager::CreateChannelDevice(const DeviceRow& row, Device* raw, const char* log_name,
                                        const char* index_name, BuilderKind kind,
                                        std::multimap<int, std::shared_ptr<Device>>& table) {
    // Takes ownership before any return, so a device whose Init fails is deleted on the way out.
    std::shared_ptr<Device> dev(raw);
    if (!dev) return;
    LogStart(log_name, *row);
    Json::Value doc(Json::objectValue);
    doc["appSetting"] = AppSetting(*row, index_name, false);
    ChooseThreshold(row, doc, kind);
    if (!InitDevice(dev, row->data_id, doc)) return;
    // The engine holds only a weak reference; the entry in table is what keeps the device alive
    // after this function. As a multimap, table accepts several devices on one port.
    Engine().RegisterDevice(row->data_id, std::weak_ptr<VDeviceInterface>(dev));
    table.emplace(row->port, dev);
}

void DriverManager::CreateDiDevice(const DeviceRow& row) {
    CreateChannelDevice(row, CreateDiDeviceByModel(row->model), "CreateDiDevice", "di_index",
                        BuilderKind::kDi, di_devices);
}

void DriverManager::CreateAiDevice(const DeviceRow& row) {
    CreateChannelDevice(row, CreateAiDeviceByModel(row->model), "CreateAiDevice", "ai_index",
                        BuilderKind::kAi, ai_devices);
}

void DriverManager::CreateSocketDevice(const DeviceRow& row) {
    std::shared_ptr<TRQSocketDevice> dev(CreateSocketDeviceByModel(row->model));
    if (!dev) {
        if (log_driver)
            trq::PrintLine("CreateSocketDevice data_id:", row->data_id, " Model: ", row->model,
                           " created failed");
        return;
    }
    Json::Value doc(Json::objectValue);
    doc["appSetting"] = AppSetting(*row, nullptr, true);
    ChooseThreshold(row, doc, BuilderKind::kSocket);
    if (row->model == "camera") doc["website_image_dir"] = "/opt/images";
    if (!InitDevice(dev, row->data_id, doc)) return;
    Engine().RegisterDevice(row->data_id, std::weak_ptr<VDeviceInterface>(dev));
    socket_devices.emplace(row->data_id, dev);
    socket_port_devices.emplace(row->port, dev);
    // Keeps each port once: two rows on port 5000 give two table entries but one element in
    // socket_ports.
    if (std::find(socket_ports.begin(), socket_ports.end(), row->port) == socket_ports.end())
        socket_ports.push_back(row->port);
}

void DriverManager::CreateSpDevice(const DeviceRow& row, const std::string& model_override,
                                   const std::string& py_driver) {
    // The override chooses the driver only. The engine's threshold load further down still gets
    // the row's own model.
    const std::string& model = model_override.empty() ? row->model : model_override;
    SPDevicePtr dev = CreateSpDeviceByModel(model);
    if (!dev) {
        if (log_driver)
            trq::PrintLine("data_id:", row->data_id, "Port:", row->port, " Model: ", model,
                           " created failed");
        return;
    }
    LogStart(" CreateSpDevice", *row);
    Json::Value doc(Json::objectValue);
    // app refers into doc, so py_driver lands in the document that Init receives. Adding
    // "thresholdSetting" later does not invalidate it, since jsoncpp keeps object members in a
    // std::map.
    Json::Value& app = doc["appSetting"] = AppSetting(*row, "sp_index", true);
    if (!py_driver.empty()) app["py_driver"] = py_driver;
    ChooseThreshold(row, doc, BuilderKind::kSerial);
    // extra_para is parsed a second time only to make sure it is a JSON object; the time-out
    // itself is read from app. Without a non-null "timeout" no poll_timeout entry is made.
    Json::Value extra;
    if (trq::ParseSettingText(row->extra_para, extra) && extra.isObject() && app.isMember("timeout") &&
        !app["timeout"].isNull())
        poll_timeout[row->data_id] = static_cast<int>(trq::DecimalOf(app["timeout"]));
    if (!InitDevice(dev, row->data_id, doc)) return;
    Engine().RegisterDevice(row->data_id, std::weak_ptr<VDeviceInterface>(dev));
    // The engine is given the row's own threshold text, even where doc carries the shared
    // environment text.
    Engine().LoadDeviceThreshold(row->data_id, row->model, row->threshold_setting, "");
    EnterSerialDevice(row, dev, doc);
}

void DriverManager::EnterSerialDevice(const DeviceRow& row, const SPDevicePtr& dev, const Json::Value& doc) {
    missed_polls.emplace(row->data_id, 0);
    // A device of another type than 2 is stored under its port less one (port 1 under key 0) and
    // returns here, so it joins no serial line and no address table.
    if (row->dev_type != 2) {
        power_devices.emplace(row->port - 1, dev);
        return;
    }
    const Json::Value& app = doc["appSetting"];
    long addr = 0;
    if (app.isObject() && app.isMember("addr") && !app["addr"].isNull()) {
        addr = trq::DecimalOf(app["addr"]);
        if (log_driver) trq::PrintLine("addr:", addr);
    }
    // An address that is missing, null or 0 becomes 255, the entry ChunkRouter tries first and
    // uses for every frame of the port. With addr 3 the device gets only frames addressed to 3. A
    // later row with the same port and address replaces the earlier one.
    address_tables[PortTableIndex(PortKey(row->port))][addr != 0 ? static_cast<int>(addr) : 255] = dev;
    EnterPolledDevice(PortKey(row->port), row->data_id, dev);
}

void DriverManager::EnterPolledDevice(int port_key, unsigned, const SPDevicePtr& dev) {
    sp_devices.emplace(port_key, dev);
    if (std::find(sp_ports.begin(), sp_ports.end(), port_key) == sp_ports.end()) sp_ports.push_back(port_key);
    // operator[] makes an empty entry for a new port key, which is filled with a line here.
    // Further devices on that port join the same line, so their calls share it.
    auto& line = lines[port_key];
    if (!line)
        line = std::make_shared<SerialLine>(LinesOwner(), strand.get_inner_executor().context(), port_key);
    line->Add(dev);
}

void DriverManager::CreateCompositeSpDevice(int port_key, bool start) {
    SPDevicePtr dev = BuildCompositeSpDevice(port_key);
    if (dev && start) StartCompositeDevice(port_key, dev->DataId(), dev);
}

// One device for the composite rows of a port: the "-rc" row gives its
// data_id and model, the "-ac" and "-dc" rows its children. Null when none
// was built.
DriverManager::SPDevicePtr DriverManager::BuildCompositeSpDevice(int port_key) {
    auto rows = composite_rows.find(port_key);
    if (rows == composite_rows.end()) return nullptr;
    // The rows may come in any order, because the device is built only after the loop has
    // collected them all. With several "-rc" rows the last one wins.
    Json::Value doc(Json::objectValue), ac(Json::arrayValue), dc(Json::arrayValue);
    unsigned data_id = 0;
    std::string model;
    bool has_rc = false;
    for (const DeviceRow& row : rows->second) {
        Json::Value item(Json::objectValue);
        item["data_id"] = Json::UInt(row->data_id);
        if (EndsWith(row->model, "-dc")) {
            dc.append(item);
        } else if (EndsWith(row->model, "-ac")) {
            ac.append(item);
        } else if (EndsWith(row->model, "-rc")) {
            has_rc = true;
            doc["rcSetting"] = item;
            data_id = row->data_id;
            // Cuts off the three characters of "-rc" to get the driver's model name: "abc-rc"
            // becomes "abc".
            model = row->model.substr(0, row->model.size() - 3);
            Json::Value app;
            // Text that does not parse is handed on as a plain JSON string, so the driver can
            // still read it.
            doc["appSetting"] =
                trq::ParseSettingText(row->extra_para, app) ? app : Json::Value(row->extra_para);
        }
    }
    if (!has_rc) return nullptr;
    // A list without children is passed as null rather than as an empty array.
    doc["acSetting"] = ac.empty() ? Json::Value() : ac;
    doc["dcSetting"] = dc.empty() ? Json::Value() : dc;
    SPDevicePtr dev = CreateSpDeviceByModel(model);
    if (!dev || !InitDevice(dev, data_id, doc)) return nullptr;
    missed_polls.emplace(data_id, 0);
    EnterPolledDevice(port_key, data_id, dev);
    // The children are registered under their own data_ids, and only after Init, which receives
    // the settings that name them. The engine's references are weak, so something else has to keep
    // the children alive.
    for (const auto& child : dev->GetAllChildVDevices())
        if (child) Engine().RegisterDevice(child->DataId(), std::weak_ptr<VDeviceInterface>(child));
    return dev;
}

void DriverManager::StartCompositeDevice(int port_key, unsigned data_id, const SPDevicePtr& dev) {
    SerialLine* line = LineOf(port_key);
    if (!line) return;
    // Marked as awaiting an answer before the request goes out, since the line passes received
    // bytes to the device it waits for. Set afterwards, a quick answer could find no device.
    line->SetOutstanding(data_id, trq::MonotonicNow());
    if (enable_sp_hook != 0 && std::find(sp_monitor.begin(), sp_monitor.end(), port_key) != sp_monitor.end())
        return;
    // A device that wrote no request is not left waiting for an answer.
    if (dev->RefreshStatus() == 0) line->ClearOutstanding();
    FlushNetworkPort(data_id);
}
