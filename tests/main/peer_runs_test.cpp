// The whole daemon against peers that stall: a central server that completes
// TLS but never answers the login, and a serial-bridge client that connects
// and then does nothing.
//
// The central run waits out the keepalive limit (a minute and more); it is
// named DISABLED_ and run by bench/daemon/fault-runs.sh
// (--gtest_also_run_disabled_tests).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

#include "base/CentralDefaults.h"
#include "tests/north/bridge/TcpTestClient.h"
#include "tests/support/CentralServer.h"
#include "tests/support/FaultSite.h"
#include "tests/support/PtyPair.h"

namespace {

using namespace std::chrono_literals;
using trq::test::ChildProcess;
using trq::test::FaultSite;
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
    EXPECT_NE(daemon->Output().find("Tcp2SpSession 9500 dropped client 127.0.0.1:"), std::string::npos)
        << daemon->Output();
    Result("bridge-idle", "idle client dropped " + std::to_string(dropped) + " s and the next served " +
                              std::to_string(next) + " s after its last byte (time-out " +
                              std::to_string(idle) + " s)");
}

}  // namespace
