/*
 * Fits three ways of reading a device into one poll cycle: RefreshStatus starts a poll, process
 * takes the answer bytes and RoundDone reports the reading. With a library the whole round runs
 * inside RefreshStatus. With the service, requests are fetched and sent one by one until the first
 * of them comes round again, which ends the round. A failed service call drops both the connection
 * and the registration, and a later refresh registers anew. Values collected here become the
 * reading in RunCheckThreshold, while the service's reading is fetched before the base class
 * reports.
 */
#include "drivers/TRQ3rdDriver.h"

#include <thrift/Thrift.h>
#include <thrift/transport/TTransport.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>

#include "HUXApiCall.h"
#include "base/Clock.h"
#include "base/PrintLine.h"
#include "core/SharedLibrary.h"
#include "drivers/HuxConnection.h"
#include "drivers/JsonText.h"
#include "drivers/QueryRecord.h"
#include "ports/DevManager.h"
#include "vdevice/JsonInt.h"

using apache::thrift::TException;

namespace {

const char kQuorvanePrefix[] = "quorvane-";
constexpr unsigned kQuorvaneMinFrame = 4;  // up to this fill length more bytes are awaited

std::string LocalTimeText() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

}  // namespace

void* OpenComm(const std::string&, const std::string&, const std::string&, int, int, int*) {
    return nullptr;
}

int CloseComm(void*) {
    return 0;
}

std::string GetStepCommand(int) {
    return {};
}

int ExtractFrame(const unsigned char*, unsigned, int, std::string&) {
    return -1;
}

TRQ3rdDriver::TRQ3rdDriver(const std::string& model, std::unique_ptr<SharedLibrary>* library, DevManager* ports)
    : mode(ModeQuery), ports_(ports) {
    device_type = model;
    address = 1;
    // Looked up once, and only the function pointer is kept, so the library must stay loaded while
    // the device is in use. With an empty slot query stays null and each refresh counts as result
    // 0.
    if (library && *library) query = (*library)->GetFunction<QueryFunction>(kQuerySymbol);
    outside_port = true;
}

TRQ3rdDriver::TRQ3rdDriver(const std::string& model, trq::HuxAddress hux)
    : mode(ModeHux), hux_(std::move(hux)) {
    device_type = model;
    address = 1;
    // The prefix has 9 characters, so the size test lets through just the names long enough to
    // hold it.
    if (model.size() > 8 && model.compare(0, 9, kQuorvanePrefix) == 0) {
        mode = ModeQuorvane;
    } else {
        // Only the service mode gets a transport and a client; hux_ is kept because EndTransport
        // builds every replacement connection from it.
        trq::HuxConnection c = trq::MakeHuxConnection(hux_);
        transport = std::move(c.transport);
        client = std::move(c.client);
    }
    baud = 9600;
}

TRQ3rdDriver::~TRQ3rdDriver() {
    if (transport) CloseTransport();
}

int TRQ3rdDriver::InitSetting(const Json::Value& settings) {
    // The base class goes first because baud, parity and stop_bits, used for paraStr below, are
    // inherited fields.
    UniBufferDevice::InitSetting(settings);
    const Json::Value& app = settings.isObject() ? settings["appSetting"] : Json::Value::nullSingleton();
    std::int64_t n = 0;
    if (vdevice::ReadIntSetting(app, "sp_index", n)) {
        // A number past 32 bits names no port: cut to 32 bits it would name
        // another device's, which the query mode then closes.
        const bool fits = n > std::numeric_limits<int32_t>::min() && n <= std::numeric_limits<int32_t>::max();
        // The lower bound is strict because n - 1 must fit too. An sp_index of 10 gives sp_port 9
        // and COM10; 0 gives sp_port -1 and COM1, and leaves sp_index_given false, so no port is
        // closed.
        sp_port = fits ? static_cast<int32_t>(n - 1) : -1;
        sp_index_given = fits && n >= 1;
        // Every port is named by its own number (COM10 for port 10).
        comStr = "COM" + std::to_string(n >= 1 ? n : 1);
        trq::PrintLine("comStr is ", comStr);
    }
    if (vdevice::ReadIntSetting(app, "port_type", std::numeric_limits<int32_t>::min(),
                                std::numeric_limits<int32_t>::max(), port_type)) {
        trq::PrintLine("port_type is ", port_type);
    }
    // Parity 1 at 9600 baud with one stop bit gives "9600,e,8,1"; any parity other than 1 or 2
    // becomes "n".
    const char* letter = parity == 1 ? "e" : parity == 2 ? "o" : "n";
    paraStr = std::to_string(baud) + "," + letter + ",8," + std::to_string(stop_bits);
    // The result is ignored on purpose of the flow: after a failure registered is false and
    // RefreshHux tries again.
    if (mode == ModeHux) Register("InitSetting: ");
    return 1;
}

