// Driver plug-in "simmodbus": a serial device that polls a Modbus-RTU
// slave (such as trq-serial-sim) for holding registers. Settings in
// "appSetting": "addr" (slave address), "reg_first" (first register, 0 by
// default) and "reg_count" (1 to 125, 2 by default).
//
// A round: RefreshStatus writes one read request; process gathers the answer.
// A complete answer ends the round through RoundDone: the register bytes go
// up as one report (type 6000) and each register "reg<N>" goes to the
// threshold check. A bad or refused answer ends the turn without a report.
//
// I/O control: code 6 writes one holding register (function 6) with the
// parameter "REG=VALUE" (both decimal, 0 to 65535); it answers 0 when the
// request went out, -4 for a parameter it cannot read, and 2 (busy) while an
// exchange of its own is in progress, which it then gives up so that a retry
// goes through. Code 7 asks for the write's result in the output int: -1
// until the echo came back, then 1 (echoed) or 0 (refused, garbled, given
// up, or no write at all). Code 310, the linkage engine's set-value command,
// writes the same way with the parameter {"signal_id":"regN","SetValue":V}
// (-4 when it names no register). Other codes are not supported (-2).
#include <json/reader.h>

#include <cstring>
#include <sstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/serial-sim/ModbusFrame.h"
#include "vdevice/JsonInt.h"
#include "vdevice/Provider.h"

namespace {

constexpr int kReportType = 6000;
constexpr int kWriteCode = 6;
constexpr int kSetValueCode = 310;
constexpr int kBusy = 2;
constexpr int kBadParameter = -4;

// "REG=VALUE", both whole decimal numbers within 16 bits.
bool ReadWriteParameter(const std::string& text, std::uint16_t& reg, std::uint16_t& value) {
    const auto eq = text.find('=');
    if (eq == std::string::npos) return false;
    auto number = [](const std::string& word, std::uint16_t& out) {
        if (word.empty() || word.size() > 5 || word.find_first_not_of("0123456789") != std::string::npos)
            return false;
        const unsigned long n = std::stoul(word);
        out = static_cast<std::uint16_t>(n);
        return n <= 0xFFFF;
    };
    return number(text.substr(0, eq), reg) && number(text.substr(eq + 1), value);
}

// The set-value command's parameter as "REG=VALUE"; empty when unreadable.
std::string SetValueParameter(const std::string& text) {
    Json::Value v;
    std::istringstream in(text);
    if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &v, nullptr) || !v.isObject()) return {};
    const std::string signal = v["signal_id"].isString() ? v["signal_id"].asString() : "";
    const Json::Value& value = v["SetValue"];
    if (signal.rfind("reg", 0) != 0) return {};
    if (value.isString()) return signal.substr(3) + "=" + value.asString();
    if (value.isUInt()) return signal.substr(3) + "=" + std::to_string(value.asUInt());
    return {};
}

class SimModbusDevice : public TRQSPDevice {
  public:
    SimModbusDevice() { device_type = "simmodbus"; }

    int InitSetting(const Json::Value& settings) override {
        const Json::Value& app = settings.isObject() ? settings["appSetting"] : Json::Value::nullSingleton();
        int n = 0;
        if (vdevice::ReadIntSetting(app, "reg_first", 0, 0xFFFF, n)) first_ = static_cast<std::uint16_t>(n);
        if (vdevice::ReadIntSetting(app, "reg_count", 1, trq::sim::kMaxReadCount, n))
            count_ = static_cast<std::uint16_t>(n);
        return TRQSPDevice::InitSetting(settings);
    }

    // Always awaits an answer once it has asked: a request the port could not
    // write then shows as a missed poll rather than as a device with nothing
    // to say.
    int RefreshStatus() override {
        if (writing_) Reset();  // a new round gives up a write still unanswered
        TRQSPDevice::RefreshStatus();
        const auto request = trq::sim::EncodeReadRequest(address, first_, count_);
        SendParityData(request.data(), static_cast<unsigned>(request.size()),
                       static_cast<EnumParity>(parity));
        return 1;
    }

    int process(unsigned char* data, unsigned len) override {
        TRQSPDevice::process(data, len);
        if (len > kReceiveBufferSize - recv_len) return Abandon();
        std::copy(data, data + len, recv_buffer + recv_len);
        recv_len += len;
        return writing_ ? TakeWriteAnswer() : TakeReadAnswer();
    }

