// The B service layer after the envelope: the request document, the device
// list it names, the devices' values, their threshold settings and the
// mapping files of the second edition (YAML or INI), through the services'
// real Handle. Forwarded requests go to a closed loopback port (refused at
// once); the unit status request is not sent, as it runs shell commands.
//
// Input: a selector byte (bit 0 INI instead of YAML, bit 1 the first
// edition, bit 2 the mapping file named by model), then up to four texts
// separated by 0x1E: the request's xmlData, the mapping file, the threshold
// setting and the device's value JSON.
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/make_shared.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <fstream>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "north/b/BShared.h"
#include "north/b/DalventBService.h"
#include "north/b/OstrelBService.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

const std::string& MappingRoot() {
    static const std::string root = [] {
        const std::string r = trq::fuzz::ScratchDir() + "mapping/";
        ::mkdir(r.c_str(), 0700);
        return r;
    }();
    return root;
}

// The device's value as action 801 hands it out: the text when it fits, else
// -1 with the length needed. Action 803 hands out no object.
trq::b::DeviceIoControlFn ValueDevice(const std::string& json) {
    auto answer = [json](std::uint32_t data_id, int code, void* out, int out_len, int& ret) {
        ret = 0;
        if (data_id != 31) return -3;
        if (code == trq::b::kActionValueObject) return 0;
        if (code != trq::b::kActionValueJson || !out || out_len <= 0) __builtin_trap();
        if (static_cast<int>(json.size()) >= out_len) {
            ret = static_cast<int>(json.size());
            return -1;
        }
        std::memcpy(out, json.c_str(), json.size() + 1);
        ret = static_cast<int>(json.size());
        return 0;
    };
    // The service reads what the device handed out while the device is held.
    return [answer](std::uint32_t data_id, int code, const void*, int, void* out, int out_len, int& ret,
                    const std::function<void()>& while_locked) {
        const int r = answer(data_id, code, out, out_len, ret);
        if (while_locked) while_locked();
        return r;
    };
}

void CheckAnswer(bool handled, const webcc::SoapResponse& response) {
    if (!handled) return;
    // A live-data answer is a document the centre can read back.
    if (response.result.rfind("<?xml", 0) == 0 && !pugi::xml_document().load_string(response.result.c_str()))
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    trq::fuzz::Quiet();
    if (size == 0) return 0;
    const std::uint8_t selector = data[0];
    const std::vector<std::string> parts = trq::fuzz::SplitTexts(data + 1, size - 1, 4);
    webcc::SoapRequest request;
    request.set_operation("invoke");
    request.AddParameter("xmlData", parts[0]);
    {
        pugi::xml_document doc;
        doc.load_string(parts[0].c_str());
        if (trq::b::TextAt(doc, "Request/PK_Type/Name") == "GET_SUINFO") return 0;
    }
    const trq::b::ForwardTarget closed{"127.0.0.1", "1"};
    webcc::SoapResponse response;
    if (selector & 2) {
        OstrelBService service(closed);
        CheckAnswer(service.Handle(request, &response), response);
        return 0;
    }
    const std::string& root = MappingRoot();
    const std::string name = (selector & 4) ? "meter-x" : "31";
    std::remove((root + "31.yaml").c_str());
    std::remove((root + "31.ini").c_str());
    std::remove((root + "meter-x.yaml").c_str());
    std::remove((root + "meter-x.ini").c_str());
    std::ofstream(root + name + ((selector & 1) ? ".ini" : ".yaml"), std::ios::binary) << parts[1];

    trq::b::DalventSources sources;
    auto row = boost::make_shared<device>();
    row->data_id = 31;
    row->model = "meter-x";
    row->device_id = "D31";
    row->threshold_setting = parts[2];
    sources.devices.push_back(row);
    sources.ini_root = root;
    sources.io_control = ValueDevice(parts[3]);
    sources.cache_int = [](const std::string& key, int& value) {
        value = static_cast<int>(key.size() % 3);
        return true;
    };
    sources.forward = closed;
    DalventBService service(sources);
    CheckAnswer(service.Handle(request, &response), response);
    return 0;
}
