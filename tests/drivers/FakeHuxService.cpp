/*
 * Runs a scripted Thrift service inside the test process, so that a client can be tried over a
 * real socket against canned devices and faults. A call first meets FaultyProcessor, which spoils
 * it if a fault is set for that method and otherwise passes it to Handler. Handler plays the
 * device script: GetCommand gives the next request, Parse takes the answer in pieces and GetJson
 * returns the result. The control methods and the server threads share one State under one mutex.
 * Held calls must be released before the server is stopped, because each keeps its connection
 * thread busy.
 */
#include "tests/drivers/FakeHuxService.h"

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/server/TThreadedServer.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TServerSocket.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "HUXApiCall.h"
#include "tools/serial-sim/ModbusFrame.h"

using apache::thrift::protocol::TProtocol;
using apache::thrift::server::TServerEventHandler;
using apache::thrift::server::TThreadedServer;
using apache::thrift::transport::TServerSocket;
using apache::thrift::transport::TTransportException;

namespace trq::test {

std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    // The unsigned type matters: as a negative char, a byte such as 0xff would give an index
    // outside the digits.
    for (unsigned char c : bytes) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

// Held by shared pointer in the service object, the handler and the processor, so it lives until
// the last of them is gone.
struct FakeHuxService::State {
    struct Cycle {
        Device device;
        // Index of the request to give out next. It wraps at the end of the script and stays 0
        // when there are no requests.
        size_t next = 0;
        // Answer bytes counted since the last request, for devices that do not use modbus.
        unsigned received = 0;
        std::string request;                   // the last one given
        std::string answer;                    // bytes parsed since it (modbus)
        // Collects registers over all requests. Neither a new request nor Register empties it;
        // only a new Script does.
        std::map<std::string, unsigned> read;  // "ADDR:REG" -> value (modbus)
    };
    mutable std::mutex mutex;
    std::condition_variable released_cv;
    bool released = false;
    std::map<std::int64_t, Cycle> devices;
    std::map<std::string, Fault> faults;
    std::vector<std::string> calls;

    // Takes the mutex itself, which is not recursive, so handlers call it before they lock.
    // Calling it under the lock would block for good.
    void Record(const std::string& call) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(call);
    }
    Fault FaultOf(const std::string& method) {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = faults.find(method);
        return it == faults.end() ? Fault::kNone : it->second;
    }
    // Returns at once if the release has already happened. While it waits the mutex is free, so
    // other calls and ReleaseHung can go on.
    void WaitReleased() {
        std::unique_lock<std::mutex> lock(mutex);
        released_cv.wait(lock, [this] { return released; });
    }
};

namespace {

class Handler : public hux_api::HUXApiCallIf {
  public:
    explicit Handler(std::shared_ptr<FakeHuxService::State> s) : s_(std::move(s)) {}

    int32_t Register(const std::string& model, const int64_t id, const int32_t addr) override {
        s_->Record("Register:" + model + "," + std::to_string(id) + "," + std::to_string(addr));
        std::lock_guard<std::mutex> lock(s_->mutex);
        // An id that was never scripted gets an empty entry here. For a known one the cycle starts
        // again at its first request, with the script and the collected registers kept.
        auto& c = s_->devices[id];
        c.next = 0;
        c.received = 0;
        c.answer.clear();
        return 0;
    }
    void GetCommand(hux_api::GetCommandRet& ret, const int64_t id) override {
        s_->Record("GetCommand:" + std::to_string(id));
        std::lock_guard<std::mutex> lock(s_->mutex);
        auto& c = s_->devices[id];
        // A new request discards a partial answer to the one before.
        c.received = 0;
        c.answer.clear();
        // Reports the index of the request being given, taken before it moves on: a script of two
        // requests returns 0, 1, 0 and so on. Without requests the result is 0 and the buffer is
        // left as it was.
        ret.ret = static_cast<int32_t>(c.next);
        if (c.device.requests.empty()) return;
        ret.buf = c.device.requests[c.next % c.device.requests.size()];
        c.request = ret.buf;
        c.next = (c.next + 1) % c.device.requests.size();
    }
    int32_t Parse(const int64_t id, const std::string& buf) override {
        s_->Record("Parse:" + std::to_string(id) + "," + Hex(buf));
        std::lock_guard<std::mutex> lock(s_->mutex);
        auto& c = s_->devices[id];
        if (c.device.modbus) return ParseModbus(c, buf);
        c.received += static_cast<unsigned>(buf.size());
        // With answer_bytes at 8, pieces of 5 and 3 bytes return 0 and then 1. Only the length
        // counts here, not the content.
        return c.received >= c.device.answer_bytes ? 1 : 0;
    }
    void GetJson(std::string& out, const int64_t id) override {
        s_->Record("GetJson:" + std::to_string(id));
        std::lock_guard<std::mutex> lock(s_->mutex);
        const auto& c = s_->devices[id];
        out = c.device.modbus ? RegistersJson(c.read) : c.device.json;
    }