    int DeviceIoControl(int code, const void* in, int in_len, void* out, int out_len, int& ret) override {
        if (code == kWriteCode + 1)
            return Answer(out, out_len, ret, write_state_ == kPending ? -1 : write_state_);
        if (code != kWriteCode && code != kSetValueCode)
            return TRQSPDevice::DeviceIoControl(code, in, in_len, out, out_len, ret);
        if (IsProcessing()) {
            Reset();
            return Answer(out, out_len, ret, 0, kBusy);
        }
        std::uint16_t reg = 0, value = 0;
        std::string text(static_cast<const char*>(in ? in : ""), in && in_len > 0 ? in_len : 0);
        if (code == kSetValueCode) text = SetValueParameter(text);
        if (!ReadWriteParameter(text, reg, value)) return kBadParameter;
        TRQSPDevice::RefreshStatus();
        writing_ = true;
        write_state_ = kPending;
        write_reg_ = reg;
        write_value_ = value;
        const auto request = trq::sim::EncodeWriteRequest(address, reg, value);
        SendParityData(request.data(), static_cast<unsigned>(request.size()),
                       static_cast<EnumParity>(parity));
        return Answer(out, out_len, ret, 0);
    }

    void Reset() override {
        if (write_state_ == kPending) write_state_ = kFailed;
        writing_ = false;
        TRQSPDevice::Reset();
    }

  private:
    static constexpr int kFailed = 0, kDone = 1, kPending = 2;

    static int Answer(void* out, int out_len, int& ret, std::int32_t value, int result = 0) {
        if (out && out_len >= 4) {
            std::memcpy(out, &value, 4);
            ret = 4;
        }
        return result;
    }

    int TakeWriteAnswer() {
        const auto status =
            trq::sim::DecodeWriteAnswer(recv_buffer, recv_len, address, write_reg_, write_value_);
        if (status == trq::sim::AnswerStatus::kNeedMore) return 1;
        if (status == trq::sim::AnswerStatus::kComplete) write_state_ = kDone;
        Reset();
        return 0;
    }

    int TakeReadAnswer() {
        std::vector<std::uint16_t> regs;
        switch (trq::sim::DecodeReadAnswer(recv_buffer, recv_len, address, count_, regs)) {
            case trq::sim::AnswerStatus::kNeedMore:
                return 1;
            case trq::sim::AnswerStatus::kComplete:
                Store(regs);
                RoundDone();
                return 0;
            default:
                return Abandon();
        }
    }

  public:
    // Reports the reading, ends the round, then checks the thresholds.
    void RoundDone() override {
        has_data = true;
        last_update = std::time(nullptr);
        SendSP(kReportType, reading_.data(), static_cast<unsigned>(reading_.size()), false);
        Reset();
        DoBatchCheckThreshold(rules);
        rules.clear();
    }

    // A reading as reported: the registers' bytes, high byte first.
    int LoadFromBuffer(const char* data, int len) override {
        if (len < 0 || len % 2 != 0) return 0;
        std::vector<std::uint16_t> regs;
        for (int i = 0; i < len; i += 2)
            regs.push_back(static_cast<std::uint16_t>(static_cast<unsigned char>(data[i]) << 8 |
                                                      static_cast<unsigned char>(data[i + 1])));
        Store(regs);
        rules.clear();
        has_data = true;
        return 1;
    }

    float Get_Value(unsigned, const std::string& key) const override {
        const auto it = values.find(key);
        if (it == values.end()) throw std::out_of_range("数据未就绪");
        return it->second;
    }

  private:
    int Abandon() {
        Reset();
        return 0;
    }

    void Store(const std::vector<std::uint16_t>& regs) {
        reading_.clear();
        rules.clear();
        for (std::size_t i = 0; i < regs.size(); ++i) {
            reading_.push_back(static_cast<unsigned char>(regs[i] >> 8));
            reading_.push_back(static_cast<unsigned char>(regs[i] & 0xFF));
            rule_value rule;
            rule.key = rule.label = "reg" + std::to_string(first_ + i);
            rule.value = regs[i];
            rule.signal_index = static_cast<int>(i);
            values[rule.key] = rule.value;
            rules.push_back(rule);
        }
    }

    std::uint16_t first_ = 0;
    std::uint16_t count_ = 2;
    bool writing_ = false;  // the outstanding exchange is a write
    int write_state_ = kFailed;
    std::uint16_t write_reg_ = 0, write_value_ = 0;
    std::vector<unsigned char> reading_;
};

class SimModbusProvider : public TRQSPDeviceProvider {
  public:
    TRQSPDevice* create() override { return new SimModbusDevice; }
};

}  // namespace

extern "C" void get_providers(std::vector<std::shared_ptr<Provider>>& out) {
    out.push_back(std::make_shared<SimModbusProvider>());
}