int TRQ3rdDriver::RefreshStatus() {
    switch (mode) {
        case ModeQuery:
            return RefreshQuery();
        case ModeHux:
            return RefreshHux();
        case ModeQuorvane:
            if (step_count == 0) return 0;
            SendBytes(GetStepCommand(1));
            step = 1;
            return 1;
    }
    return 0;
}

int TRQ3rdDriver::process(unsigned char* bytes, unsigned len) {
    if (mode == ModeHux) return ProcessHux(bytes, len);
    if (mode == ModeQuorvane) return ProcessQuorvane(bytes, len);
    return 1;
}

void TRQ3rdDriver::RoundDone() {
    // The fetch must come before the base class's RoundDone, which sends whatever block is stored.
    // If it fails, Reset ends the round without sending the previous reading again.
    if (mode == ModeHux && !FetchServiceReading()) {
        Reset();
        return;
    }
    UniBufferDevice::RoundDone();
}

void TRQ3rdDriver::RunCheckThreshold() {
    // ModeHux's reading was fetched by RoundDone, right before this hook.
    if (mode == ModeQuery || mode == ModeQuorvane) StoreValuesReading();
}

void TRQ3rdDriver::QueryCallback(int point_id, void* record, void* context) {
    if (!record || !context) return;
    QueryPointRecord r;
    // Both copies use memcpy because the alignment is not guaranteed: the float occupies bytes 1
    // to 4 of the value bytes.
    std::memcpy(&r, record, sizeof r);
    if (!r.value) return;
    float value = 0.0f;
    std::memcpy(&value, r.value + 1, sizeof value);
    static_cast<TRQ3rdDriver*>(context)->SetValue(point_id, value);
}

void TRQ3rdDriver::SetValue(int point_id, float value) {
    // Point 7 is stored under the key "7". Entries are not removed between rounds, so a point
    // missing from a later round keeps its last value.
    values[std::to_string(point_id)] = static_cast<double>(value);
    changed = true;
}

int TRQ3rdDriver::RefreshQuery() {
    // The library opens the port itself, so the system lets go of it first.
    if (sp_index_given && ports_) ports_->CloseSP(sp_port);
    trq::PrintLine("comStr:", comStr, " paraStr:", paraStr);
    int status = 0;
    void* handle = OpenComm("./comm_std_serial.so", comStr, paraStr, port_type, 3000, &status);
    std::printf("ALBA refresh %x %x\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)),
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(handle)));
    // Cleared just before the query so that it tells whether this call delivered a value; one
    // delivered value completes the round even when the result is not 1.
    changed = false;
    const int result = query ? query(handle, address, &TRQ3rdDriver::QueryCallback, this) : 0;
    CloseComm(handle);
    std::printf("ALBA ret is %d\n", result);
    std::fflush(stdout);
    if (result == 1 || changed) RoundDone();
    return 0;
}

int TRQ3rdDriver::RefreshHux() {
    // A service that cannot be reached or fails leaves the poll outstanding,
    // so the device core counts missed answers as for a silent device.
    if (!registered && !Register("HUX Register failed:")) {
        TRQSPDevice::RefreshStatus();
        return 1;
    }
    TRQSPDevice::RefreshStatus();
    // The request that closed the last round is also the first of this one and was already
    // fetched, so the kept copy is sent instead of asking the service again.
    if (round_finished) {
        round_finished = false;
        SendBytes(first_request);
        return 1;
    }
    try {
        const std::string request = NextRequest("GetCommand ret is %d\n");
        if (request.empty()) return 0;
        // The first request after a registration is the cycle's marker: ProcessHux compares later
        // requests with it to find the end of a round.
        if (!first_request_kept) {
            first_request = request;
            first_request_kept = true;
        }
        SendBytes(request);
        return 1;
    } catch (const TException& e) {
        ServiceFailed("HUX GetCommand failed:", e);
        return 1;
    }
}

int TRQ3rdDriver::ProcessHux(unsigned char* bytes, unsigned len) {
    // Without the service nothing can be parsed; the poll times out.
    if (!registered) return 1;
    try {
        const int reply = client->Parse(data_id, std::string(reinterpret_cast<char*>(bytes), len));
        std::printf("process reply is %d\n", reply);
        std::fflush(stdout);
        // Only a reply of 1 moves on to the next request; with any other value nothing is sent and
        // the round stays open.
        if (reply != 1) return 1;
        trq::SleepMs(50);
        const std::string request = NextRequest("ret1 is %d\n");
        if (request.empty()) return 1;
        // With requests A, B, C, the round ends when A is handed out again after C's answer. A
        // device with a single request ends its round after one answer.
        if (first_request_kept && request == first_request) {
            // Set before RoundDone, because a failed fetch in there clears it again through
            // EndTransport.
            round_finished = true;
            trq::PrintLine("HUX get data,rounddone");
            RoundDone();
            return 0;
        }
        SendBytes(request);
        return 1;
    } catch (const TException& e) {
        ServiceFailed("HUX process failed:", e);
        return 0;
    }
}

