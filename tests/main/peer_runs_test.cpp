// The whole daemon against peers that stall or only listen: a central server
// that completes TLS but never answers the login, a serial-bridge client that
// connects and then does nothing, one that only listens to a polled port, and
// live-view clients that freeze with their sockets open; the idle time-outs
// those rest on, which start-up refuses when negative; and an RPC port that
// another program holds at start-up.
//
// The central run waits out the keepalive limit (a minute and more); it is
// named DISABLED_ and run by bench/daemon/fault-runs.sh
// (--gtest_also_run_disabled_tests).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

#include "base/CentralDefaults.h"
#include "tests/north/bridge/TcpTestClient.h"
#include "tests/north/liveview/RawWsClient.h"
#include "tests/support/CentralServer.h"
#include "tests/support/FaultSite.h"
#include "tests/support/PtyPair.h"

namespace {

using namespace std::chrono_literals;
using trq::test::ChildProcess;
using trq::test::FaultSite;
using trq::test::RawWsClient;
using trq::test::Result;
using trq::test::Seconds;
using trq::test::WaitUntil;
using Clock = std::chrono::steady_clock;

class PeerRun : public ::testing::Test {
  protected:
    PeerRun() : site_(SERIAL_SIM_BINARY, SIMMODBUS_PLUGIN) {}

    std::unique_ptr<ChildProcess> StartDaemon(std::vector<std::string> extra) {
        extra.insert(extra.end(), {"--web_port", "1"});
        return std::make_unique<ChildProcess>(TRQDEVICE_BINARY, trq::test::TestDaemonArgs(extra),
                                              site_.path());
    }

    // A polled port: serial index 0 with one simulated device, bridged on
    // 9500, the daemon's refresh every second.
    std::unique_ptr<ChildProcess> StartPolledSite(std::vector<std::string> extra) {
        site_.AddLine(0, {"reg 1 0 const 11"});
        site_.WriteBoard();
        site_.Device(601, 1, R"({"addr":1})");
        site_.SetConfig("sp1", "9600");
        extra.insert(extra.end(), {"--refresh_interval", "1", "--ws_port", std::to_string(kWsPort)});
        auto daemon = StartDaemon(extra);
        EXPECT_TRUE(daemon->WaitForOutput("sp25 not configured, pass\n")) << daemon->Output();
        return daemon;
    }

