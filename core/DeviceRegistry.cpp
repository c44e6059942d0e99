// The start and the device builders: a device row becomes a live device
// object, initialised with its settings document, registered with the alarm
// engine and entered in the tables. They run once, on the start-up thread.
#include "base/LogTopics.h"
#include "core/DeviceRegistry.h"

#include <json/value.h>

#include "base/PrintLine.h"
#include "core/AlarmEngine.h"
#include "core/DeviceServices.h"
#include "core/DeviceSettings.h"
#include "core/SerialLine.h"
#include "core/PollCounts.h"
#include "core/TRQController.h"
#include "core/cache/CacheHelper.h"
#include "db/DatabaseHelper.h"

namespace {

// The length is tested first because `s.size() - n` is unsigned: a two-letter model against "-rc"
// would wrap round and make compare throw.
bool EndsWith(const std::string& s, const char* suffix) {
    const std::size_t n = std::char_traits<char>::length(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// compare clips its range to the string's end, so a short s is unequal rather than an error. The
// callers pass the prefix's own length as min_size, which lets the bare prefix "rx4300-" (7) match
// too.
bool StartsWith(const std::string& s, const char* prefix, std::size_t min_size) {
    return s.size() >= min_size && s.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// Looks up with find, so an unknown model gives null and adds nothing to the table. The object
// made is a raw pointer that the caller must take into a shared_ptr.
template <typename Ptr, typename Table>
Ptr Make(const Table& table, const std::string& model) {
    auto it = table.find(model);
    return it == table.end() ? nullptr : static_cast<Ptr>(it->second->create());
}

// "appSetting" with the builder's own members, which replace those of
// extra_para.
Json::Value AppSetting(const device& row, const char* index_name, bool parse_empty,
                       const trq::CoreSettings& s) {
    // With parse_empty false an empty extra_para skips AppSettingFrom and starts as an empty
    // object; the DI and AI builders ask for that, the socket and serial ones do not.
    Json::Value app = parse_empty || !row.extra_para.empty() ? trq::AppSettingFrom(row.extra_para)
                                                             : Json::Value(Json::objectValue);
    if (index_name) app[index_name] = row.port;
    app["b_mode"] = s.b_mode;
    app["SaveInterval"] = s.save_interval;
    return app;
}

void LogStart(const char* what, const device& row) {
    if (trq::LogOn(trq::LogTopic::kDriver))
        trq::PrintLine(what, " data_id:", row.data_id, "Port:", row.port, " extra_para:", row.extra_para);
}

}  // namespace

TRQDIDevice* DeviceRegistry::CreateDiDeviceByModel(const std::string& model) {
    return Make<TRQDIDevice*>(plugins_.DiProviders(), model);
}

TRQAIDevice* DeviceRegistry::CreateAiDeviceByModel(const std::string& model) {
    return Make<TRQAIDevice*>(plugins_.AiProviders(), model);
}

TRQSocketDevice* DeviceRegistry::CreateSocketDeviceByModel(const std::string& model) {
    return Make<TRQSocketDevice*>(plugins_.SocketProviders(), model);
}

// The first match wins: a plug-in provider, a query library, the door controller, then the outside
// drivers. Null means that no driver was found or that its maker was not set.
DeviceRegistry::SPDevicePtr DeviceRegistry::CreateSpDeviceByModel(const std::string& model) {
    trq::PrintLine("device_model is ", model);
    const auto& providers = plugins_.SpProviders();
    if (auto p = providers.find(model); p != providers.end()) return SPDevicePtr(p->second->create());
    // A model with a query library ends the search here: without a query_library maker the result
    // is null, and the built-in drivers below are not tried.
    if (auto* library = plugins_.QueryLibrary(model))
        return builtin_.query_library ? builtin_.query_library(model, library) : nullptr;
    // The door controller comes after the plug-ins, so a plug-in of that name wins.
    if (model == "doorqmb") return builtin_.door_controller ? builtin_.door_controller() : nullptr;
    if (StartsWith(model, "rx4300-", 7) || StartsWith(model, "rx4400-", 7) ||
        StartsWith(model, "quorvane-", 9))
        return builtin_.outside_driver ? builtin_.outside_driver(model) : nullptr;
    return nullptr;
}

// Chooses "thresholdSetting" for a builder: the environment device's text for
// an environment sub-device, else the row's own.
bool DeviceRegistry::ChooseThreshold(const DeviceRow& row, Json::Value& doc, BuilderKind b) {
    // On false, doc gets no "thresholdSetting", and the builders carry on without it. They must
    // put "appSetting" into doc first, as the index rewriting below works from it. The environment
    // branch needs the venv text and the sub-device mark, which Build and BuildRow set before any
    // builder runs.
    const bool di_ai = b == BuilderKind::kDi || b == BuilderKind::kAi;
    Json::Value parsed;
    if (services_.Settings().env_mode != 0 && tables_->IsEnvSub(row->data_id)) {
        if (di_ai) trq::PrintLine("venv thresholdSetting:", venv_threshold_setting_);
        if (b == BuilderKind::kSerial && trq::LogOn(trq::LogTopic::kDriver))
            trq::PrintLine("venv threshold:", venv_threshold_setting_);
        if (!trq::ParseSettingText(venv_threshold_setting_, parsed)) {
            trq::PrintLine("parse venv_threshold_setting failed");
            return false;
        }
        // The kind test for DI stands last on purpose: RewriteSignalIndex must run for DI, AI and
        // serial devices alike, and only the log line is for DI. Moved forward, it would stop the
        // rewriting for the other two.
        if (b != BuilderKind::kSocket && services_.Settings().b_mode == 2 &&
            trq::RewriteSignalIndex(doc["appSetting"], parsed) && b == BuilderKind::kDi)
            trq::PrintLine("updated jsonAS1:", trq::CompactJson(parsed));
        doc["thresholdSetting"] = parsed;
        return true;
    }
    const std::string& text = row->threshold_setting;
    if (di_ai) trq::PrintLine("thresholdSetting:", text);
    if (b == BuilderKind::kSerial && trq::LogOn(trq::LogTopic::kDriver)) trq::PrintLine("threshold:", text);
    // An AI row with no text stops before parsing; the other kinds hand even an empty text to
    // ParseSettingText and go by its answer.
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
bool DeviceRegistry::InitDevice(const std::shared_ptr<TRQVDevice>& dev, unsigned data_id,
                                const Json::Value& doc) {
    // Drivers may throw from Init. Turning that into false lets the builder drop this one device
    // while Build goes on with the remaining rows.
    try {
        dev->Init(controller_, data_id, doc);
    } catch (const std::exception& e) {
        trq::PrintLine("device ", data_id, " failed to initialise: ", e.what());
        return false;
    }
    // The lock is keyed by the device's address and entered only after Init succeeded, so a failed
    // device leaves no entry for an address that is about to be freed.
    tables_->AddDeviceLock(dev.get());
    return true;
}

// The DI and AI builders: one device on a board channel (the row's port).
template <typename Device>
std::shared_ptr<Device> DeviceRegistry::CreateChannelDevice(const DeviceRow& row, Device* raw,
                                                            const char* log_name, const char* index_name,
                                                            BuilderKind kind) {
    // Ownership is taken before anything else, so each early return below frees the device.
    std::shared_ptr<Device> dev(raw);
    if (!dev) return nullptr;
    LogStart(log_name, *row);
    Json::Value doc(Json::objectValue);
    doc["appSetting"] = AppSetting(*row, index_name, false, services_.Settings());
    // The result is not looked at: a device without a usable threshold text is still built and
    // registered.
    ChooseThreshold(row, doc, kind);
    if (!InitDevice(dev, row->data_id, doc)) return nullptr;
    const std::string& model = row->model;
    // The DI and AI providers are separate types, so kind must agree with Device for the plug-in
    // file to be looked up among the right ones.
    tables_->SetOrigin(row->data_id, kind == BuilderKind::kDi ? plugins_.FileOf<TRQDIDeviceProvider>(model)
                                                               : plugins_.FileOf<TRQAIDeviceProvider>(model));
    // The engine is handed a weak_ptr, so the registration itself does not own the device; the
    // tables do.
    services_.Engine().RegisterDevice(row->data_id, std::weak_ptr<VDeviceInterface>(dev));
    return dev;
}

// The row's port is both the "di_index" the driver reads and the channel it is entered under: port
// 3 gives di_index 3 and channel 3. Nothing is entered when the driver is unknown or its Init
// threw.
void DeviceRegistry::CreateDiDevice(const DeviceRow& row) {
    if (auto dev = CreateChannelDevice(row, CreateDiDeviceByModel(row->model), "CreateDiDevice", "di_index",
                                       BuilderKind::kDi))
        tables_->AddDiDevice(row->port, dev);
}

void DeviceRegistry::CreateAiDevice(const DeviceRow& row) {
    if (auto dev = CreateChannelDevice(row, CreateAiDeviceByModel(row->model), "CreateAiDevice", "ai_index",
                                       BuilderKind::kAi))
        tables_->AddAiDevice(row->port, dev);
}

// Follows the same steps as CreateChannelDevice, but the settings carry no index member, and the
// device is entered under its data_id as well as its port.
void DeviceRegistry::CreateSocketDevice(const DeviceRow& row) {
    std::shared_ptr<TRQSocketDevice> dev(CreateSocketDeviceByModel(row->model));
    if (!dev) {
        if (trq::LogOn(trq::LogTopic::kDriver))
            trq::PrintLine("CreateSocketDevice data_id:", row->data_id, " Model: ", row->model,
                           " created failed");
        return;
    }
    Json::Value doc(Json::objectValue);
    doc["appSetting"] = AppSetting(*row, nullptr, true, services_.Settings());
    ChooseThreshold(row, doc, BuilderKind::kSocket);
    if (row->model == "camera") doc["website_image_dir"] = "/opt/images";
    if (!InitDevice(dev, row->data_id, doc)) return;
    tables_->SetOrigin(row->data_id, plugins_.FileOf<TRQSocketDeviceProvider>(row->model));
    services_.Engine().RegisterDevice(row->data_id, std::weak_ptr<VDeviceInterface>(dev));
    tables_->EnterSocketDevice(row->data_id, row->port, dev);
}

// model_override picks the driver in place of the row's model, and py_driver is passed on in the
// settings. BuildSerialRow uses both for "py-" rows and leaves both empty for plain ones.
void DeviceRegistry::CreateSpDevice(const DeviceRow& row, const std::string& model_override,
                                    const std::string& py_driver) {
    const std::string& model = model_override.empty() ? row->model : model_override;
    SPDevicePtr dev = CreateSpDeviceByModel(model);
    if (!dev) {
        if (trq::LogOn(trq::LogTopic::kDriver))
            trq::PrintLine("data_id:", row->data_id, "Port:", row->port, " Model: ", model,
                           " created failed");
        return;
    }
    LogStart(" CreateSpDevice", *row);
    Json::Value doc(Json::objectValue);
    // app refers into doc, so what is written to it below reaches Init. It stays valid when
    // ChooseThreshold adds a member beside it, as jsoncpp keeps object members in a std::map.
    Json::Value& app = doc["appSetting"] = AppSetting(*row, "sp_index", true, services_.Settings());
    if (!py_driver.empty()) app["py_driver"] = py_driver;
    ChooseThreshold(row, doc, BuilderKind::kSerial);
    // The time-out is read from app, but only when the row's extra_para parses to an object by
    // itself.
    Json::Value extra;
    if (trq::ParseSettingText(row->extra_para, extra) && extra.isObject() && app.isMember("timeout") &&
        !app["timeout"].isNull()) {
        // A time-out past int is no time-out (cut, it would be another one).
        const std::int64_t seconds = trq::DecimalOf(app["timeout"]);
        // For example 4294967301 cut to 32 bits would become 5; instead no poll time-out is set
        // for the row.
        if (trq::FitsInt(seconds)) tables_->SetPollTimeout(row->data_id, static_cast<int>(seconds));
    }
    if (!InitDevice(dev, row->data_id, doc)) return;
    tables_->SetOrigin(row->data_id, plugins_.SpFileOf(model));
    services_.Engine().RegisterDevice(row->data_id, std::weak_ptr<VDeviceInterface>(dev));
    // This takes the row's own model and text, not the driver's: a "py-" row is loaded under its
    // full model name, and an environment sub-device under its own threshold_setting, not the venv
    // text in doc.
    services_.Engine().LoadDeviceThreshold(row->data_id, row->model, row->threshold_setting, "");
    // Entering comes last, so a device joins a poll chain only once it is initialised and known to
    // the engine.
    EnterSerialDevice(row, dev, doc);
}

// Splits serial devices by the row's own dev_type, not by the kind BuildRow chose: type 2 is
// routed by address and polled, any other becomes a power device and joins no poll chain here.
void DeviceRegistry::EnterSerialDevice(const DeviceRow& row, const SPDevicePtr& dev, const Json::Value& doc) {
    counts_.Enter(row->data_id);
    if (row->dev_type != 2) {
        // Ports count from 1 and the power device index from 0, so port 1 goes to index 0.
        tables_->AddPowerDevice(row->port - 1, dev);
        return;
    }
    const Json::Value& app = doc["appSetting"];
    std::int64_t addr = 0;
    if (app.isObject() && app.isMember("addr") && !app["addr"].isNull()) {
        addr = trq::DecimalOf(app["addr"]);
        if (trq::LogOn(trq::LogTopic::kDriver)) trq::PrintLine("addr:", addr);
    }
    // An address past int is refused as 0 is: cut, it would take another
    // device's place.
    const bool given = addr != 0 && trq::FitsInt(addr);
    // 255 stands for "no address": it is used when addr is absent, null, 0 or past int. An addr of
    // 4294967298 would be cut to 2 and take device 2's route, so it goes to 255 as well.
    tables_->Route(trq::PortKey(row->port), given ? static_cast<int>(addr) : 255, dev);
    EnterPolledDevice(trq::PortKey(row->port), row->data_id, dev);
}

// The port's line is made with its first device, and later devices of the same port key join that
// line. The data_id is not needed for this.
void DeviceRegistry::EnterPolledDevice(int port_key, unsigned, const SPDevicePtr& dev) {
    tables_->AddPolledDevice(port_key, dev);
    SerialLine* line = tables_->LineOf(port_key);
    if (!line) line = &tables_->AddLine(port_key, make_line_(port_key));
    line->Add(dev);
}

// One device for the composite rows of a port: the "-rc" row gives its
// data_id and model, the "-ac" and "-dc" rows its children. Null when none
// was built.
DeviceRegistry::SPDevicePtr DeviceRegistry::BuildCompositeSpDevice(int port_key) {
    // The rows were set aside by BuildSerialRow, so this must run after the last row was read. No
    // "thresholdSetting" is put in the document.
    auto rows = composite_rows_.find(port_key);
    if (rows == composite_rows_.end()) return nullptr;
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
            // Cutting the three letters of the suffix leaves the driver's name: "abc-rc" is looked
            // up as "abc". Should a port have several "-rc" rows, the last one gives the data_id,
            // model and settings.
            model = row->model.substr(0, row->model.size() - 3);
            Json::Value app;
            // Text that does not parse is handed to the driver as a plain string, not dropped.
            doc["appSetting"] =
                trq::ParseSettingText(row->extra_para, app) ? app : Json::Value(row->extra_para);
        }
    }
    // The "-ac" and "-dc" rows alone build nothing, as only the "-rc" row names a driver.
    if (!has_rc) return nullptr;
    // A side without rows is passed as null, not as an empty array, so a driver has to expect both
    // null and an array here.
    doc["acSetting"] = ac.empty() ? Json::Value() : ac;
    doc["dcSetting"] = dc.empty() ? Json::Value() : dc;
    SPDevicePtr dev = CreateSpDeviceByModel(model);
    if (!dev || !InitDevice(dev, data_id, doc)) return nullptr;
    tables_->SetOrigin(data_id, plugins_.SpFileOf(model));
    counts_.Enter(data_id);
    EnterPolledDevice(port_key, data_id, dev);
    // The children are asked for only after Init, which gave the device its settings. Each is
    // registered under its own data_id, and null entries are skipped.
    for (const auto& child : dev->GetAllChildVDevices())
        if (child) services_.Engine().RegisterDevice(child->DataId(), std::weak_ptr<VDeviceInterface>(child));
    return dev;
}

// Does nothing when the port key has no line. Build must have run first, since building the
// composite device is what makes sure of the line.
void DeviceRegistry::StartCompositeDevice(int port_key, const SPDevicePtr& dev) {
    if (SerialLine* line = tables_->LineOf(port_key))
        line->StartFirst(dev, services_.Settings().Listened(port_key));
}

// ---- the start ----

namespace {

// These suffixes must stay the same as those BuildCompositeSpDevice sorts by: a row accepted here
// but unknown there would be set aside and never used.
bool IsCompositeModel(const std::string& s) {
    for (const char* suffix : {"-dc", "-ac", "-rc"})
        if (s.size() >= 3 && s.compare(s.size() - 3, 3, suffix) == 0) return true;
    return false;
}

}  // namespace

DeviceRegistry::DeviceRegistry(std::shared_ptr<DeviceTables> tables, DeviceServices& services,
                               PollCounts& counts, MakeLine make_line)
    : tables_(std::move(tables)), services_(services), counts_(counts), make_line_(std::move(make_line)) {}

// Devices first, then the providers, then the libraries whose code both run:
// the tables may outlive the registry, and declaration order alone would
// close the libraries too early.
DeviceRegistry::~DeviceRegistry() {
    // The lines end before the devices are released, so that calls have had their chance to return
    // first.
    Stop();
    tables_->ReleaseDevices();
    // This must come before the two clearing steps: a call still running needs its plug-in's code
    // to stay mapped when the providers and libraries go.
    if (calls_left_ || LineCall::Alive() > 0) plugins_.KeepMapped();
    plugins_.ClearProviders();
    plugins_.ClearQueryLibraries();
}

// The order matters. The controller is set first because InitDevice passes it on, and the plug-ins
// are loaded before a driver is looked up. Driver kinds and the venv text are read before the
// first row is built, as BuildRow and ChooseThreshold use them. Composite devices come last, since
// the rows of one port may lie anywhere in the list.
std::vector<std::pair<int, DeviceRegistry::SPDevicePtr>> DeviceRegistry::Build(
    std::weak_ptr<TRQController> controller) {
    controller_ = std::move(controller);
    plugins_.LoadDriverPlugins();
    PublishDriverList();
    const std::vector<std::string> env_models = LoadDriverKinds();
    const std::vector<DeviceRow> rows = services_.Db().GetAllObjects<device>(0, -1);
    ReadEnvironmentDevice(rows);
    for (const DeviceRow& row : rows) BuildRow(row, env_models);
    std::vector<std::pair<int, SPDevicePtr>> composites;
    for (int port_key : composite_ports_)
        if (SPDevicePtr dev = BuildCompositeSpDevice(port_key)) composites.emplace_back(port_key, dev);
    return composites;
}

// May run twice, once by the owner and again in the destructor. calls_left_ is only ever set, so a
// call left over from the first run is still remembered in the second.
void DeviceRegistry::Stop() {
    if (!tables_->EndLines()) calls_left_ = true;
    tables_->EmptyDevices();
}

// Every loaded driver model with its kind, under "s109" for the front end.
void DeviceRegistry::PublishDriverList() {
    // The numbers are the kinds BuildRow switches on. A name found in several provider tables
    // keeps the last one written, so a model that is both DI and serial shows 2. Drivers from
    // query libraries and built-in makers are not listed.
    Json::Value list(Json::objectValue);
    for (const auto& [model, p] : plugins_.DiProviders()) list[model] = 0;
    for (const auto& [model, p] : plugins_.AiProviders()) list[model] = 1;
    for (const auto& [model, p] : plugins_.SpProviders()) list[model] = 2;
    for (const auto& [model, p] : plugins_.SocketProviders()) list[model] = 4;
    services_.Cache().SetCacheText("s109", trq::CompactJson(list) + "\n", 60);
}

// Driver kinds of spdev_protocol (env_mode only); returns the environment
// models.
std::vector<std::string> DeviceRegistry::LoadDriverKinds() {
    // With env_mode 0 both results stay empty, so BuildRow goes by each row's dev_type and marks
    // no environment sub-devices.
    std::vector<std::string> env_models;
    if (services_.Settings().env_mode == 0) return env_models;
    for (const auto& p : services_.Db().GetAllObjects<spdev_protocol>(0, -1)) {
        model_kinds_[p->driver] = p->dev_type;
        // "venv" is left out because it is the environment device itself, whose thresholds the
        // sub-devices take.
        if (p->category == "机房环境" && p->driver != "venv") {
            env_models.push_back(p->driver);
            trq::PrintLine("env model pushed ", p->driver);
        }
    }
    if (trq::LogOn(trq::LogTopic::kDriver)) std::printf("envModelVec size is %d\n", static_cast<int>(env_models.size()));
    return env_models;
}

// This is a pass of its own because the venv row may come after its sub-devices. The first such
// row wins; with none, the text stays empty.
void DeviceRegistry::ReadEnvironmentDevice(const std::vector<DeviceRow>& rows) {
    for (const DeviceRow& row : rows) {
        if (row->model != "venv") continue;
        tables_->SetEnvironmentDevice(row->data_id);
        venv_threshold_setting_ = row->threshold_setting;
        if (trq::LogOn(trq::LogTopic::kDriver))
            trq::PrintLine(" venv_data_id_ is ", row->data_id,
                           " venv_threshold_setting:", venv_threshold_setting_);
        return;
    }
}

void DeviceRegistry::BuildRow(const DeviceRow& row, const std::vector<std::string>& env_models) {
    // A duplicate data_id is only logged; the row still goes through the steps below.
    if (!tables_->AddRow(row)) trq::PrintLine("duplicate data_id ", row->data_id, " in device row ", row->id);
    if (trq::LogOn(trq::LogTopic::kDriver)) trq::PrintLine("model is ", row->model);
    if (services_.Settings().env_mode != 0) {
        for (const std::string& m : env_models) {
            if (m != row->model) continue;
            // The mark must be set before the switch, as ChooseThreshold asks for it while the
            // device is being built.
            tables_->AddEnvSub(row->data_id);
            trq::PrintLine(row->data_id, " pushed");
            // The engine stores this device's alarms where its own slots do.
            services_.Engine().SetStoredId(row->data_id, tables_->AlarmId(row->data_id));
            break;
        }
    }
    // A kind from spdev_protocol overrides the row's dev_type: a row of type 5 whose driver is
    // listed as 0 is built as a DI device.
    int kind = row->dev_type;
    if (auto k = model_kinds_.find(row->model); k != model_kinds_.end()) {
        kind = k->second;
        if (kind != row->dev_type)
            trq::PrintLine("device row ", row->id, " data_id ", row->data_id, ": kind ", kind,
                           " from spdev_protocol, dev_type ", row->dev_type);
    }
    switch (kind) {
        case 0:
            CreateDiDevice(row);
            services_.Engine().LoadDynamicConfig(row->data_id);
            break;
        case 1:
            CreateAiDevice(row);
            services_.Engine().LoadDynamicConfig(row->data_id);
            break;
        case 2:
        case 5:
            // Unlike for DI and AI, the dynamic configuration is loaded before the device is
            // built; a composite row has no device until all rows are read.
            services_.Engine().LoadDynamicConfig(row->data_id);
            BuildSerialRow(row);
            break;
        case 4:
            CreateSocketDevice(row);
            break;
        // No device object is made for this kind; only its id is noted.
        case 6:
            services_.Engine().LoadDynamicConfig(row->data_id);
            tables_->AddDcOnlyId(row->data_id);
            break;
        default:
            break;  // kept in the rows only
    }
}

// The composite test comes first, so "py-x-rc" is set aside as a composite row and not built as a
// "py" device.
void DeviceRegistry::BuildSerialRow(const DeviceRow& row) {
    const std::string& model = row->model;
    if (IsCompositeModel(model)) {
        const int key = trq::PortKey(row->port);
        composite_rows_[key].push_back(row);
        trq::AppendPortOnce(composite_ports_, key);
    } else if (model.size() > 2 && model.compare(0, 3, "py-") == 0) {
        // The model "py-meter" is built by the driver "py" with "meter" as its py_driver.
        CreateSpDevice(row, "py", model.substr(3));
    } else {
        CreateSpDevice(row, "", "");
    }
}