  private:
    // The answer so far to the last request, a register read.
    static int32_t ParseModbus(FakeHuxService::State::Cycle& c, const std::string& buf) {
        using namespace trq::sim;
        // All pieces so far are decoded again from the start on each call, so an answer may be
        // split at any byte. The result is 0 for more needed, 1 for complete and 2 for an answer
        // that does not fit.
        c.answer += buf;
        const auto* request = reinterpret_cast<const std::uint8_t*>(c.request.data());
        // The answer is checked against the request last given out, which supplies the address and
        // register count it must have. If that request is not a register read, no answer can fit.
        const ParseResult r = ParseRequest(request, c.request.size());
        if (r.status != ParseStatus::kFrame || r.request.function != kReadHoldingRegisters) return 2;
        std::vector<std::uint16_t> values;
        switch (DecodeReadAnswer(reinterpret_cast<const std::uint8_t*>(c.answer.data()), c.answer.size(),
                                 r.request.address, r.request.count, values)) {
            case AnswerStatus::kNeedMore:
                return 0;
            case AnswerStatus::kComplete:
                break;
            default:
                return 2;
        }
        // Keys join the device address and the register number: a read at address 1 from register
        // 100 with values 7 and 8 stores "1:100" as 7 and "1:101" as 8.
        for (size_t i = 0; i < values.size(); ++i)
            c.read[std::to_string(r.request.address) + ":" + std::to_string(r.request.first + i)] = values[i];
        return 1;
    }
    static std::string RegistersJson(const std::map<std::string, unsigned>& read) {
        std::string json = "{";
        // A length above 1 means that an entry already follows the brace, so a comma is needed.
        // The map sorts keys as text, which puts "1:10" before "1:9".
        for (const auto& [key, value] : read)
            json += (json.size() > 1 ? ",\"" : "\"") + key + "\":" + std::to_string(value);
        return json + "}";
    }

    std::shared_ptr<FakeHuxService::State> s_;
};

// The generated processor with the scripted faults in front of it.
class FaultyProcessor : public hux_api::HUXApiCallProcessor {
  public:
    FaultyProcessor(std::shared_ptr<Handler> h, std::shared_ptr<FakeHuxService::State> s)
        : HUXApiCallProcessor(std::move(h)), s_(std::move(s)) {}

  protected:
    bool dispatchCall(TProtocol* in, TProtocol* out, const std::string& name, int32_t seqid,
                      void* ctx) override {
        // The fault is looked up for each call, so a change made by Fail also reaches connections
        // that are already open.
        const FakeHuxService::Fault fault = s_->FaultOf(name);
        if (fault == FakeHuxService::Fault::kNone)
            return HUXApiCallProcessor::dispatchCall(in, out, name, seqid, ctx);
        // The arguments are read and dropped first, so that the next message on this connection
        // starts at the right byte. Handler does not run, so the device script does not advance.
        in->skip(apache::thrift::protocol::T_STRUCT);
        in->readMessageEnd();
        in->getTransport()->readEnd();
        s_->Record(name + ":fault");
        if (fault == FakeHuxService::Fault::kNoResult || fault == FakeHuxService::Fault::kUnknownField ||
            fault == FakeHuxService::Fault::kHugeString) {
            WriteOddReply(out, name, seqid, fault);
            return true;
        }
        // A hanging call sends nothing and keeps its connection open until the release. Then, like
        // the other faults without a reply, it throws, which makes the server close the
        // connection.
        if (fault == FakeHuxService::Fault::kHang) s_->WaitReleased();
        throw TTransportException(TTransportException::END_OF_FILE, "closed by the fake service");
    }