    static constexpr unsigned short kWsPort = 18081;
    FaultSite site_;
};

// The server takes the connection and the login frame and then stays
// silent: the daemon closes the session once the keepalive limit has passed
// since the handshake, and its next check connects and logs in again.
TEST_F(PeerRun, DISABLED_CentralServerThatNeverAnswersTheLoginIsReplaced) {
    trq::test::CentralServerPki pki(trq::kDefaultKeyPass);
    for (const char* f : {"rootca.pem", "device.crt", "device.key"})
        std::filesystem::copy_file(pki.file(f), site_.file(f),
                                   std::filesystem::copy_options::overwrite_existing);
    const std::string ip = "127.0.0.44";
    trq::test::CentralServer server(pki, ip);
    auto daemon = StartDaemon({"--server_addr", ip, "--server_port", std::to_string(server.port()),
                               "--broker_server_ip", "127.0.0.45"});
    ASSERT_TRUE(WaitUntil(*daemon, [&] { return server.handshakes() >= 1; })) << daemon->Output();
    const auto handshake = Clock::now();
    auto login = server.NextFrame(10s);
    ASSERT_TRUE(login);
    EXPECT_EQ(login->header.command, 0u);

    // Bounds only a hung run: the limit is 61 s, the check every 10 s.
    ASSERT_TRUE(WaitUntil(
        *daemon, [&] { return server.WaitForPeerClosed(100ms); }, 180s))
        << daemon->Output();
    const double closed = Seconds(Clock::now() - handshake);
    ASSERT_TRUE(WaitUntil(
        *daemon, [&] { return server.handshakes() >= 2; }, 120s))
        << daemon->Output();
    const double replaced = Seconds(Clock::now() - handshake);
    // The first connection carried status frames meanwhile; the login of the
    // new one follows them.
    bool logged_in_again = false;
    for (int i = 0; i < 200 && !logged_in_again; ++i) {
        daemon->Output();
        login = server.NextFrame(1s);
        logged_in_again = login && login->header.command == 0u;
    }
    EXPECT_TRUE(logged_in_again);
    EXPECT_EQ(trq::test::Occurrences(daemon->Output(), "TRQSession no login answer\n"), 1);
    Result("central-silent", "session closed " + std::to_string(closed) + " s and a new one logged in " +
                                 std::to_string(replaced) +
                                 " s after the unanswered handshake (keepalive limit 61 s)");
}

// A client takes the bridge and then sends and reads nothing while the next
// one waits: the daemon drops the first after the idle time-out and serves
// the second.
TEST_F(PeerRun, IdleBridgeClientIsDroppedAndTheNextServed) {
    trq::test::PtyPair line;
    site_.WriteSerialBoard({{0, line.slavePath()}});
    site_.SetConfig("sp1", "9600");
    const int idle = 2;
    auto daemon = StartDaemon({"--sp_bridge_idle_timeout", std::to_string(idle)});
    ASSERT_TRUE(daemon->WaitForOutput("sp25 not configured, pass\n")) << daemon->Output();

    trq::test::TcpTestClient first(9500);
    first.Send("S");
    ASSERT_EQ(line.ReadMaster(1, 30s), "S") << daemon->Output();
    const auto served = Clock::now();
    trq::test::TcpTestClient second(9500);
    second.Send("Q");

    // Bounds only a hung run.
    ASSERT_TRUE(WaitUntil(*daemon, [&] { return first.WaitClosed(100ms); })) << daemon->Output();
    const double dropped = Seconds(Clock::now() - served);
    ASSERT_EQ(line.ReadMaster(1, 30s), "Q") << daemon->Output();
    const double next = Seconds(Clock::now() - served);
    line.WriteMaster("hi");
    EXPECT_EQ(second.Read(2, 30s), "hi");
    // Output is written in batches: the line may follow the drop itself.
    EXPECT_TRUE(daemon->WaitForOutput("Tcp2SpSession 9500 dropped client 127.0.0.1:")) << daemon->Output();
    Result("bridge-idle", "idle client dropped " + std::to_string(dropped) + " s and the next served " +
                              std::to_string(next) + " s after its last byte (time-out " +
                              std::to_string(idle) + " s)");
}

// A client that only listens to the bridge of a port the daemon polls (an
// analyser, a logger) takes the polls and answers for several idle
// time-outs while the next client waits; once it leaves, the next is served.
TEST_F(PeerRun, AListeningBridgeClientOnAPolledPortIsKeptAndTheNextServedOnceItLeaves) {
    // The polls come a second apart: the time-out leaves room for a late one.
    const int idle = 3;
    auto daemon = StartPolledSite({"--sp_bridge_idle_timeout", std::to_string(idle)});
    trq::test::TcpTestClient listener(9500);
    // Bounds only a hung run.
    ASSERT_FALSE(listener.Read(1, 60s).empty()) << daemon->Output();
    trq::test::TcpTestClient next(9500);
    const auto start = Clock::now();
    const std::string heard = listener.Read(static_cast<size_t>(-1), 7s);
    const double kept = Seconds(Clock::now() - start);
    EXPECT_FALSE(listener.closed()) << daemon->Output();
    EXPECT_FALSE(heard.empty());
    EXPECT_EQ(next.Read(1, 100ms), "");  // still waiting
    listener.Close();
    const auto left = Clock::now();
    ASSERT_FALSE(next.Read(1, 60s).empty()) << daemon->Output();
    const double served = Seconds(Clock::now() - left);
    EXPECT_EQ(daemon->Output().find("Tcp2SpSession 9500 dropped client"), std::string::npos)
        << daemon->Output();
    Result("bridge-polled", "a listening client kept " + std::to_string(kept) + " s (time-out " +
                                std::to_string(idle) + " s, " + std::to_string(heard.size()) +
                                " bytes of polls and answers); the next served " + std::to_string(served) +
                                " s after it left");
}

// As many live-view clients as the cap allows watch a polled port and then
// freeze with their sockets open: further clients are refused while they
// hold the places, and one is served once the idle time-out has closed them.
TEST_F(PeerRun, FrozenLiveViewClientsAreClosedAndTheNextServed) {
    const int idle = 2;
    const int cap = 4;
    auto daemon =
        StartPolledSite({"--ws_max_clients", std::to_string(cap), "--ws_idle_timeout", std::to_string(idle)});
    std::vector<std::unique_ptr<RawWsClient>> frozen;
    for (int i = 0; i < cap; ++i) {
        frozen.push_back(std::make_unique<RawWsClient>(kWsPort, 4096));
        ASSERT_TRUE(frozen.back()->Handshake()) << daemon->Output();
        frozen.back()->SendText("1");
        ASSERT_EQ(frozen.back()->ReadText().value_or("<none>"), "Switch To Sp:1");
    }
    const auto froze = Clock::now();  // from here on they neither read nor answer

    std::unique_ptr<RawWsClient> next;
    int refused = 0;
    // Bounds only a hung run.
    ASSERT_TRUE(WaitUntil(*daemon, [&] {
        next = std::make_unique<RawWsClient>(kWsPort);
        if (next->Handshake()) return true;
        ++refused;
        std::this_thread::sleep_for(100ms);
        return false;
    })) << daemon->Output();
    const double served = Seconds(Clock::now() - froze);
    next->SendText("1");
    EXPECT_EQ(next->ReadText().value_or("<none>"), "Switch To Sp:1");
    // The port's traffic: a poll written or an answer read.
    const std::string traffic = next->ReadText(30s).value_or("<none>");
    EXPECT_TRUE(traffic.find(" SEND: ") != std::string::npos || traffic.rfind("RECV: ", 0) == 0) << traffic;
    for (auto& c : frozen) EXPECT_TRUE(c->WaitClosed(30s));
    EXPECT_GE(trq::test::Occurrences(daemon->Output(), "ws_listener refused 127.0.0.1: 4 clients already\n"),
              refused);
    // A client sees its socket closed before the session's read reports
    // why: each line is awaited, not taken from a kill that may come first.
    const std::string timed_out = "read: The socket was closed due to a timeout\n";
    EXPECT_TRUE(WaitUntil(*daemon, [&] { return trq::test::Occurrences(daemon->Errors(), timed_out) >= cap; }));
    const auto end = daemon->Kill();
    EXPECT_EQ(trq::test::Occurrences(end.err, timed_out), cap) << end.err;
    Result("liveview-frozen", std::to_string(cap) + " frozen clients (ws_max_clients " + std::to_string(cap) +
                                  ") closed and the next served " + std::to_string(served) +
                                  " s after they froze, " + std::to_string(refused) +
                                  " tries refused meanwhile (time-out " + std::to_string(idle) + " s)");
}

// A listening socket that holds 127.0.0.1:port until Release or its end.
class HeldPort {
  public:
    explicit HeldPort(unsigned short port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        held_ =
            fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 1) == 0;
    }
    ~HeldPort() { Release(); }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    bool held() const { return held_; }
    void Release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
    bool held_ = false;
};

