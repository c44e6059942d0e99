// Device objects that answer the B interface's value actions as a device
// library would: 803 with a pointer to the value object they own, 801 with
// JSON text (and the "buffer too small" answer), or neither.
#pragma once

#include <json/json.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "core/VDeviceInterface.h"
#include "north/b/DalventBService.h"

namespace trq::test {

class ValueDevice final : public VDeviceInterface {
  public:
    enum class Mode { kObject, kJson, kRawText };
    ValueDevice(unsigned id, Mode mode, Json::Value values)
        : mode_(mode), values_(std::make_unique<Json::Value>(std::move(values))) {
        data_id = id;
    }
    ~ValueDevice() = default;

    int LoadFromBuffer(const char*, int) override { return 1; }

    int DeviceIoControl(int code, const void*, int, void* out, int out_len, int& ret) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (code == trq::b::kActionValueObject) {
            if (mode_ != Mode::kObject) return 0;  // no direct access: returned length stays 0
            // The device's own object, kept on the heap as a plug-in's would be:
            // a caller that freed it would free it twice with the device.
            const Json::Value* own = values_.get();
            std::memcpy(out, &own, sizeof(own));
            ret = sizeof(own);
            return 0;
        }
        if (code != trq::b::kActionValueJson) return -2;
        ++json_calls_;
        const std::string text =
            mode_ == Mode::kRawText ? raw_text_ : Json::writeString(Json::StreamWriterBuilder(), *values_);
        if (static_cast<int>(text.size()) + 1 > out_len) {
            ret = needed_override_ ? needed_override_ : static_cast<int>(text.size());
            return -1;
        }
        std::memcpy(out, text.c_str(), text.size() + 1);
        ret = static_cast<int>(text.size());
        return 0;
    }

    void set_raw_text(std::string text) { raw_text_ = std::move(text); }
    void set_needed_override(int needed) { needed_override_ = needed; }
    int json_calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return json_calls_;
    }
    // The object 803 hands out; the device changes it as its poll cycle would.
    const Json::Value* owned() const { return values_.get(); }
    Json::Value values() {
        std::lock_guard<std::mutex> lock(mutex_);
        return *values_;
    }
    void Set(const std::string& key, const Json::Value& value) {
        std::lock_guard<std::mutex> lock(mutex_);
        (*values_)[key] = value;
    }

  private:
    std::mutex mutex_;
    Mode mode_;
    std::unique_ptr<Json::Value> values_;
    std::string raw_text_;
    int needed_override_ = 0;
    int json_calls_ = 0;
};

}  // namespace trq::test
