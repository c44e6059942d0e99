// The whole daemon on a test site: bridges from the configuration table and
// the live view's listener, and a taken ws_port that start-up survives.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <thread>

#include "tests/north/bridge/TcpTestClient.h"
#include "tests/north/liveview/WsTestClient.h"
#include "tests/support/DaemonSite.h"
#include "tests/support/ProcessRunner.h"

namespace {

using trq::test::ChildProcess;
using trq::test::DaemonSite;

// Runs the daemon binary as a child process on a configured site, waits for a start-up line in its
// output, then probes its TCP ports from outside. Key spN belongs to the zero-based index N-1 that
// the output prints and to port 9500 + N-1: sp3 is index 2 on port 9502. Both tests use the same
// live view port, so they cannot run side by side on one host.
const std::string kBinary = TRQDEVICE_BINARY;
constexpr unsigned short kWsPort = 18081;

// Tries one real connection, which closes again on return; a failure of any kind counts as not
// listening.
bool Listening(unsigned short port) {
    try {
        trq::test::TcpTestClient probe(port);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The bridges bind one after another while start-up goes on printing: a
// port that should listen is given time to.
bool ComesToListen(unsigned short port) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!Listening(port)) {
        // Looked at only after a failed probe, so at least one probe is made however slow the
        // machine is.
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

TEST(BridgeDaemon, OpensTheConfiguredBridgesAndTheLiveView) {
    DaemonSite site;
    site.SetConfig("sp3", "9600");
    site.SetConfig("sp5", "auto");
    site.SetConfig("sp7", "");
    site.SetConfig("sp26", "115200,N,8,1");
    ChildProcess daemon(kBinary, trq::test::TestDaemonArgs({"--ws_port", std::to_string(kWsPort)}),
                        site.path());
    // Index 25 has a rate and prints no such line, so index 24 is the last one to wait for here.
    ASSERT_TRUE(daemon.WaitForOutput("sp24 not configured, pass\n")) << daemon.Output();
    const std::string out = daemon.Output();
    EXPECT_NE(
        out.find("sp0 not configured, pass\nsp1 not configured, pass\nsp3 not configured, pass\n"
                 "sp4  configured in auto mode,pass\nsp5 not configured, pass\nsp6 not configured, pass\n"),
        std::string::npos)
        << out;
    // The trailing space keeps "sp24 " from matching.
    EXPECT_EQ(out.find("sp2 "), std::string::npos);
    EXPECT_EQ(out.find("sp25 "), std::string::npos);
    EXPECT_TRUE(ComesToListen(9502));
    EXPECT_TRUE(ComesToListen(9525));
    // Probed once, after 9525 listens, so a bridge on a lower port has had its time to bind.
    EXPECT_FALSE(Listening(9504));
    EXPECT_FALSE(Listening(9500));

    trq::test::WsTestClient view(kWsPort);
    ASSERT_FALSE(view.handshake_error()) << view.handshake_error().message();
    view.Send("3");
    EXPECT_EQ(view.Read().value_or("<none>"), "Switch To Sp:3");
    view.Close();
    daemon.Kill();
}

TEST(BridgeDaemon, ATakenLiveViewPortIsReportedAndStartUpGoesOn) {
    boost::asio::io_context io;
    // Holds the port from before the daemon starts until the test ends; listening needs no run of
    // io.
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::tcp::v4(), kWsPort});
    DaemonSite site;
    site.SetConfig("sp1", "9600");
    ChildProcess daemon(kBinary, trq::test::TestDaemonArgs({"--ws_port", std::to_string(kWsPort)}),
                        site.path());
    ASSERT_TRUE(daemon.WaitForOutput("sp25 not configured, pass\n")) << daemon.Output();
    EXPECT_TRUE(ComesToListen(9500));
    const auto r = daemon.Kill();
    EXPECT_NE(r.err.find("bind: Address already in use\n"), std::string::npos) << r.err;
}

}  // namespace
