// The second operator edition's B service: answers the live-data request
// from the unit's devices and the unit status request itself, and forwards
// every other request to the local SOAP service.
//
// Everything it holds is built by the constructor and only read afterwards,
// so several workers call Handle at once without a lock.
#pragma once

#include <json/value.h>

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/Records.h"
#include "north/b/BClients.h"
#include "north/b/BMapping.h"
#include "north/b/SoapKit.h"

class VDeviceInterface;

namespace pugi {
class xml_document;
class xml_node;
}  // namespace pugi

namespace trq::b {

// The device manager's I/O control: (data_id, code, in, in length, out, out
// length, returned length, while_locked) -> result. while_locked, when not
// empty, runs right after the device's answer with the device's lock still
// held: the one moment what the device handed out may be read.
using DeviceIoControlFn =
    std::function<int(std::uint32_t data_id, int code, const void* in, int in_len, void* out, int out_len,
                      int& ret, const std::function<void()>& while_locked)>;
// The device object of a data_id, or null.
using DeviceLookupFn = std::function<std::shared_ptr<VDeviceInterface>(std::uint32_t data_id)>;
// I/O control straight on the device the lookup finds; -3 when there is none.
// No manager lock stands around such a device: while_locked runs right after
// its answer (tests and benchmarks, where nothing else changes it meanwhile).
DeviceIoControlFn IoControlThroughLookup(DeviceLookupFn lookup);

// The cache's int read: true with value set when the key holds one.
using CacheIntFn = std::function<bool(const std::string& key, int& value)>;

// 803: the device answers 0 and, when it hands out its values directly,
// writes a pointer to its Json::Value into the output and sets the returned
// length to the pointer size. The device owns the object and goes on
// updating it: the caller copies it while the device's lock is held and
// never deletes it.
constexpr int kActionValueObject = 803;
// 801: the values as zero-terminated JSON text, or -1 with the needed length
// when the output is too small.
constexpr int kActionValueJson = 801;
constexpr int kJsonBufferSize = 8096;
// The largest buffer a device may ask for on the retry.
constexpr int kJsonRetryLimit = 1024 * 1024;

struct DalventSources {
    std::vector<boost::shared_ptr<device>> devices;  // every device row, ascending id
    std::string ini_root = "./ini/";
    DeviceIoControlFn io_control;
    CacheIntFn cache_int;
    ForwardTarget forward;
};

}  // namespace trq::b

class DalventBService : public webcc::SoapService {
  public:
    // A mapping file that cannot be read is reported for its device, which
    // gets an empty key map.
    explicit DalventBService(trq::b::DalventSources sources);

    bool Handle(const webcc::SoapRequest& request, webcc::SoapResponse* response) override;

    static std::string RunShellCommand(const char* command);

  private:
    struct DeviceValue {
        Json::Value value;
        bool from_json = false;  // came through action 801
    };

    trq::b::KeyMap LoadKeyMap(const device& row) const;
    std::string LiveData(const pugi::xml_document& request, const std::string& suid) const;
    std::optional<DeviceValue> ReadDeviceValue(std::uint32_t data_id) const;
    std::optional<DeviceValue> ReadDeviceJson(std::uint32_t data_id) const;
    void AppendDevice(pugi::xml_node& devlist, const device& row, const DeviceValue& value) const;
    void AppendSemaphore(pugi::xml_node& dev, const device& row, const Json::Value& value,
                         const std::string& key, const std::string& sid, const std::string& time) const;
    int AlarmLevel(std::uint32_t data_id, const std::string& sid) const;
    static std::string StatusAnswer(const std::string& suid);

    trq::b::DalventSources sources_;
    std::map<std::uint32_t, trq::b::KeyMap> key_maps_;
    std::map<std::uint32_t, std::map<std::string, int>> alarm_levels_;
};
