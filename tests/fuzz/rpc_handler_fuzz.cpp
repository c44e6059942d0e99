// The RPC handler's argument decoding on arbitrary strings, through its real
// methods: the relay object of box action 106, the time text of 107, a
// model's alarm setting stored and read back, a device's threshold setting,
// the operator threshold import (108) on its dictionary, instance file and
// pending instance, and the action word of DeviceIoControl. The services
// behind the handler record the calls; the rule text they are handed goes
// through the alarm engine's own rule parser.
//
// Input: a selector byte (bits 0-2 the method, bit 3 a variant, bits 4-7 the
// poll count of the action word), then up to three texts separated by 0x1E.
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "alarm/engine/ThresholdRule.h"
#include "rpc/ThriftServerHandler.h"
#include "tests/fuzz/FuzzSupport.h"
#include "tests/rpc/FakeRpcServices.h"

namespace {

// The rule texts reach the alarm engine's parser, as the daemon's services do.
class ParsingServices : public trq::test::FakeRpcServices {
  public:
    void LoadDeviceThreshold(std::uint32_t, const std::string&, const std::string& setting) override {
        Json::Value root;
        if (!trq::alarm::ParseJsonText(setting, root) || !root.isObject()) return;
        for (const std::string& name : root.getMemberNames()) Parse(root[name]);
    }
    void LoadGlobalDeviceTypeThreshold(const trq::rpc::ThresholdRow& row) override {
        Json::Value root;
        if (trq::alarm::ParseJsonText(row.setting, root)) Parse(root);
    }
    std::optional<trq::rpc::ThresholdRow> SetDeviceTypeVarThreshold(const std::string& dev_type,
                                                                    const std::string& var_name,
                                                                    const std::string& setting) override {
        thresholds[7] = trq::rpc::ThresholdRow{7, dev_type, var_name, setting};
        return thresholds[7];
    }
    int WriteDO(int index, char value) override {
        if (value != '0' && value != '1') __builtin_trap();
        (void)index;
        return 0;
    }

  private:
    static void Parse(const Json::Value& rules) {
        try {
            trq::alarm::ParseRules(rules);
        } catch (const Json::Exception&) {
            // the engine skips such a rule list with a line
        }
    }
};

// The operator's folder for this process: folder + unit + "/".
const std::string& OperatorFolder() {
    static const std::string folder = [] {
        const std::string f = trq::fuzz::ScratchDir() + "operator/";
        ::mkdir(f.c_str(), 0700);
        ::mkdir((f + "unit1").c_str(), 0700);
        return f;
    }();
    return folder;
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::int32_t ImportOperatorThresholds(const std::vector<std::string>& parts, bool pending) {
    const std::string& folder = OperatorFolder();
    WriteFile(folder + "unit1/StdSPConfigOptionDic.xml", parts[0]);
    WriteFile(folder + "unit1/SUConfigInstance.xml", parts[1]);
    trq::rpc::OperatorImportServices s;
    s.config_key = [](const std::string& key) { return key == "SUId" ? "unit1" : ""; };
    s.cache_get = [&](const std::string& key, std::string& value) {
        if (key == "SUID") value = "unit1";
        else if (key == "unit1" && pending) value = parts[2];
        else return false;
        return true;
    };
    s.cache_set_text = [](const std::string&, const std::string&, unsigned) { return true; };
    s.update_device_threshold = [](const std::string&, const std::string& setting) {
        // What the import stores must be JSON the engine reads.
        Json::Value root;
        if (!trq::alarm::ParseJsonText(setting, root) || !root.isObject()) __builtin_trap();
        return 1;
    };
    s.folder = folder;
    ThriftServerHandler handler(std::make_shared<ParsingServices>(), s);
    return handler.DeviceIoControl(0, 108, "");
}

std::int32_t Run(std::uint8_t selector, const std::vector<std::string>& parts) {
    auto services = std::make_shared<ParsingServices>();
    ThriftServerHandler handler(services);
    switch ((selector & 7) % 6) {
        case 0:
            return handler.DeviceIoControl(0, 106 + 1000 * (selector >> 4), parts[0]);
        case 1:
            services->board_name = (selector & 8) ? "kiv" : "ostrel_su";
            return handler.DeviceIoControl(0, 107, parts[0]);
        case 2: {
            handler.SetDevTypeAlertSetting(parts[0], parts[1], parts[2]);
            std::vector<trq_api::TRQAlertSetting> settings;
            handler.GetDevTypeAlertSetting(settings, parts[0], parts[1]);
            return handler.DeviceThresholdChange(7, selector & 8);
        }
        case 3:
            return ImportOperatorThresholds(parts, selector & 8);
        case 4:
            services->devices[5] = trq::rpc::DeviceRow{parts[1], parts[0]};
            return handler.DeviceThresholdFieldChange(5, parts[1]);
        default: {
            // The action word and data_id as a caller may send them.
            std::int64_t data_id = 0;
            std::int32_t action = 0;
            std::memcpy(&data_id, (parts[0] + std::string(8, '\0')).data(), 8);
            std::memcpy(&action, (parts[1] + std::string(4, '\0')).data(), 4);
            if (selector & 8) data_id = 0;
            return handler.DeviceIoControl(data_id, action, parts[2]);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    trq::fuzz::Quiet();
    if (size == 0) return 0;
    try {
        Run(data[0], trq::fuzz::SplitTexts(data + 1, size - 1, 3));
    } catch (const Json::Exception&) {
        // documented: a relay or rule member that is an array or object
        // gets the caller an exception reply
    }
    return 0;
}
