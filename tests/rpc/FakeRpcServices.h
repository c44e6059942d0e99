// RpcServices double: rows, device and board answers set by the test, every
// call recorded; the system actions are a double that records too.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "rpc/RpcServices.h"
#include "tests/rpc/CallLog.h"
#include "tests/rpc/FakeSystemActions.h"

namespace trq::test {

// Answers come from public fields the test fills: lookups search the maps, and device and
// controller calls return preset numbers. Calls that are logged write their name and arguments
// before the answer is chosen, so a failed lookup or store still shows in Calls(). HasController,
// BoardName, ChannelSnapshot and System leave no entry. Only the log and the cache write are
// locked, so set the other fields before other threads start calling.
class FakeRpcServices : public rpc::RpcServices, public CallLog {
  public:
    // Rows the lookups find.
    std::map<std::uint32_t, rpc::DeviceRow> devices;
    // GetDeviceThreshold searches by the map key, while GetDeviceTypeThresholdVar compares the
    // rows' own fields, so keep each key equal to its row's id.
    std::map<std::int32_t, rpc::ThresholdRow> thresholds;
    std::vector<rpc::AlertRow> alerts;
    // Makes SetDeviceTypeVarThreshold return an empty optional; the attempt is still logged.
    bool store_fails = false;
    // Device core answers: the wait's result, and DoorControl's result with
    // the int the device wrote.
    int wait_result = -3;
    int control_result = 0;
    std::int32_t control_output = 0;
    // Controller plug-in: loaded when set, with its answer.
    std::optional<int> controller;
    std::string board_name = "ostrel_su";
    // The board's relays (DO indexes); a write to any other writes nothing.
    std::set<int> relays = {0, 1, 2, 3, 4, 5, 6, 7};
    // Relays whose file cannot be opened: the write is tried and fails.
    std::set<int> broken_relays;
    std::string snapshot = "{\"AI\":{},\"DI\":{\"0\":48},\"DO\":{}}\n";
    // Cache writes (key -> text); a real cache is used where the test gives one.
    std::map<std::string, std::string> cache;
    // Has its own call log, separate from this object's, so the order between a system action and
    // a service call cannot be read from the two.
    FakeSystemActions system;

    std::optional<rpc::DeviceRow> GetDeviceByDataId(std::uint32_t data_id) override {
        Record("GetDeviceByDataId " + std::to_string(data_id));
        auto it = devices.find(data_id);
        if (it == devices.end()) return std::nullopt;
        return it->second;
    }
    std::optional<rpc::ThresholdRow> GetDeviceThreshold(std::int32_t id) override {
        Record("GetDeviceThreshold " + std::to_string(id));
        auto it = thresholds.find(id);
        if (it == thresholds.end()) return std::nullopt;
        return it->second;
    }
    std::optional<rpc::ThresholdRow> GetDeviceTypeThresholdVar(const std::string& dev_type,
                                                               const std::string& var_name) override {
        Record("GetDeviceTypeThresholdVar " + dev_type + " " + var_name);
        // The map is walked in ascending key order, so if two rows share type and name, the one
        // with the lowest key is returned.
        for (const auto& [id, row] : thresholds) {
            if (row.dev_type == dev_type && row.var_name == var_name) return row;
        }
        return std::nullopt;
    }
    std::optional<rpc::ThresholdRow> SetDeviceTypeVarThreshold(const std::string& dev_type,
                                                               const std::string& var_name,
                                                               const std::string& setting) override {
        // Logs the length of the setting, not its text: a setting of "{}" ends the entry with 2.
        Record("SetDeviceTypeVarThreshold " + dev_type + " " + var_name + " " +
               std::to_string(setting.size()));
        if (store_fails) return std::nullopt;
        // The row is built from the arguments with the fixed id 99 and is not added to thresholds,
        // so a later lookup will not find it.
        return rpc::ThresholdRow{99, dev_type, var_name, setting};
    }
    std::vector<rpc::AlertRow> GetAlertList(int status, int offset) override {
        Record("GetAlertList " + std::to_string(status) + " " + std::to_string(offset));
        // Status and offset reach only the log; the whole list is returned whatever they are.
        return alerts;
    }
    void LoadDeviceThreshold(std::uint32_t data_id, const std::string& model,
                             const std::string& setting) override {
        Record("LoadDeviceThreshold " + std::to_string(data_id) + " " + model + " " + setting);
    }
    void LoadGlobalDeviceTypeThreshold(const rpc::ThresholdRow& row) override {
        Record("LoadGlobalDeviceTypeThreshold " + std::to_string(row.id));
    }
    void RemoveGlobalDeviceTypeThreshold(const rpc::ThresholdRow& row) override {
        Record("RemoveGlobalDeviceTypeThreshold " + std::to_string(row.id));
    }
    void LoadDynamicConfig(std::uint32_t data_id) override {
        Record("LoadDynamicConfig " + std::to_string(data_id));
    }
    void NotifyThresholdChanged() override { Record("NotifyThresholdChanged"); }
    int DeviceIoControlWait(std::uint32_t data_id, int code, const std::string& parameter,
                            int polls) override {
        Record("DeviceIoControlWait " + std::to_string(data_id) + " " + std::to_string(code) + " " +
               parameter + " " + std::to_string(polls));
        return wait_result;
    }
    int DeviceIoControl(std::uint32_t data_id, int code, std::int32_t& output) override {
        Record("DeviceIoControl " + std::to_string(data_id) + " " + std::to_string(code));
        // Written whatever control_result is, so a test can pair an error result with an output
        // value.
        output = control_output;
        return control_result;
    }
    void PublishDriverList() override { Record("PublishDriverList"); }
    bool HasController() override { return controller.has_value(); }
    int ControllerIoControl(std::int64_t data_id, int code, const std::string& parameter) override {
        Record("ControllerIoControl " + std::to_string(data_id) + " " + std::to_string(code) + " " +
               parameter);
        // Without a controller the answer is -1, the same as a controller set to -1; HasController
        // tells the two apart.
        return controller.value_or(-1);
    }
    std::string BoardName() override { return board_name; }
    std::string ChannelSnapshot() override { return snapshot; }
    int WriteDO(int index, char value) override {
        // An index outside relays returns before logging, so the log holds only writes that were
        // tried. With the default set, index 8 gives -1 and no entry; index 3 with value '1' logs
        // "WriteDO 3 1" and gives 0, or 1 if 3 is also in broken_relays.
        if (relays.count(index) == 0) return -1;
        Record("WriteDO " + std::to_string(index) + " " + std::string(1, value));
        return broken_relays.count(index) == 0 ? 0 : 1;
    }
    void SetCacheText(const std::string& key, const std::string& text, unsigned expiry) override {
        Record("SetCacheText " + key + " " + std::to_string(expiry));
        // Record has already released the log's mutex here, so the two locks are never held
        // together. The test reads cache without this lock, so it should do so once the writers
        // are done.
        std::lock_guard<std::mutex> lock(cache_mutex_);
        cache[key] = text;
    }
    rpc::SystemActions& System() override { return system; }

  private:
    std::mutex cache_mutex_;
};

}  // namespace trq::test
