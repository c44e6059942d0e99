// The protocol-service device (and the buffered device base under it) on the
// bytes a serial line may deliver and the answers the local parsing service
// may give: rounds started by RefreshStatus, chunks handed to process, round
// ends with the service's reading. The service is a fake in this process that
// takes its answers from the same input; the controller checks that every
// write is a request the service handed out and every report is its reading.
//
// Input: a flags byte, with bit 2 the device's settings as JSON text up to
// the first 0x1E, then steps; each step byte picks a call of the core, and
// the fake service reads its next answer from the bytes at that point.
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TTransportException.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "HUXApiCall.h"
#include "base/Clock.h"
#include "core/TRQController.h"
#include "drivers/TRQ3rdDriver.h"
#include "tests/fuzz/FuzzSettings.h"
#include "tests/fuzz/FuzzSupport.h"
#include "tests/support/RecordingController.h"

namespace {

using apache::thrift::transport::TTransportException;

// The input, read from the front by the steps and the service alike.
struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos = 0;
    bool Done() const { return pos >= size; }
    std::uint8_t Byte() { return pos < size ? data[pos++] : 0; }
    std::string Bytes(std::size_t n) {
        n = std::min(n, size - std::min(pos, size));
        std::string s(reinterpret_cast<const char*>(data + pos), n);
        pos += n;
        return s;
    }
};

// The parsing service: answers from the input; 0xFF as its first byte is a
// broken connection.
class ScriptedService : public hux_api::HUXApiCallClient {
  public:
    ScriptedService(Input& in, std::shared_ptr<apache::thrift::protocol::TProtocol> p)
        : HUXApiCallClient(std::move(p)), in_(in) {}
    std::set<std::string> handed_out;
    std::string last_json;
    bool json_given = false;

    int32_t Register(const std::string&, const int64_t, const int32_t) override { return Answer(); }
    void GetCommand(hux_api::GetCommandRet& r, const int64_t) override {
        r.ret = Answer();
        r.buf = in_.Bytes(in_.Byte() % 48);
        handed_out.insert(r.buf);
    }
    int32_t Parse(const int64_t, const std::string&) override { return Answer() % 3; }
    void GetJson(std::string& json, const int64_t) override {
        Answer();
        json = in_.Bytes(in_.Byte());
        last_json = json;
        json_given = true;
    }

  private:
    std::uint8_t Answer() {
        const std::uint8_t b = in_.Byte();
        if (b == 0xFF) throw TTransportException(TTransportException::END_OF_FILE, "scripted break");
        return b;
    }
    Input& in_;
};

class CheckingController final : public trq::test::SilentController {
  public:
    ScriptedService* service = nullptr;
    int SendParityData(unsigned, const unsigned char* data, unsigned len, EnumParity) override {
        // Only what the service asked for goes on the line.
        if (service && !service->handed_out.count(std::string(reinterpret_cast<const char*>(data), len)))
            __builtin_trap();
        return 1;
    }
    int SendSP(unsigned, int type, const unsigned char* data, unsigned len, bool) override {
        if (type != 6000) __builtin_trap();
        if (service && (!service->json_given ||
                        std::string(reinterpret_cast<const char*>(data), len) != service->last_json))
            __builtin_trap();
        return 1;
    }
};

// The device with the fake service in place of the connection. A broken call
// makes the driver build a fresh (unopened) connection; it gets the fake again.
class FuzzedDriver : public TRQ3rdDriver {
  public:
    FuzzedDriver(const std::string& model, Input& in) : TRQ3rdDriver(model) {
        if (mode != ModeHux) return;
        memory = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
        service = std::make_shared<ScriptedService>(
            in, std::make_shared<apache::thrift::protocol::TBinaryProtocol>(memory));
        Restore();
    }
    void Restore() {
        if (!service) return;
        transport = memory;
        client = service;
    }
    std::shared_ptr<apache::thrift::transport::TMemoryBuffer> memory;
    std::shared_ptr<ScriptedService> service;
};

Json::Value Settings(bool b_mode_3) {
    Json::Value s;
    s["appSetting"]["sp_index"] = 2;
    s["appSetting"]["timeout"] = 3;
    if (!b_mode_3) return s;
    s["appSetting"]["b_mode"] = "3";
    s["thresholdSetting"]["1"]["SignalName"] = "电压";
    s["thresholdSetting"]["1"]["NMAlarmID"] = "0418001";
    s["thresholdSetting"]["2"]["ID"] = 7;
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    trq::fuzz::Quiet();
    static const bool hooks = (trq::SetTimeHooks({nullptr, [](std::chrono::microseconds) {}}), true);
    (void)hooks;
    if (size == 0) return 0;
    Input in{data, size, 1};
    auto ctrl = std::make_shared<CheckingController>();
    auto driver = std::make_shared<FuzzedDriver>((data[0] & 1) ? "quorvane-m1" : "hux-meter", in);
    ctrl->service = driver->service.get();
    driver->Init(ctrl, 9001, (data[0] & 4) ? trq::fuzz::SettingsText(data, size, in.pos) : Settings(data[0] & 2));
    driver->Restore();
    while (!in.Done()) {
        const std::uint8_t op = in.Byte();
        if (op < 0xC0) {
            // The core hands over its own copy of each received chunk.
            std::string chunk = in.Bytes(op % 64 + 1);
            const int r = driver->process(reinterpret_cast<unsigned char*>(chunk.data()),
                                          static_cast<unsigned>(chunk.size()));
            if (r != 0 && r != 1) __builtin_trap();
        } else if (op < 0xF0) {
            driver->RefreshStatus();
        } else {
            driver->RoundDone();
        }
        driver->Restore();
    }
    return 0;
}