int TRQ3rdDriver::ProcessQuorvane(unsigned char* bytes, unsigned len) {
    // Checked before the copy, so a chunk that would overrun recv_buffer is never written.
    if (recv_len + len > kReceiveBufferSize) {
        Reset();
        return 0;
    }
    std::memcpy(recv_buffer + recv_len, bytes, len);
    recv_len += len;
    // At least 5 bytes are needed: after chunks of 3 and 2 bytes, the first call waits and the
    // second goes on to extraction.
    if (recv_len <= kQuorvaneMinFrame) return 1;
    std::string text;
    const int r = ExtractFrame(recv_buffer, recv_len, step, text);
    recv_len = 0;
    if (r == 0) return 1;
    Json::Value reply;
    std::string errors;
    std::unique_ptr<Json::CharReader> parser(reader.newCharReader());
    // isObject is tested before the lookup because naming a member of an array or a scalar throws.
    // Text that does not parse leaves values as they were.
    if (parser->parse(text.data(), text.data() + text.size(), &reply, &errors) && reply.isObject() &&
        reply["meterInfo"].isArray()) {
        for (const Json::Value& meter : reply["meterInfo"]) {
            if (meter.isObject()) values[trq::JsonText(meter["meterId"])] = trq::JsonText(meter["val"]);
        }
    }
    ++step;
    std::printf("quorvStep_ %d\n", step);
    std::fflush(stdout);
    if (step < step_count) {
        SendBytes(GetStepCommand(step));
        return 1;
    }
    trq::PrintLine("round done? crash");
    RoundDone();
    return 0;
}

bool TRQ3rdDriver::Register(const char* failure_text) {
    try {
        OpenTransport();
        // The later calls identify the device by data_id alone, so this must succeed before any of
        // them. The flags change only after it returns without throwing.
        client->Register(device_type, data_id, address);
        registered = true;
        // A new registration may start another request cycle.
        first_request_kept = false;
        first_request.clear();
        round_finished = false;
        return true;
    } catch (const TException& e) {
        ServiceFailed(failure_text, e);
        return false;
    }
}

// The ret code is only printed; callers judge by the returned bytes. A Thrift exception passes
// through to the caller, which must handle it, and trace_format must hold exactly one int
// conversion.
std::string TRQ3rdDriver::NextRequest(const char* trace_format) {
    hux_api::GetCommandRet r;
    client->GetCommand(r, data_id);
    std::printf(trace_format, r.ret);
    std::fflush(stdout);
    return std::move(r.buf);
}

bool TRQ3rdDriver::FetchServiceReading() {
    try {
        OpenTransport();
        std::string json;
        client->GetJson(json, data_id);
        // Only stores the bytes; the base class's RoundDone sends them afterwards.
        LoadFromBuffer(json.data(), static_cast<int>(json.size()));
        return true;
    } catch (const TException& e) {
        ServiceFailed("RunCheckThreshold GetJson: ", e);
        return false;
    }
}

void TRQ3rdDriver::OpenTransport() {
    // A connection that is still open is reused, so repeated calls cost nothing.
    if (!transport->isOpen()) transport->open();
}

void TRQ3rdDriver::ServiceFailed(const char* text, const std::exception& e) {
    trq::PrintLine(text, e.what());
    EndTransport();
}

// The destructor calls this too, so a Thrift exception from closing must not escape.
void TRQ3rdDriver::CloseTransport() {
    try {
        transport->close();  // flushes what is buffered, which may fail on a broken link
    } catch (const TException&) {
    }
}

void TRQ3rdDriver::EndTransport() {
    CloseTransport();
    // A fresh connection: the old buffers may hold half a call, which must
    // never reach the service ahead of the next one.
    trq::HuxConnection c = trq::MakeHuxConnection(hux_);
    transport = std::move(c.transport);
    client = std::move(c.client);
    round_finished = false;
    // Makes the next RefreshHux register first, which also forgets the kept first request.
    registered = false;
}

void TRQ3rdDriver::SendBytes(const std::string& bytes) {
    // The length is passed explicitly, so zero bytes inside a binary request are sent as well.
    SendData(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size()));
}

// Runs inside the base class's RoundDone, just before the block is picked up for sending, so the
// report carries this text and the time of this round.
void TRQ3rdDriver::StoreValuesReading() {
    values["更新时间"] = LocalTimeText();
    const std::string text = trq::JsonLine(values);
    LoadFromBuffer(text.data(), static_cast<int>(text.size()));
}