  private:
    // A reply with no result; with an unknown field 9 before the result text
    // "{}"; or with a result that announces 1 GB and ends there.
    static void WriteOddReply(TProtocol* out, const std::string& name, int32_t seqid,
                              FakeHuxService::Fault f) {
        using namespace apache::thrift::protocol;
        out->writeMessageBegin(name, T_REPLY, seqid);
        out->writeStructBegin("result");
        if (f == FakeHuxService::Fault::kUnknownField) {
            out->writeFieldBegin("extra", T_STRING, 9);
            out->writeString("ignored");
            out->writeFieldEnd();
            out->writeFieldBegin("success", T_STRING, 0);
            out->writeString("{}");
            out->writeFieldEnd();
        } else if (f == FakeHuxService::Fault::kHugeString) {
            out->writeFieldBegin("success", T_STRING, 0);
            // In the binary protocol a string is a 32-bit length followed by its bytes. Only the
            // length is written, 1 << 30 or 1073741824, so the reader is left waiting for text
            // that never comes.
            out->writeI32(1 << 30);
        }
        // For kNoResult this is the first thing in the struct, which makes it a well-formed reply
        // with no field set.
        out->writeFieldStop();
        out->writeStructEnd();
        out->writeMessageEnd();
        out->getTransport()->writeEnd();
        out->getTransport()->flush();
    }

    std::shared_ptr<FakeHuxService::State> s_;
};

// Passes on the port once the server is listening. When port 0 was asked for, the system chooses
// one, and it is known only from that moment.
class PortHook : public TServerEventHandler {
  public:
    PortHook(TServerSocket* socket, std::promise<int>* port) : socket_(socket), port_(port) {}
    void preServe() override { port_->set_value(socket_->getPort()); }

  private:
    TServerSocket* socket_;
    std::promise<int>* port_;
};

}  // namespace

class FakeHuxService::Server {
  public:
    Server(std::shared_ptr<State> state, int port) {
        auto socket = std::make_shared<TServerSocket>("127.0.0.1", port);
        auto processor = std::make_shared<FaultyProcessor>(std::make_shared<Handler>(state), state);
        server_ = std::make_unique<TThreadedServer>(
            processor, socket, std::make_shared<apache::thrift::transport::TBufferedTransportFactory>(),
            std::make_shared<apache::thrift::protocol::TBinaryProtocolFactory>());
        std::promise<int> bound;
        std::future<int> bound_port = bound.get_future();
        // The handler must be set before the thread starts serving, or the port could be missed
        // and the constructor would wait forever.
        server_->setServerEventHandler(std::make_shared<PortHook>(socket.get(), &bound));
        thread_ = std::thread([this] { server_->serve(); });
        // Blocks until the socket is bound, so a client may connect as soon as the constructor
        // returns.
        port_ = bound_port.get();
    }
    // Stopping makes serve() return, which the join waits for. The server object must outlive the
    // thread that runs it.
    ~Server() {
        server_->stop();
        thread_.join();
    }
    int Port() const { return port_; }

  private:
    std::unique_ptr<TThreadedServer> server_;
    std::thread thread_;
    int port_ = 0;
};

FakeHuxService::FakeHuxService(int port) : state_(std::make_shared<State>()) {
    server_ = std::make_unique<Server>(state_, port);
}

FakeHuxService::~FakeHuxService() {
    // Has to come before the server goes: a call still held would keep its thread from ending, and
    // the shutdown would wait for it.
    ReleaseHung();
    server_.reset();
}

int FakeHuxService::Port() const {
    return server_->Port();
}

void FakeHuxService::Script(std::int64_t data_id, Device device) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    State::Cycle cycle;
    cycle.device = std::move(device);
    // Replaces the whole entry, so progress, partial answers and collected registers of an earlier
    // script are gone.
    state_->devices[data_id] = std::move(cycle);
}

void FakeHuxService::Fail(const std::string& method, Fault fault) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->faults[method] = fault;
    // Arms the hold again after an earlier release. Other faults leave the flag alone, so setting
    // one does not affect calls already held.
    if (fault == Fault::kHang) state_->released = false;
}

void FakeHuxService::ReleaseHung() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // The flag stays set until the next hang is scripted; a hanging method called in between
    // closes its connection without waiting.
    state_->released = true;
    state_->released_cv.notify_all();
}

std::vector<std::string> FakeHuxService::Calls() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->calls;
}

int FakeHuxService::Count(const std::string& method) const {
    int n = 0;
    // The colon is part of the match, so "Get" does not count "GetJson:7". Faulted calls are
    // recorded as name:fault and are counted as well.
    for (const auto& c : Calls()) n += c.rfind(method + ":", 0) == 0 ? 1 : 0;
    return n;
}

void FakeHuxService::ClearCalls() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->calls.clear();
}

}  // namespace trq::test
