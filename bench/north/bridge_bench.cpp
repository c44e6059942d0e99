// Serial-over-TCP bridge next to ser2net on the same pty, and the live
// view's push path. Run through bench/north/bench-bridge.sh, which sends the
// daemon's per-chunk lines to /dev/null and the figures to the terminal.
//
// The bridge runs on the real port manager; the port layer's 50 ms pause
// before each write runs on the simulated clock, so client-to-port figures
// are what the bridge costs beyond that mandated pause (ser2net has none).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <thread>

#include "north/Tcp2SpSession.h"
#include "north/ws_listener.h"
#include "north/ws_session.h"
#include "tests/north/bridge/PortSite.h"
#include "tests/north/bridge/TcpTestClient.h"
#include "tests/north/liveview/WsTestClient.h"

using trq::test::PortSite;
using trq::test::TcpTestClient;
using trq::test::WsTestClient;

namespace {

constexpr int kBridged = 2;  // bridge and ser2net
constexpr int kWatched = 3;  // live view
constexpr int kUnwatched = 4;
constexpr unsigned short kSer2netPort = 19502;

// A loop of one thread, as the daemon's network loop that serves the live view.
class NetLoop {
  public:
    NetLoop() : thread_([this] { io_.run(); }) {}
    ~NetLoop() {
        guard_.reset();
        io_.stop();
        thread_.join();
    }
    boost::asio::io_context& io() { return io_; }

  private:
    boost::asio::io_context io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_{
        io_.get_executor()};
    std::thread thread_;
};

// The loops as the daemon makes them (main/main.cpp): the bridge and the
// ports on a sample loop made with a concurrency hint of 1, so what a handler
// posts runs on its own thread rather than waking another; the live view on
// a network loop of its own.
struct World {
    PortSite site{{kBridged, kWatched, kUnwatched}, 4, 1};
    NetLoop net;
    std::shared_ptr<Tcp2SpSession> bridge;
    std::shared_ptr<ws_listener> listener;
    pid_t ser2net = -1;

