// The serial device used when no driver plug-in serves a model. It adapts one
// of three outside ways of reading a device to the device core's poll cycle:
//   ModeQuery     a legacy library's "Query" reads the whole device in one
//                 call and hands each value to a callback;
//   ModeHux       the local protocol-parsing service builds every request and
//                 parses every answer; this class only moves the bytes;
//   ModeQuorvane  the site-infrastructure operator's JSON replies, step by
//                 step (no requests exist yet, so such a device stays quiet).
// Every completed round reports a JSON reading as type 6000.
//
// Threads: the device core calls one operation at a time on its poll strand;
// every service call is synchronous and bounded by the connection's time-outs.
#pragma once

#include <json/reader.h>
#include <json/value.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "core/PluginApi.h"
#include "drivers/HuxConnection.h"
#include "drivers/UniBufferDevice.h"

class DevManager;
class SharedLibrary;
namespace apache::thrift::transport {
class TTransport;
}
namespace hux_api {
class HUXApiCallClient;
}

class TRQ3rdDriver : public UniBufferDevice<TRQSPDevice, 6000> {
  public:
    enum Mode : int32_t { ModeQuery = 0, ModeHux = 1, ModeQuorvane = 2 };

    // ModeQuery over the library in the slot (its "Query"; none when the slot
    // is empty or the library lacks it). The library opens the device's port
    // itself, so ports, when given, lets go of it first; it outlives the
    // device.
    TRQ3rdDriver(const std::string& model, std::unique_ptr<SharedLibrary>* library, DevManager* ports = nullptr);
    // ModeQuorvane for "quorvane-" models, else ModeHux (not yet connected)
    // to the protocol-parsing service at `hux`.
    explicit TRQ3rdDriver(const std::string& model, trq::HuxAddress hux = {});
    ~TRQ3rdDriver() override;

    int InitSetting(const Json::Value& settings) override;
    int RefreshStatus() override;
    int process(unsigned char* bytes, unsigned len) override;
    // ModeHux: a round whose values the service cannot give reports nothing.
    void RoundDone() override;
    void RunCheckThreshold() override;

    static void QueryCallback(int point_id, void* record, void* context);
    void SetValue(int point_id, float value);

  protected:
    Mode mode;
    QueryFunction query = nullptr;
    std::string comStr = "COM";
    std::string paraStr = "9600,N,8,1";
    Json::Value values{Json::objectValue};  // point key -> value, plus "更新时间"
    bool changed = false;
    int32_t port_type = 1;
    std::shared_ptr<apache::thrift::transport::TTransport> transport;
    std::shared_ptr<hux_api::HUXApiCallClient> client;
    bool first_request_kept = false;
    std::string first_request;
    bool round_finished = false;
    bool registered = false;
    int32_t sp_port = 0;
    bool sp_index_given = false;  // without it no port is ours to close
    DevManager* ports_ = nullptr;  // ModeQuery: where the port is closed; null: nowhere
    trq::HuxAddress hux_;          // ModeHux: the service
    int32_t step_count = 0;
    int32_t step = 0;
    Json::CharReaderBuilder reader;

  private:
    int RefreshQuery();
    int RefreshHux();
    int ProcessHux(unsigned char* bytes, unsigned len);
    int ProcessQuorvane(unsigned char* bytes, unsigned len);
    bool Register(const char* failure_text);
    // The service's next request (empty: none); prints its ret with trace_format.
    std::string NextRequest(const char* trace_format);
    bool FetchServiceReading();
    void OpenTransport();
    // Prints text and the failure, then ends the transport.
    void ServiceFailed(const char* text, const std::exception& e);
    void CloseTransport();
    void EndTransport();
    void SendBytes(const std::string& bytes);
    void StoreValuesReading();
};

// The communication library of legacy drivers. This system has none: the
// handle is null and closing does nothing.
void* OpenComm(const std::string& library, const std::string& port, const std::string& parameters,
               int port_type, int timeout_ms, int* status);
int CloseComm(void* handle);

// ModeQuorvane requests and frames; none exist yet.
std::string GetStepCommand(int step);
int ExtractFrame(const unsigned char* buffer, unsigned len, int step, std::string& json);
