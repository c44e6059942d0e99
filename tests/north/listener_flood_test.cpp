// The listeners under floods: the live view and the B interface close a
// connection beyond their cap at once and serve the admitted ones; the live
// view, the B interface and the bridge wait between failed accepts when the
// process runs out of descriptors, and serve again once there are some.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/ip/address.hpp>

#include "base/PeerAllow.h"
#include "north/Tcp2SpSession.h"
#include "north/b/SoapServer.h"
#include "north/ws_listener.h"
#include "north/ws_request.h"
#include "tests/north/b/BTestUtil.h"
#include "tests/north/bridge/PortSite.h"
#include "tests/north/bridge/TcpTestClient.h"
#include "tests/north/liveview/WsTestClient.h"
#include "tests/support/DescriptorStarvation.h"
#include "tests/support/OutputCapture.h"

namespace {

using namespace std::chrono_literals;
using trq::test::CurlPost;
using trq::test::Occurrences;
using trq::test::PortSite;
using trq::test::ServerThread;
using trq::test::TcpTestClient;
using trq::test::WsTestClient;

// MSG_NOSIGNAL turns a write to a closed peer into a plain failure instead of a SIGPIPE that would
// end the process. A partial send counts as failure too.
bool SendAll(int fd, const std::string& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Reads what arrives on fd within a few seconds, up to `want` bytes.
std::string ReadSome(int fd, size_t want) {
    // The timeout applies to each recv, not to the whole read, so bytes that trickle in can
    // stretch the total beyond ten seconds.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    char buf[512];
    while (got.size() < want) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // Zero is the peer's orderly close and a negative value a timeout or error; either way the
        // caller gets what came before it.
        if (n <= 0) break;
        // The chunk is appended whole, so the result can be longer than `want`: asking for 12
        // bytes may return a complete HTTP answer. Callers that expect more than `want` compare a
        // prefix.
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// Retries a connection the cap may refuse until it is served (the limit
// only bounds a hung test).
template <class Try>
bool ServedWithin(Try attempt) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
        // The deadline is checked only between attempts, so one that starts just before the end
        // still runs to its own limit.
        if (attempt()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

TEST(ListenerOptions, AllowEntriesAndOriginsTakeTheirDocumentedForms) {
    struct Case {
        const char* entry;
        bool peer;
        bool origin;
    };
    // Each row goes through both validators, and none is valid for both: a peer entry is a bare
    // address or prefix, an origin needs a scheme. The near misses sit at the limits: a /33 on a
    // 32-bit address, ports 0 and 65536, an IPv6 host without its brackets, and a trailing slash
    // after the host.
    const Case cases[] = {
        {"10.1.2.3", true, false},
        {"10.0.0.0/8", true, false},
        {"10.1.2.3/32", true, false},
        {"0.0.0.0/0", true, false},
        {"fd00::/8", true, false},
        {"::1", true, false},
        {"10.0.0.0/33", false, false},
        {"10.0.0.0/", false, false},
        {"10.0.0.0/8x", false, false},
        {"10.0.0", false, false},
        {"centre.example", false, false},
        {"", false, false},
        {"http://192.168.1.10", false, true},
        {"http://unit.example:8080", false, true},
        {"HTTPS://Unit.Example", false, true},
        {"http://[fd00::1]:80", false, true},
        {"http://[FD00:0::1]", false, true},
        {"https://[::1]:8443", false, true},
        {"http://[fd00::zz]", false, false},
        {"http://[fd00::1", false, false},
        {"http://fd00::1", false, false},
        {"http://[fd00::1]x", false, false},
        {"unit.example:80", false, false},
        {"ftp://unit.example", false, false},
        {"http://unit.example/", false, false},
        {"http://unit.example:http", false, false},
        {"http://unit.example:0", false, false},
        {"http://unit.example:65536", false, false},
        {"http://", false, false},
        {"null", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trq::PeerEntryValid(c.entry), c.peer) << c.entry;
        EXPECT_EQ(trq::OriginEntryValid(c.entry), c.origin) << c.entry;
    }
}

TEST(LiveViewCap, AConnectionBeyondTheCapIsClosedAtOnceAndTheAdmittedAreServed) {
    PortSite site{{2}};
    trq::LiveViewSettings settings;
    settings.ws_max_clients = 2;
    // Port 0 lets the system choose a free port, which listener->port() gives to the clients.
    auto listener = std::make_shared<ws_listener>(
        site.io(), boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0), settings);
    listener->run(site.manager());
    // Held by pointer so that it can be dropped halfway through the test. Both handshakes are
    // complete before the third connection is made, so the two places are taken by then.
    auto first = std::make_unique<WsTestClient>(listener->port());
    WsTestClient second(listener->port());
    ASSERT_FALSE(first->handshake_error());
    ASSERT_FALSE(second.handshake_error());

    // Capturing starts before the third client connects, so the refusal line cannot be printed
    // ahead of it, and the text is read only after the close was seen.
    trq::test::OutputCapture capture;
    TcpTestClient third(listener->port());
    EXPECT_TRUE(third.WaitClosed());
    const std::string out = capture.Out();
    EXPECT_NE(out.find("ws_listener refused 127.0.0.1: 2 clients already\n"), std::string::npos) << out;

    // An exchange on a session admitted earlier shows that the refusal did not disturb it.
    second.Send("3");
    EXPECT_EQ(second.Read().value_or("<none>"), "Switch To Sp:3");
    first.reset();  // its session ends and gives its place back
    // Each attempt's client is a temporary that is gone when the expression ends, so a successful
    // one does not keep the freed place. Retrying is needed because the server notices the first
    // client's departure in its own time.
    EXPECT_TRUE(ServedWithin([&] { return !WsTestClient(listener->port()).handshake_error(); }));
}

TEST(SoapServerCap, AConnectionBeyondTheCapIsClosedAtOnceAndTheAdmittedAreServed) {
    ServerThread server;
    server.server().SetMaxConnections(2);
    server.Start();
    // These two clients send nothing yet: the cap counts open connections, not requests, so idle
    // ones fill it as well.
    auto first = std::make_unique<TcpTestClient>(server.port());
    TcpTestClient second(server.port());

    trq::test::OutputCapture capture;
    TcpTestClient third(server.port());
    EXPECT_TRUE(third.WaitClosed());
    const std::string out = capture.Out();
    EXPECT_NE(out.find("B interface refused 127.0.0.1: 2 connections already\n"), std::string::npos) << out;

    second.Send("POST /nothing HTTP/1.1\r\nHost: unit\r\nContent-Length: 0\r\n\r\n");
    // "HTTP/1.1 400" is exactly 12 characters; substr drops whatever else arrived with it. A 400
    // is enough here, since it proves that the server read the request and answered.
    EXPECT_EQ(second.Read(12).substr(0, 12), "HTTP/1.1 400");
    first.reset();
    EXPECT_TRUE(ServedWithin([&] { return CurlPost(server.port(), "/nothing", "x").status == 400; }));
}

TEST(SoapServerAllowList, TakesPrefixesLikeTheBridges) {
    ServerThread server;
    server.server().SetAllowedPeers({"10.0.0.0/8", "127.0.0.8/30"});
    server.Start();
    EXPECT_EQ(CurlPost(server.port(), "/nothing", "x", "POST", "127.0.0.9").status, 400);
    EXPECT_EQ(CurlPost(server.port(), "/nothing", "x", "POST", "127.0.0.1").status, 0);
}

// Each case runs in a child process of its own, which is starved whole.
class ListenerStarvation : public ::testing::Test {
  protected:
    // In the "threadsafe" style the child executes the test binary anew and runs up to the death
    // test, rather than carrying on from a bare fork, so it does not inherit a half-copied state
    // from threads in the parent.
    static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ListenerStarvation, TheLiveViewWaitsBetweenFailedAcceptsAndServesAgain) {
    if (!trq::test::kStarvationRuns) GTEST_SKIP() << trq::test::kNoStarvationUnderSanitizers;
    auto run = [] {
        PortSite site{{2}};
        // Declared outside the set-up lambda because the check lambda needs the listener too, and
        // it has to stay alive between the two calls.
        std::shared_ptr<ws_listener> listener;
        trq::test::RunStarvedListener(
            [&] {
                listener = std::make_shared<ws_listener>(
                    site.io(), boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
                listener->run(site.manager());
                return listener->port();
            },
            [&](int, std::string& why) {
                WsTestClient c(listener->port());
                // The comma expression stores the reason in `why` and then yields false, so the
                // attempt fails with its cause recorded.
                if (c.handshake_error()) return why = c.handshake_error().message(), false;
                c.Send("3");
                // The answer is kept in `why` before it is compared, so a wrong text is at hand
                // for the report.
                return (why = c.Read().value_or("<none>")) == "Switch To Sp:3";
            });
    };
    // The failed accepts print their line once, and their count once the
    // listener accepts again.
    const auto told_once = [](const std::string& err) {
        // The error text is expected twice: in the line for the first failure and again in the one
        // that carries the repeat count. A listener that printed each failed accept would exceed
        // two, and one that never summed them up would lack "(repeated ".
        return Occurrences(err, "accept: Too many open files") == 2 && Occurrences(err, "(repeated ") == 1 &&
               Occurrences(err, "served again") == 1;
    };
    // EXPECT_EXIT fails if the statement returns, so run() has to end the child with code 0; the
    // predicate then judges the child's stderr.
    EXPECT_EXIT(run(), testing::ExitedWithCode(0), testing::Truly(told_once));
}

TEST_F(ListenerStarvation, TheBInterfaceWaitsBetweenFailedAcceptsAndServesAgain) {
    if (!trq::test::kStarvationRuns) GTEST_SKIP() << trq::test::kNoStarvationUnderSanitizers;
    auto run = [] {
        std::unique_ptr<ServerThread> server;
        trq::test::RunStarvedListener(
            [&] {
                server = std::make_unique<ServerThread>();
                server->Start();
                return static_cast<unsigned short>(server->port());
            },
            [&](int client, std::string& why) {
                // The connection that waited through the starvation is served.
                SendAll(client, "POST /nothing HTTP/1.1\r\nHost: unit\r\nContent-Length: 0\r\n\r\n");
                // A prefix test, since ReadSome may return the rest of the response along with the
                // status.
                return (why = ReadSome(client, 12)).rfind("HTTP/1.1 400", 0) == 0;
            });
    };
    // The string is a pattern searched for anywhere in the child's stderr, so other lines around
    // it do not matter.
    EXPECT_EXIT(run(), testing::ExitedWithCode(0), "served again");
}

TEST_F(ListenerStarvation, TheBridgeWaitsBetweenFailedAcceptsAndServesAgain) {
    if (!trq::test::kStarvationRuns) GTEST_SKIP() << trq::test::kNoStarvationUnderSanitizers;
    auto run = [] {
        PortSite site{{2}};
        std::shared_ptr<Tcp2SpSession> bridge;
        trq::test::RunStarvedListener(
            [&] {
                bridge = std::make_shared<Tcp2SpSession>(site.io(), site.manager(), 0, 2, 9600);
                bridge->Start();
                return bridge->port();
            },
            [&](int client, std::string& why) {
                SendAll(client, "S");
                // The byte sent over TCP is looked for at the master end of port 2's pty, so
                // passing means that the bridge accepted the connection and also carried its data
                // to the serial side.
                return (why = site.pty(2).ReadMaster(1)) == "S";
            });
    };
    EXPECT_EXIT(run(), testing::ExitedWithCode(0), "served again");
}

}  // namespace