    World() {
        bridge = std::make_shared<Tcp2SpSession>(site.io(), site.manager(), 0, kBridged, 115200);
        bridge->Start();
        listener = std::make_shared<ws_listener>(
            net.io(), boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
        listener->run(site.manager());
    }
    ~World() { StopSer2net(); }
    // Hands the pty to ser2net: the daemon's port is closed first so only
    // one reader takes its bytes. 0 when ser2net never listened (in a
    // namespace with only loopback it cannot resolve its own accepter
    // address and waits on, so it is stopped at once).
    unsigned short Ser2net() {
        if (ser2net >= 0) return ser2net > 0 ? kSer2netPort : 0;
        site.manager().CloseSP(kBridged);
        const std::string conf = "/tmp/trq-bench-ser2net.yaml";
        std::ofstream(conf) << "connection: &bench\n  accepter: tcp,127.0.0.1," << kSer2netPort
                            << "\n  connector: serialdev," << site.pty(kBridged).slavePath()
                            << ",115200n81,local\n";
        const pid_t parent = getpid();
        ser2net = fork();
        if (ser2net == 0) {
            // Dies with the benchmark, even when that aborts.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(127);
            execlp("ser2net", "ser2net", "-n", "-c", conf.c_str(), "-P", "/tmp/trq-bench-ser2net.pid",
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 500; ++i) {  // until it listens
            try {
                TcpTestClient probe(kSer2netPort);
                return kSer2netPort;
            } catch (const std::exception&) {
                usleep(10000);
            }
        }
        StopSer2net();
        ser2net = 0;  // not started again
        return 0;
    }

  private:
    // ser2net ignores SIGTERM while its configuration failed: it is killed
    // when it has not ended after two seconds.
    void StopSer2net() {
        if (ser2net <= 0) return;
        kill(ser2net, SIGTERM);
        for (int i = 0; i < 200; ++i) {
            if (waitpid(ser2net, nullptr, WNOHANG) == ser2net) return;
            usleep(10000);
        }
        kill(ser2net, SIGKILL);
        waitpid(ser2net, nullptr, 0);
    }
};

World& TheWorld() {
    static World w;
    return w;
}

// A client served by the bridge or by ser2net: its first byte reached the
// pty. Null, with the benchmark skipped, when ser2net is not there to serve.
std::unique_ptr<TcpTestClient> Served(benchmark::State& state, bool ser2net) {
    const unsigned short port = ser2net ? TheWorld().Ser2net() : TheWorld().bridge->port();
    if (port == 0) {
        state.SkipWithError("ser2net did not listen on 127.0.0.1 (a namespace with only loopback?)");
        return nullptr;
    }
    auto c = std::make_unique<TcpTestClient>(port);
    c->Send("S");
    TheWorld().site.pty(kBridged).ReadMaster(1);
    return c;
}

void PortToClientLatency(benchmark::State& state, bool ser2net) {
    auto& pty = TheWorld().site.pty(kBridged);
    auto client = Served(state, ser2net);
    if (!client) return;
    for (auto _ : state) {
        pty.WriteMaster("x");
        if (client->Read(1).size() != 1) state.SkipWithError("lost byte");
    }
}

void ClientToPortLatency(benchmark::State& state, bool ser2net) {
    auto& pty = TheWorld().site.pty(kBridged);
    auto client = Served(state, ser2net);
    if (!client) return;
    for (auto _ : state) {
        client->Send("y");
        if (pty.ReadMaster(1).size() != 1) state.SkipWithError("lost byte");
    }
}

void PortToClientThroughput(benchmark::State& state, bool ser2net) {
    auto& pty = TheWorld().site.pty(kBridged);
    auto client = Served(state, ser2net);
    if (!client) return;
    const std::string block(64 * 1024, 'p');
    for (auto _ : state) {
        std::thread writer([&] { pty.WriteMaster(block); });
        if (client->Read(block.size()).size() != block.size()) state.SkipWithError("lost bytes");
        writer.join();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block.size()));
}

void ClientToPortThroughput(benchmark::State& state, bool ser2net) {
    auto& pty = TheWorld().site.pty(kBridged);
    auto client = Served(state, ser2net);
    if (!client) return;
    const std::string block(64 * 1024, 'c');
    for (auto _ : state) {
        std::thread sender([&] { client->Send(block); });
        if (pty.ReadMaster(block.size()).size() != block.size()) state.SkipWithError("lost bytes");
        sender.join();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block.size()));
}

// Port-to-client latency while a browser that reads nothing watches the same
// port through the live view.
void PortToClientLatencyStalledBrowser(benchmark::State& state) {
    WsTestClient browser(TheWorld().listener->port(), "", 4096);
    browser.Send("3");
    browser.Read();
    PortToClientLatency(state, false);
}

void InjectTexts(int index, int count) {
    const std::string chunk(100, 'w');
    for (int i = 0; i < count; ++i) {
        TheWorld().site.manager().InjectRecv(index, reinterpret_cast<const unsigned char*>(chunk.data()),
                                             100);
    }
}

// Texts a reading browser receives per second (100-byte chunks, 300-byte texts).
void WsTextsPerSession(benchmark::State& state) {
    WsTestClient browser(TheWorld().listener->port());
    browser.Send(std::to_string(kWatched + 1));
    browser.Read();
    constexpr int kBatch = 64;
    for (auto _ : state) {
        InjectTexts(kWatched, kBatch);
        for (int i = 0; i < kBatch; ++i) {
            if (!browser.Read()) state.SkipWithError("lost text");
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

// The cost of one push on the port's thread, with a browser that has
// stopped reading and with nobody watching.
void PushStalledBrowser(benchmark::State& state) {
    WsTestClient browser(TheWorld().listener->port(), "", 4096);
    browser.Send(std::to_string(kWatched + 1));
    browser.Read();
    const auto dropped = ws_session::dropped_total();
    for (auto _ : state) InjectTexts(kWatched, 1);
    state.counters["dropped"] = static_cast<double>(ws_session::dropped_total() - dropped);
}

void PushUnwatched(benchmark::State& state) {
    for (auto _ : state) InjectTexts(kUnwatched, 1);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    for (const bool s : {false, true}) {
        // All of the bridge's figures come before ser2net takes the pty.
        const std::string who = s ? "ser2net/" : "trq_bridge/";
        benchmark::RegisterBenchmark((who + "port_to_client_latency").c_str(), PortToClientLatency, s)
            ->UseRealTime();
        benchmark::RegisterBenchmark((who + "client_to_port_latency").c_str(), ClientToPortLatency, s)
            ->UseRealTime();
        benchmark::RegisterBenchmark((who + "port_to_client_bytes").c_str(), PortToClientThroughput, s)
            ->UseRealTime();
        benchmark::RegisterBenchmark((who + "client_to_port_bytes").c_str(), ClientToPortThroughput, s)
            ->UseRealTime();
        if (!s) {
            benchmark::RegisterBenchmark("trq_bridge/port_to_client_latency_stalled_browser",
                                         PortToClientLatencyStalledBrowser)
                ->UseRealTime();
            benchmark::RegisterBenchmark("ws/texts_per_session", WsTextsPerSession)->UseRealTime();
            benchmark::RegisterBenchmark("ws/push_stalled_browser", PushStalledBrowser)->UseRealTime();
            benchmark::RegisterBenchmark("ws/push_unwatched", PushUnwatched)->UseRealTime();
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
