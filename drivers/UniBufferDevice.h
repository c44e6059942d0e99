// A device whose reading is one opaque block of bytes. A finished poll round
// (RoundDone) sends the block to the controller as one report of type Type,
// hands the pending threshold inputs over in one batch and offers the block
// for raw history. In b_mode 3 the settings also carry per-signal alarm
// identities, collected at InitSetting.
//
// Binary contract: the one new virtual operation, RunCheckThreshold, follows
// the base's last slot (ClosePort).
//
// Threads: called one operation at a time by the device core; no lock.
#pragma once

#include <json/value.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/PrintLine.h"
#include "drivers/JsonText.h"
#include "vdevice/TRQSPDevice.h"

template <class Base, int Type>
class UniBufferDevice : public Base {
  public:
    ~UniBufferDevice() override = default;

    // Stores a reading; a reading of another length gets a new vector, so a
    // holder of the old one keeps its bytes. Returns 1.
    int LoadFromBuffer(const char* bytes, int len) override {
        if (len < 0) len = 0;
        if (len != data_len) {
            data_len = len;
            data = std::make_shared<std::vector<unsigned char>>(static_cast<size_t>(len));
        }
        std::copy(bytes, bytes + len, data->begin());
        this->has_data = true;
        this->last_update = std::time(nullptr);
        return 1;
    }

    // Ends the current poll round; before any reading it reports an empty block.
    void RoundDone() override {
        this->has_data = true;
        this->first_round_flag = true;
        this->second_round_flag = false;
        this->alarm_flag = false;
        RunCheckThreshold();
        this->last_update = std::time(nullptr);
        const std::shared_ptr<std::vector<unsigned char>> block = data;
        this->SendSP(Type, block->data(), static_cast<unsigned>(data_len), false);
        this->Reset();
        this->alarm_flag = this->alarm_flag || this->DoBatchCheckThreshold(this->rules) != 0;
        this->SaveDeviceHistory(block->data(), static_cast<unsigned>(data_len));
        this->rules.clear();
    }

    int InitSetting(const Json::Value& settings) override {
        const Json::Value& app = settings.isObject() ? settings["appSetting"] : Json::Value::nullSingleton();
        if (app.isObject() && !app["b_mode"].isNull()) b_mode = ParseLeadingInt(trq::JsonText(app["b_mode"]));
        if (b_mode == 3) {
            trq::PrintLine("here 1");
            const Json::Value& thresholds =
                settings.isObject() ? settings["thresholdSetting"] : Json::Value::nullSingleton();
            if (!thresholds.isNull()) {
                trq::PrintLine("here 2");
                if (thresholds.isObject()) CollectIdentities(thresholds);
            }
        }
        return Base::InitSetting(settings);
    }

    // Builds the reading just before it is sent; nothing here.
    virtual void RunCheckThreshold() {}

  protected:
    int32_t data_len = 0;
    std::shared_ptr<std::vector<unsigned char>> data = std::make_shared<std::vector<unsigned char>>();
    int32_t b_mode = 1;
    std::map<std::string, std::string> nm_alarm_ids;
    std::map<std::string, std::string> signal_names;

  private:
    // A base-10 integer at the start of text; 0 when there is none.
    static int32_t ParseLeadingInt(const std::string& text) {
        const long n = std::strtol(text.c_str(), nullptr, 10);
        if (n > INT32_MAX) return INT32_MAX;
        if (n < INT32_MIN) return INT32_MIN;
        return static_cast<int32_t>(n);
    }

    // Appends member key's text and ";" to id, or reports it missing.
    void AppendPiece(const Json::Value& signal, const char* key, std::string& id) {
        const Json::Value& piece = signal[key];
        if (piece.isNull()) {
            trq::PrintLine(this->data_id, " ", key, " is missing");
        } else {
            id += trq::JsonText(piece);
        }
        id += ";";
    }

    void CollectIdentities(const Json::Value& thresholds) {
        for (const std::string& key : thresholds.getMemberNames()) {
            trq::PrintLine("here ", key);
            const Json::Value& signal = thresholds[key];
            if (!signal.isObject()) continue;
            if (!signal["SignalName"].isNull()) signal_names[key] = trq::JsonText(signal["SignalName"]);
            std::string id;
            AppendPiece(signal, "NMAlarmID", id);
            AppendPiece(signal, "ID", id);
            AppendPiece(signal, "SignalNumber", id);
            trq::PrintLine("tessary:", key, ":", id, " level:", this->levels[key],
                           " value:", this->values[key]);
            nm_alarm_ids[key] = id;
        }
    }
};

extern template class UniBufferDevice<TRQSPDevice, 6000>;