// One RefreshVDevice call through the python client, as the web front end
// makes it; false when nothing answered on the port.
bool RpcAnswers(unsigned short port) {
    const auto r = trq::test::RunProcess("/usr/bin/python3",
                                         {TRQ_RPC_PY_CLIENT, TRQ_RPC_PY_GEN_DIR, std::to_string(port),
                                          R"([{"method":"RefreshVDevice","args":[1]}])"},
                                         {}, 30s);
    return r.exited && r.status == 0 && r.out == "0\n";
}

// Another program holds the RPC port when the daemon starts: start-up goes
// on and the unit polls its device while the server retries every 3 s; once
// the port is free the server listens, says so, and answers.
TEST_F(PeerRun, AHeldRpcPortIsServedOnceFreeWhileTheUnitPolls) {
    const unsigned short rpc_port = 19000;
    HeldPort holder(rpc_port);
    ASSERT_TRUE(holder.held());
    auto daemon = StartPolledSite({"--thrift_port", std::to_string(rpc_port)});
    // Bounds only a hung run.
    ASSERT_TRUE(trq::test::WaitForCount(*daemon, trq::test::ReportOf(601), 2)) << daemon->Output();
    ASSERT_TRUE(trq::test::WaitForCount(*daemon, "sleep 3 seconds, now retry\n", 1)) << daemon->Output();
    const std::string held_out = daemon->Output();
    // Start-up goes on beside the server thread, so other lines may fall
    // between its two.
    const auto refused = held_out.find("in thrift_server get exception:Could not bind: Address already in use\n");
    ASSERT_NE(refused, std::string::npos) << held_out;
    EXPECT_NE(held_out.find("sleep 3 seconds to retry\n", refused), std::string::npos) << held_out;
    EXPECT_EQ(held_out.find("thrift server start success"), std::string::npos) << held_out;
    EXPECT_EQ(held_out.find("thrift server start failed,quit"), std::string::npos) << held_out;
    EXPECT_NE(held_out.find("device id:"), std::string::npos) << held_out;

    holder.Release();
    const auto freed = Clock::now();
    ASSERT_TRUE(WaitUntil(*daemon, [&] { return RpcAnswers(rpc_port); })) << daemon->Output();
    const double answered = Seconds(Clock::now() - freed);
    EXPECT_TRUE(daemon->WaitForOutput("thrift server start success\n")) << daemon->Output();
    const std::string out = daemon->Output();
    EXPECT_EQ(trq::test::Occurrences(out, "thrift server start success\n"), 1) << out;
    EXPECT_LT(out.find(trq::test::ReportOf(601)), out.find("thrift server start success\n")) << out;
    EXPECT_TRUE(daemon->Running());
    Result("rpc-held", "RPC answered " + std::to_string(answered) +
                           " s after its port was freed; devices polled meanwhile (retry every 3 s)");
}

// A negative idle time-out ends start-up with status 1 and a line naming it.
TEST_F(PeerRun, NegativeIdleTimeoutsEndStartUp) {
    const std::pair<const char*, const char*> cases[] = {
        {"--sp_bridge_idle_timeout", "bad sp_bridge_idle_timeout -1: expected at least 0"},
        {"--ws_idle_timeout", "bad ws_idle_timeout -1: expected at least 0"},
    };
    for (const auto& [option, said] : cases) {
        const auto r =
            trq::test::RunProcess(TRQDEVICE_BINARY, trq::test::TestDaemonArgs({option, "-1"}), site_.path());
        EXPECT_TRUE(r.exited) << option;
        EXPECT_EQ(r.status, 1) << option;
        EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
    }
}

}  // namespace
