// RpcServices double: rows set by the test, every call recorded.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "rpc/RpcServices.h"

namespace trq::test {

class FakeRpcServices : public rpc::RpcServices {
  public:
    // Rows the lookups find.
    std::map<std::uint32_t, rpc::DeviceRow> devices;
    std::map<std::int32_t, rpc::ThresholdRow> thresholds;
    std::vector<rpc::AlertRow> alerts;
    bool store_fails = false;

    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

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
        for (const auto& [id, row] : thresholds) {
            if (row.dev_type == dev_type && row.var_name == var_name) return row;
        }
        return std::nullopt;
    }
    std::optional<rpc::ThresholdRow> SetDeviceTypeVarThreshold(const std::string& dev_type,
                                                               const std::string& var_name,
                                                               const std::string& setting) override {
        Record("SetDeviceTypeVarThreshold " + dev_type + " " + var_name + " " +
               std::to_string(setting.size()));
        if (store_fails) return std::nullopt;
        return rpc::ThresholdRow{99, dev_type, var_name, setting};
    }
    std::vector<rpc::AlertRow> GetAlertList(int status, int offset) override {
        Record("GetAlertList " + std::to_string(status) + " " + std::to_string(offset));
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

  private:
    void Record(const std::string& call) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(call);
    }
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

}  // namespace trq::test
