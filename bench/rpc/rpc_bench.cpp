// ApiCall round trips per second: RefreshVDevice (the cheapest method) over
// one and eight connections of the C++ client, and the same through the
// python3-thrift client for reference, against one in-process server on
// loopback. The lines the server prints per call go to a discarding stream
// so that they do not mix with the figures.
#include <benchmark/benchmark.h>

#include <iostream>
#include <memory>
#include <streambuf>
#include <string>

#include "rpc/ThriftServerHandler.h"
#include "tests/rpc/FakeRpcServices.h"
#include "tests/rpc/RpcTestServer.h"
#include "tests/support/ProcessRunner.h"

namespace {

int ServerPort() {
    static trq::test::RpcTestServer server(
        [] { return std::make_shared<ThriftServerHandler>(std::make_shared<trq::test::FakeRpcServices>()); });
    static const int port = server.WaitListening();
    return port;
}

// One connection per benchmark thread.
void BM_RefreshVDevice(benchmark::State& state) {
    trq::test::RpcClient client(ServerPort());
    std::int32_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(client.api->RefreshVDevice(++i));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RefreshVDevice)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

// The python client makes its own calls and reports its rate.
void BM_PythonClientRefreshVDevice(benchmark::State& state) {
    const int calls = 5000;
    double rate = 0;
    for (auto _ : state) {
        const auto r = trq::test::RunProcess("/usr/bin/python3",
                                             {TRQ_RPC_PY_CLIENT, TRQ_RPC_PY_GEN_DIR,
                                              std::to_string(ServerPort()), "bench", std::to_string(calls)},
                                             {}, std::chrono::minutes(5));
        if (!r.exited || r.status != 0) {
            state.SkipWithError(("python client failed: " + r.err).c_str());
            return;
        }
        rate = std::stod(r.out);
    }
    state.counters["calls_per_second"] = rate;
}
BENCHMARK(BM_PythonClientRefreshVDevice)->Iterations(3)->Unit(benchmark::kMillisecond);

class NullBuffer : public std::streambuf {
  protected:
    int overflow(int c) override { return c; }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

}  // namespace

int main(int argc, char** argv) {
    std::ostream figures(std::cout.rdbuf());
    NullBuffer discard;
    std::cout.rdbuf(&discard);
    benchmark::Initialize(&argc, argv);
    benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
    reporter.SetOutputStream(&figures);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::cout.rdbuf(figures.rdbuf());
    return 0;
}
