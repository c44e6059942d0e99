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
//                     writes nowhere).
#include <benchmark/benchmark.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include <string>

#include "HUXApiCall.h"
#include "base/Clock.h"
#include "base/Options.h"
#include "drivers/BuiltinDrivers.h"
#include "drivers/HuxConnection.h"
#include "tests/drivers/FakeHuxService.h"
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

void BM_HuxRound(benchmark::State& state) {
    const int requests = static_cast<int>(state.range(0));
    const bool paused = state.range(1) != 0;
    if (!paused) trq::SetTimeHooks({{}, [](std::chrono::microseconds) {}});
    FakeHuxService service;
    FakeHuxService::Device script;
    for (int i = 0; i < requests; ++i) script.requests.push_back("req" + std::to_string(i));
    script.json = R"({"v":1})";
    service.Script(1, script);
    hux_server_ip = "127.0.0.1";
    hux_server_port = service.Port();
    auto ctrl = std::make_shared<NullController>();
    auto dev = trq::MakeOutsideDriverDevice("rx4400-bench");
    dev->Init(ctrl, 1, Json::Value());
    unsigned char answer = 'a';
    for (auto _ : state) {
        if (dev->RefreshStatus() != 1) state.SkipWithError("no request");
        while (dev->process(&answer, 1) != 0) {
        }
    }
    state.counters["mandated_pause_ms"] = paused ? 50.0 * requests : 0.0;
    trq::SetTimeHooks({});
}
BENCHMARK(BM_HuxRound)
    ->ArgNames({"requests", "paused"})
    ->ArgsProduct({{1, 4, 16}, {0}})
    ->Args({1, 1})
    ->Args({4, 1})
    ->Args({16, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
