// The protocol-parsing service path against the fake service on loopback:
//   BM_HuxRoundTrip   one HUXApiCall exchange (GetCommand with a 16-byte
//                     request, Parse of a 32-byte answer): calls per second;
//                     "bare" is the reference: the same calls over a plain
//                     Thrift socket without our time-outs and size limits;
//   BM_HuxRound       one device round of n requests through TRQ3rdDriver
//                     (RefreshStatus, then one answer per request), with the
//                     mandated 50 ms pause before each next request either
//                     kept ("paused") or taken out by the time seam, so the
//                     round's own cost shows beside the pauses. Serial write
//                     and line time are not included (the controller here
//                     writes nowhere);
//   BM_HuxPtyRound    the same round with the serial leg: each request is
//                     a Modbus read written to the pty of trq-serial-sim,
//                     whose answer goes to the service's Parse (pauses kept
//                     or taken out as above).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>
#include <unistd.h>

#include <string>

#include "HUXApiCall.h"
#include "base/Clock.h"
#include "drivers/BuiltinDrivers.h"
#include "drivers/HuxConnection.h"
#include "tests/drivers/FakeHuxService.h"
#include "tests/tools/SimLine.h"
#include "tools/serial-sim/ModbusFrame.h"
#include "vdevice/TRQSPDevice.h"

using trq::test::FakeHuxService;

namespace {

class NullController : public TRQController {
  public:
    int AddAlert(unsigned, int, const std::string&, const std::string&, const std::string&, int) override {
        return 1;
    }
    int RestoreAlert(unsigned, int, const std::string&, int) override { return 1; }
    int HasAlert(unsigned, int, const std::string&, int) override { return 0; }
};

// Writes the device's requests to a serial line.
class LineController : public NullController {
  public:
    explicit LineController(int fd) : fd_(fd) {}
    int SendData(unsigned, const unsigned char* data, unsigned len) override {
        return write(fd_, data, len) == static_cast<ssize_t>(len) ? 1 : 0;
    }

  private:
    int fd_;
};

// A client as Thrift makes it by default: no time-outs, default limits.
trq::HuxConnection BareConnection(int port) {
    using namespace apache::thrift;
    auto socket = std::make_shared<transport::TSocket>("127.0.0.1", port);
    trq::HuxConnection c;
    c.transport = std::make_shared<transport::TBufferedTransport>(socket, 512, 512);
    c.client = std::make_shared<hux_api::HUXApiCallClient>(
        std::make_shared<protocol::TBinaryProtocol>(c.transport, 0, 0, false, true));
    return c;
}

void BM_HuxRoundTrip(benchmark::State& state) {
    FakeHuxService service;
    service.Script(1, {{std::string(16, 'q')}, 32, "{}"});
    trq::HuxConnection c = state.range(0) != 0 ? BareConnection(service.Port())
                                               : trq::MakeHuxConnection("127.0.0.1", service.Port());
    c.transport->open();
    c.client->Register("rx4400-bench", 1, 1);
    const std::string answer(32, 'a');
    for (auto _ : state) {
        hux_api::GetCommandRet r;
        c.client->GetCommand(r, 1);
        benchmark::DoNotOptimize(c.client->Parse(1, answer));
    }
    state.counters["calls_per_s"] = benchmark::Counter(2.0 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HuxRoundTrip)->ArgName("bare")->Arg(0)->Arg(1)->UseRealTime();

// The service with a cycle of n requests (Modbus reads of slave 1, which it
// parses, when modbus) and the device that asks it; without paused the
// driver's 50 ms pauses are taken out by the time seam.
struct RoundSite {
    RoundSite(const benchmark::State& state, bool modbus, std::shared_ptr<TRQController> controller)
        : requests(static_cast<int>(state.range(0))),
          paused(state.range(1) != 0),
          ctrl(std::move(controller)) {
        if (!paused) trq::SetTimeHooks({{}, [](std::chrono::microseconds) {}});
        FakeHuxService::Device script;
        script.modbus = modbus;
        for (int i = 0; i < requests; ++i) {
            const auto r = trq::sim::EncodeReadRequest(1, static_cast<std::uint16_t>(i), 1);
            script.requests.emplace_back(r.begin(), r.end());
        }
        service.Script(1, script);
        dev = trq::MakeOutsideDriverDevice("rx4400-bench", {"127.0.0.1", service.Port()});
        dev->Init(ctrl, 1, Json::Value());
    }
    void Report(benchmark::State& state) const {
        state.counters["mandated_pause_ms"] = paused ? 50.0 * requests : 0.0;
    }
    ~RoundSite() { trq::SetTimeHooks({}); }

    const int requests;
    const bool paused;
    std::shared_ptr<TRQController> ctrl;  // the device holds it weakly
    FakeHuxService service;
    std::shared_ptr<TRQSPDevice> dev;
};

void BM_HuxRound(benchmark::State& state) {
    RoundSite site(state, false, std::make_shared<NullController>());
    unsigned char answer = 'a';
    for (auto _ : state) {
        if (site.dev->RefreshStatus() != 1) state.SkipWithError("no request");
        while (site.dev->process(&answer, 1) != 0) {
        }
    }
    site.Report(state);
}

// Hands what arrives on fd to the device until its turn is over; false when
// the line stays quiet for a second.
bool AnswerRound(TRQSPDevice& dev, int fd) {
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) return false;
        unsigned char buf[256];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        if (dev.process(buf, static_cast<unsigned>(n)) == 0) return true;
    }
}

void BM_HuxPtyRound(benchmark::State& state) {
    trq::test::SimLine line({"-e", "reg 1 0 const 7"});
    RoundSite site(state, true, std::make_shared<LineController>(line.fd()));
    for (auto _ : state) {
        if (site.dev->RefreshStatus() != 1 || !AnswerRound(*site.dev, line.fd())) {
            state.SkipWithError("the round did not finish");
            break;
        }
    }
    site.Report(state);
}

void RoundArgs(benchmark::internal::Benchmark* b) {
    b->ArgNames({"requests", "paused"})
        ->ArgsProduct({{1, 4, 16}, {0}})
        ->Args({1, 1})
        ->Args({4, 1})
        ->Args({16, 1})
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
}
BENCHMARK(BM_HuxRound)->Apply(RoundArgs);
BENCHMARK(BM_HuxPtyRound)->Apply(RoundArgs);

}  // namespace

BENCHMARK_MAIN();
