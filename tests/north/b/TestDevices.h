// Device objects that answer the B interface's value actions as a device
// library would: 803 with a copy of their values, 801 with JSON text (and
// the "buffer too small" answer), or neither.
#pragma once

#include <json/json.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "core/VDeviceInterface.h"
#include "north/b/DalventBService.h"

namespace trq::test {

class ValueDevice : public VDeviceInterface {
  public:
    enum class Mode { kObject, kJson, kRawText };
    ValueDevice(unsigned id, Mode mode, Json::Value values) : mode_(mode), values_(std::move(values)) {
        data_id = id;
    }
    ~ValueDevice() = default;

    int LoadFromBuffer(const char*, int) override { return 1; }

    int DeviceIoControl(int code, const void*, int, void* out, int out_len, int& ret) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (code == trq::b::kActionValueObject) {
            if (mode_ != Mode::kObject) return 0;  // no direct access: returned length stays 0
            auto* copy = new Json::Value(values_);
            std::memcpy(out, &copy, sizeof(copy));
            ret = sizeof(copy);
            return 0;
        }
        if (code != trq::b::kActionValueJson) return -2;
        ++json_calls_;
        const std::string text =
            mode_ == Mode::kRawText ? raw_text_ : Json::writeString(Json::StreamWriterBuilder(), values_);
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

  private:
    std::mutex mutex_;
    Mode mode_;
    Json::Value values_;
    std::string raw_text_;
    int needed_override_ = 0;
    int json_calls_ = 0;
};

}  // namespace trq::test
