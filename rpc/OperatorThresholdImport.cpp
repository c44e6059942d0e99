/*
 * Turns an operator's signal options into threshold settings, one JSON text per device.
 * LoadStdSPConfigOptionDic parses the dictionary and indexes its Signal elements by SPID;
 * ImportThresholds refreshes it through LoadInstance, which also fetches the instance, either
 * pending JSON from the cache or the XML file brought into the same shape. DeviceResult then looks
 * up each signal of a device, and AddOption copies the chosen option's attributes. The index holds
 * handles into the parsed document, so the two must be rebuilt together.
 */
#include "rpc/OperatorThresholdImport.h"

#include <json/json.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "base/PrintLine.h"

namespace trq::rpc {
namespace {

// A unit id names a folder below the operator's folder and nothing else.
bool IsPlainName(const std::string& name) {
    // The id is joined into a path, so a slash or a dot name could leave the folder, and a NUL
    // would cut the path short where it is passed as a C string.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

bool ReadWholeFile(const std::string& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream out;
    out << in.rdbuf();
    text = out.str();
    return true;
}

std::string CompactJson(const Json::Value& value) {
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    return Json::writeString(writer, value) + "\n";
}

std::string Attr(const pugi::xml_node& node, const char* name) {
    return node.attribute(name).value();
}

// The instance file's devices and signals in the pending instance's form.
Json::Value InstanceFromXml(const pugi::xml_document& doc) {
    Json::Value instance(Json::objectValue);
    for (pugi::xml_node dev : doc.child("SU").child("DeviceList").children()) {
        if (dev.type() != pugi::node_element) continue;
        // operator[] creates a missing member as null, so only the first sighting gets a new
        // object; a repeated DeviceID adds its signals to the same one.
        Json::Value& signals = instance[Attr(dev, "DeviceID")];
        if (signals.isNull()) signals = Json::Value(Json::objectValue);
        for (pugi::xml_node sig : dev.children()) {
            if (sig.type() != pugi::node_element) continue;
            Json::Value entry;
            entry["SPID"] = Attr(sig, "SPID");
            entry["OptionID"] = Attr(sig, "OptionID");
            signals[Attr(sig, "SPID")] = entry;
        }
    }
    return instance;
}

}  // namespace

OperatorThresholdImport::OperatorThresholdImport(OperatorImportServices services)
    : services_(std::move(services)) {}

int OperatorThresholdImport::LoadStdSPConfigOptionDic() {
    const std::string suid = services_.config_key("SUId");
    const std::string path = services_.folder + suid + "/StdSPConfigOptionDic.xml";
    std::string text;
    if (!IsPlainName(suid) || !ReadWholeFile(path, text)) return -1;
    if (text == option_dic_text_) return 0;

    option_dic_text_ = text;
    // The handles point into the document that load_buffer is about to discard, so they go first;
    // the index stays empty when the new text does not parse.
    signal_nodes_.clear();
    if (!option_dic_.load_buffer(text.data(), text.size())) {
        PrintLine(path + " not exist");
        return -2;
    }
    try {
        // When an SPID is repeated, its last Signal element wins.
        for (const pugi::xpath_node& node :
             option_dic_.select_nodes("/StdSPConfigOptionDic/DeviceTypeList/DeviceType/Signal"))
            signal_nodes_[Attr(node.node(), "SPID")] = node.node();
    } catch (const pugi::xpath_exception& e) {
        PrintLine(std::string("xpath_exception:") + e.what());
    }
    PrintLine("parse " + path + "  ok");
    return 0;
}

int OperatorThresholdImport::ImportThresholds() {
    Json::Value instance;
    if (!LoadInstance(instance)) return -1;
    // A pending text that parses to something other than an object, such as an array, counts as
    // done with no devices.
    if (!instance.isObject()) return 0;
    for (const std::string& device_id : instance.getMemberNames()) {
        const Json::Value result = DeviceResult(instance[device_id]);
        const std::string text = CompactJson(result);
        PrintLine(device_id + " " + text);
        // Nothing matched: the device keeps what the front end stored.
        if (!result.isNull()) services_.update_device_threshold(device_id, text);
        PrintLine("Device " + device_id + " done");
    }
    return 0;
}

bool OperatorThresholdImport::LoadInstance(Json::Value& instance) {
    std::string suid;
    std::string pending;
    if (!services_.cache_get("SUID", suid)) suid.clear();
    if (!suid.empty() && !services_.cache_get(suid, pending)) pending.clear();
    // The result is ignored: when the file cannot be read, the dictionary loaded earlier stays in
    // use.
    LoadStdSPConfigOptionDic();

    if (!pending.empty()) {
        Json::CharReaderBuilder builder;
        const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        std::string errors;
        // Unreadable JSON becomes an empty object, so the import ends with 0 and touches no
        // device; the XML file is not tried instead.
        if (!reader->parse(pending.data(), pending.data() + pending.size(), &instance, &errors))
            instance = Json::Value(Json::objectValue);
        // A pending instance is used once.
        services_.cache_set_text(suid, "", 60);
        return true;
    }
    const std::string path = services_.folder + suid + "/SUConfigInstance.xml";
    pugi::xml_document doc;
    if (!IsPlainName(suid) || !doc.load_file(path.c_str())) {
        PrintLine(path + " not exist");
        return false;
    }
    PrintLine("load " + path);
    instance = InstanceFromXml(doc);
    return true;
}

Json::Value OperatorThresholdImport::DeviceResult(const Json::Value& signals) const {
    Json::Value result;  // stays null while no signal matched
    if (!signals.isObject()) return result;
    for (const std::string& spid : signals.getMemberNames()) {
        PrintLine("keyStr1:" + spid);
        pugi::xml_node signal = FindSignal(spid);
        // A miss is retried with the last four characters set to 0010, so 12345678 looks for
        // 12340010. The size test keeps the subtraction from wrapping on shorter ids.
        if (!signal && spid.size() >= 4) {
            const std::string variant = spid.substr(0, spid.size() - 4) + "0010";
            PrintLine("keyStr2:" + variant);
            signal = FindSignal(variant);
        }
        if (!signal) {
            PrintLine("miss!");
            continue;
        }
        const Json::Value& entry = signals[spid];
        const Json::Value option_id = entry.isObject() ? entry["OptionID"] : Json::Value();
        // The result is keyed by the instance's own spid even when the variant matched. A numeric
        // id such as 5 becomes the text 5; an object or array counts as an empty id.
        AddOption(signal, spid, option_id.isConvertibleTo(Json::stringValue) ? option_id.asString() : "",
                  result);
    }
    return result;
}

pugi::xml_node OperatorThresholdImport::FindSignal(const std::string& spid) const {
    const auto found = signal_nodes_.find(spid);
    return found == signal_nodes_.end() ? pugi::xml_node() : found->second;
}

bool OperatorThresholdImport::AddOption(const pugi::xml_node& signal, const std::string& spid,
                                        const std::string& option_id, Json::Value& result) {
    // Built for the log lines only; the query below does not use it.
    const std::string xpath = "OptionList/Option[@OptionID='" + option_id + "']";
    PrintLine("xPath:" + xpath);
    try {
        // The id is a variable of the query, never part of its text.
        pugi::xpath_variable_set vars;
        vars.set("id", option_id.c_str());
        const pugi::xpath_query query("OptionList/Option[@OptionID=$id]", &vars);
        const pugi::xml_node option = signal.select_node(query).node();
        if (!option) {
            PrintLine(xpath + " Not found");
            return false;
        }
        // Reached only after a match: this access turns result from null into an object, which is
        // what makes ImportThresholds store it. An attribute the option lacks is stored as an
        // empty text.
        Json::Value& entry = result[spid];
        entry["BDelay"] = Attr(option, "StartDelay");
        entry["EDelay"] = Attr(option, "EndDelay");
        entry["AlarmLevel"] = Attr(option, "AlarmLevel");
        entry["AlarmThreshold"] = Attr(option, "AlarmThreshold");
        return true;
    } catch (const pugi::xpath_exception& e) {
        PrintLine(std::string("xpath_exception:") + e.what());
        return false;
    }
}

}  // namespace trq::rpc
