// A stand-in for the local protocol-parsing service, generated from the same
// interface file as the daemon's client and served over real TCP on loopback.
// Scripted per data_id: the request cycle GetCommand walks (Register starts
// it again), how many answer bytes complete an answer (Parse then returns 1),
// and the GetJson text; or, for Modbus requests, the service parses the
// answers itself and GetJson gives the registers read. Faults per method name: close the connection
// mid-call, reply without a result, never answer (until released), or
// shape a string result oddly.
// Thread-safe; every call is recorded.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace trq::test {

class FakeHuxService {
  public:
    // kUnknownField and kHugeString shape a string result (GetJson): the
    // text behind a field the client does not know, or a length of 1 GB
    // announced and never sent.
    enum class Fault { kNone, kCloseMidCall, kNoResult, kHang, kUnknownField, kHugeString };

    struct Device {
        std::vector<std::string> requests;  // the cycle; empty: GetCommand gives no request
        unsigned answer_bytes = 1;          // bytes since the last request that complete an answer
        std::string json = "{}";
        // The requests are Modbus register reads: Parse returns 1 once the
        // bytes since the last request are its whole answer (2 for a wrong
        // one), and GetJson gives every register read so far as
        // {"ADDR:REG":value,...} instead of json.
        bool modbus = false;
    };

    // Listens on 127.0.0.1 at port (0: any free port).
    explicit FakeHuxService(int port = 0);
    // Releases hung calls and stops; the port then refuses.
    ~FakeHuxService();

    int Port() const;
    void Script(std::int64_t data_id, Device device);
    // Every later call of method meets the fault (kNone clears it); kHang
    // holds calls until the next ReleaseHung.
    void Fail(const std::string& method, Fault fault);
    // Lets hung calls go; they end by closing their connection.
    void ReleaseHung();
    // "Register:model,id,addr", "GetCommand:id", "Parse:id,hex", "GetJson:id".
    std::vector<std::string> Calls() const;
    int Count(const std::string& method) const;
    void ClearCalls();

    struct State;

  private:
    class Server;
    std::shared_ptr<State> state_;
    std::unique_ptr<Server> server_;
};

std::string Hex(const std::string& bytes);

}  // namespace trq::test
