// WebSocket live view: a Beast client against the listener and sessions on
// the real port manager over pty pairs.
#include <gtest/gtest.h>

#include <boost/beast/http/field.hpp>
#include <optional>
#include <string>

#include "north/ws_listener.h"
#include "north/ws_request.h"
#include "north/ws_session.h"
#include "tests/north/bridge/PortSite.h"
#include "tests/north/liveview/RawWsClient.h"
#include "tests/north/liveview/WsTestClient.h"
#include "tests/support/OutputCapture.h"

using trq::test::PortSite;
using trq::test::RawWsClient;
using trq::test::WsTestClient;

namespace {

bool IsSampler(const std::string& m) {
    return m.find(" DevManager::sample_di") != std::string::npos;
}

class LiveViewTest : public ::testing::Test {
  protected:
    LiveViewTest() { listener_->run(site_.manager()); }
    // Writes one byte on the pty of `index` and waits until the port layer
    // has handed it on (the live view is offered each chunk first).
    void Traffic(int index, char byte) {
        site_.pty(index).WriteMaster(std::string(1, byte));
        ASSERT_FALSE(site_.sink().WaitBytes(index, ++received_[index]).empty());
    }
    // Subscribes and checks the confirmation.
    void Request(WsTestClient& c, const std::string& request, const std::string& reply) {
        c.Send(request);
        EXPECT_EQ(c.Read().value_or("<none>"), reply) << request;
    }
    std::unique_ptr<WsTestClient> Client(const std::string& origin = "") {
        auto c = std::make_unique<WsTestClient>(listener_->port(), origin);
        EXPECT_FALSE(c->handshake_error()) << c->handshake_error().message();
        return c;
    }

    PortSite site_{{2, 3, 4, 6}};
    std::map<int, size_t> received_;
    std::shared_ptr<ws_listener> listener_ = std::make_shared<ws_listener>(
        site_.io(), boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
};

TEST_F(LiveViewTest, RequestsChooseAPortOrTheSampler) {
    struct Case {
        const char* request;
        const char* reply;
        int port;  // -1: the sampler
    };
    const Case cases[] = {
        {"3", "Switch To Sp:3", 2},
        {" 7 x", "Switch To Sp:7", 6},
        {"0", "Switch To AI/DI Sampler:", -1},
        {"30", "Switch To AI/DI Sampler:", -1},
        {"-1", "Switch To AI/DI Sampler:", -1},
        {"100", "Switch To AI/DI Sampler:", -1},
        {"abc", "Switch To AI/DI Sampler:", -1},
    };
    for (const auto& c : cases) {
        auto client = Client();
        Request(*client, c.request, c.reply);
        if (c.port >= 0) {
            Traffic(c.port, 'A');
            EXPECT_EQ(client->Read().value_or("<none>"), "RECV: 41 ") << c.request;
        } else {
            site_.manager().sample_di();
            const auto m = client->Read().value_or("<none>");
            EXPECT_TRUE(IsSampler(m)) << c.request << ": " << m;
        }
        EXPECT_TRUE(client->last_was_text());
    }
}

TEST_F(LiveViewTest, SwitchingPortsLeavesTheOldPort) {
    auto c = Client();
    Request(*c, "3", "Switch To Sp:3");
    Request(*c, "5", "Switch To Sp:5");
    Traffic(2, 'a');  // port 2's text would be queued before port 4's
    Traffic(4, 'b');
    EXPECT_EQ(c->Read().value_or("<none>"), "RECV: 62 ");
}

TEST_F(LiveViewTest, ThePortStaysWhenTheSamplerIsAdded) {
    auto c = Client();
    Request(*c, "3", "Switch To Sp:3");
    Request(*c, "100", "Switch To AI/DI Sampler:");
    Traffic(2, 'a');
    EXPECT_EQ(c->Read().value_or("<none>"), "RECV: 61 ");
    site_.manager().sample_di();
    EXPECT_TRUE(IsSampler(c->Read().value_or("<none>")));
}

TEST_F(LiveViewTest, ChoosingAPortLeavesTheSampler) {
    auto c = Client();
    Request(*c, "100", "Switch To AI/DI Sampler:");
    Request(*c, "3", "Switch To Sp:3");
    site_.manager().sample_di();  // its texts would be queued before the port's
    Traffic(2, 'c');
    EXPECT_EQ(c->Read().value_or("<none>"), "RECV: 63 ");
}

TEST_F(LiveViewTest, ALeavingClientDoesNotEndAnotherOnesView) {
    auto first = Client();
    auto second = Client();
    Request(*first, "4", "Switch To Sp:4");
    Request(*second, "4", "Switch To Sp:4");
    Traffic(3, 'd');
    EXPECT_EQ(second->Read().value_or("<none>"), "RECV: 64 ");
    // The first lost the slot: its next message is the answer to a new request.
    Request(*first, "0", "Switch To AI/DI Sampler:");
    first->Close();
    // A client that never asked for anything clears nothing either.
    auto silent = Client();
    silent->Close();
    Traffic(3, 'e');
    EXPECT_EQ(second->Read().value_or("<none>"), "RECV: 65 ");
}

TEST_F(LiveViewTest, HandshakeNamesTheServerAndChecksTheOrigin) {
    auto plain = Client();
    EXPECT_EQ(plain->response()[boost::beast::http::field::server], "Boost.Beast/290 websocket-server-async");
    // The unit's own web page (web_port 80 by default) and tools without Origin.
    Client("http://127.0.0.1");
    WsTestClient other(listener_->port(), "http://evil.example");
    EXPECT_TRUE(other.handshake_error());
    WsTestClient wrong_port(listener_->port(), "http://127.0.0.1:8080");
    EXPECT_TRUE(wrong_port.handshake_error());
}

// The allowed page origins and the unit's web port are the listener's own
// settings.
TEST(LiveViewOrigin, TheListenersSettingsDecide) {
    struct Case {
        std::vector<std::string> ws_origin;
        int web_port;
        const char* origin;
        bool ok;
    };
    const Case cases[] = {
        {{}, 8080, "http://127.0.0.1:8080", true},
        {{}, 8080, "http://127.0.0.1", false},
        {{"http://tools.example"}, 80, "http://tools.example", true},
        {{"http://tools.example"}, 80, "http://127.0.0.1", false},
    };
    PortSite site{{2}};
    for (const auto& c : cases) {
        trq::LiveViewSettings settings;
        settings.ws_origin = c.ws_origin;
        settings.web_port = c.web_port;
        auto listener = std::make_shared<ws_listener>(
            site.io(), boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0),
            settings);
        listener->run(site.manager());
        WsTestClient client(listener->port(), c.origin);
        EXPECT_EQ(!client.handshake_error(), c.ok) << c.origin << " web_port " << c.web_port;
    }
}

TEST_F(LiveViewTest, AnOversizedRequestEndsTheSession) {
    auto c = Client();
    Request(*c, "3", "Switch To Sp:3");
    c->Send(std::string(ws_session::kMaxRequest + 1, '7'));
    EXPECT_FALSE(c->Read());
    EXPECT_NE(c->error(), boost::asio::error::timed_out) << c->error().message();
}

TEST_F(LiveViewTest, AStalledBrowserLosesTextsNotThePortsTime) {
    WsTestClient stalled(listener_->port(), "", 4096);
    ASSERT_FALSE(stalled.handshake_error());
    Request(stalled, "3", "Switch To Sp:3");
    const std::uint64_t before = ws_session::dropped_total();
    const std::string chunk(1000, 'x');
    // Every push returns at once although nobody reads.
    for (int i = 0; i < 4000; ++i) {
        site_.manager().InjectRecv(2, reinterpret_cast<const unsigned char*>(chunk.data()), 1000);
    }
    EXPECT_GT(ws_session::dropped_total(), before);
}

// A live view serving one client at a time with the idle time-out in whole
// seconds, as the option gives it.
class LiveViewIdleTest : public ::testing::Test {
  protected:
    void Start(int idle_seconds) {
        trq::LiveViewSettings settings;
        settings.ws_max_clients = 1;
        settings.ws_idle_timeout = idle_seconds;
        listener_ = std::make_shared<ws_listener>(
            site_.io(), boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0),
            settings);
        listener_->run(site_.manager());
    }

    // A client past the handshake that watches port index 2.
    std::unique_ptr<RawWsClient> Watcher(int rcvbuf = 0) {
        auto c = std::make_unique<RawWsClient>(listener_->port(), rcvbuf);
        if (!c->Handshake()) return nullptr;
        c->SendText("3");
        if (c->ReadText().value_or("<none>") != "Switch To Sp:3") return nullptr;
        return c;
    }
    // Waits, retrying while the cap refuses, until a new client is served.
    std::unique_ptr<RawWsClient> NextWatcher(int rcvbuf = 0) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < end) {
            if (auto c = Watcher(rcvbuf)) return c;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return nullptr;
    }
    // Writes `byte` on port index 2's far end and reads the text it gives,
    // answering pings meanwhile: a client that waited for the port layer
    // before reading could miss the time-out on a loaded machine.
    std::optional<std::string> TrafficText(RawWsClient& client, char byte) {
        site_.pty(2).WriteMaster(std::string(1, byte));
        return client.ReadText(std::chrono::seconds(30));
    }
    // Port texts for a client that does not read, until the session's queue
    // is full: its one write in flight is stuck. The client beats before each
    // text, so the idle time-out ends the session first only if the machine
    // stalls this test for longer; false then. The client is frozen from
    // then on.
    bool FillQueue(RawWsClient& client) {
        const std::uint64_t before = ws_session::dropped_total();
        const std::string chunk(1000, 'x');
        for (int i = 0; i < 10000 && ws_session::dropped_total() == before && !client.ended(); ++i) {
            client.SendPong();
            site_.manager().InjectRecv(2, reinterpret_cast<const unsigned char*>(chunk.data()), 1000);
        }
        return ws_session::dropped_total() > before;
    }

    PortSite site_{{2}};
    std::shared_ptr<ws_listener> listener_;
};

// A client that froze with its socket open once its queue was full neither
// reads nor answers pings: it is closed by the time-out although a write to
// it never completes, and its place goes to the next client.
//
// The time-out is a second of real time. A client meant to stay that this
// test left unattended for longer (the machine stalled it) is rightly closed
// too; such a try is made again, a few times at most.
TEST_F(LiveViewIdleTest, AFrozenClientIsClosedAndTheNextOneServed) {
    Start(1);
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto frozen = NextWatcher(4096);
        ASSERT_TRUE(frozen);
        if (!FillQueue(*frozen)) continue;  // closed while it still beat
        auto next = NextWatcher();
        ASSERT_TRUE(next);
        const auto text = TrafficText(*next, 'A');
        if (!text && next->ended()) continue;  // closed before it could answer a ping
        EXPECT_EQ(text.value_or("<none>"), "RECV: 41 ");
        EXPECT_TRUE(frozen->WaitClosed(std::chrono::seconds(30)));
        return;
    }
    FAIL() << "every try lost a client that was meant to stay";
}

// A page that only watches a quiet port still answers the pings, sent at half
// the time-out: it is kept.
TEST_F(LiveViewIdleTest, AClientThatOnlyListensAndAnswersPingsIsKept) {
    Start(1);
    auto watcher = Watcher();
    ASSERT_TRUE(watcher);
    EXPECT_TRUE(watcher->Listen(std::chrono::milliseconds(3500)));
    EXPECT_GE(watcher->pings(), 2);
    EXPECT_EQ(TrafficText(*watcher, 'B').value_or("<none>"), "RECV: 42 ");
}

TEST_F(LiveViewIdleTest, TimeoutZeroNeverClosesASilentClient) {
    Start(0);
    auto silent = Watcher();
    ASSERT_TRUE(silent);
    // Longer than the shortest time-out the option can give.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    site_.pty(2).WriteMaster("C");
    EXPECT_EQ(silent->ReadText(std::chrono::seconds(30), false).value_or("<none>"), "RECV: 43 ");
    EXPECT_EQ(silent->pings(), 0);
}

TEST(LiveViewListener, ATakenPortIsReportedAndLeavesAListenerThatAcceptsNothing) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    DevManager ports(io, DevManager::Env{});
    trq::test::OutputCapture capture(trq::test::OutputCapture::kErr);
    auto l = std::make_shared<ws_listener>(io, taken.local_endpoint());
    l->run(ports);
    const std::string err = capture.Err();
    EXPECT_EQ(err.rfind("bind: ", 0), 0u) << err;
    EXPECT_EQ(l->port(), 0);
}

TEST(RequestNumber, ReadsTheLeadingDecimal) {
    const std::pair<const char*, long> cases[] = {
        {"3", 3},
        {" 7 x", 7},
        {"0", 0},
        {"-1", -1},
        {"+12", 12},
        {"abc", 0},
        {"", 0},
        {"\t29\n", 29},
        {"99999999999999999999", 2147483647},
        {"-99999999999999999999", -2147483648},
    };
    for (const auto& [text, n] : cases) EXPECT_EQ(trq::RequestNumber(text), n) << text;
}

TEST(OriginAllowed, OnlyTheUnitsOwnPagesByDefault) {
    struct Case {
        const char* origin;
        std::vector<std::string> allowed;
        const char* host;
        int web_port;
        bool ok;
    };
    const Case cases[] = {
        {"http://192.168.1.10", {}, "192.168.1.10:81", 80, true},
        {"http://FSU.local", {}, "fsu.local:81", 80, true},
        {"http://192.168.1.10:8080", {}, "192.168.1.10:81", 8080, true},
        {"https://192.168.1.10", {}, "192.168.1.10:81", 443, true},
        {"http://10.0.0.5", {}, "other:81", 80, true},  // the address the client reached
        {"http://192.168.1.10:8080", {}, "192.168.1.10:81", 80, false},
        {"http://evil.example", {}, "192.168.1.10:81", 80, false},
        {"null", {}, "192.168.1.10:81", 80, false},
        {"ftp://192.168.1.10", {}, "192.168.1.10:81", 80, false},
        {"http://192.168.1.10:80x", {}, "192.168.1.10:81", 80, false},
        {"http://[fd00::1]:8080", {}, "[fd00::1]:81", 8080, true},
        {"http://tools.example", {"http://tools.example"}, "192.168.1.10:81", 80, true},
        {"http://192.168.1.10", {"http://tools.example"}, "192.168.1.10:81", 80, false},
        // Entries compare as origins: a default port written out, another
        // spelling of an IPv6 address, case.
        {"http://tools.example", {"http://tools.example:80"}, "192.168.1.10:81", 80, true},
        {"https://tools.example", {"HTTPS://Tools.Example:443"}, "192.168.1.10:81", 80, true},
        {"http://tools.example:8080", {"http://tools.example:80"}, "192.168.1.10:81", 80, false},
        {"http://tools.example", {"https://tools.example:80"}, "192.168.1.10:81", 80, false},
        {"http://tools.example:443", {"https://tools.example"}, "192.168.1.10:81", 80, false},
        {"http://[fd00::1]", {"http://[FD00:0:0::1]:80"}, "192.168.1.10:81", 80, true},
        {"http://[fd00::1]:8080", {"http://[fd00::2]:8080"}, "192.168.1.10:81", 80, false},
        {"http://[fd00::1]", {}, "[fd00:0::1]:81", 80, true},
        {"http://fd00::1", {}, "fd00::1", 80, false},
        {"http://fd00::1", {"http://fd00::1"}, "192.168.1.10:81", 80, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trq::OriginAllowed(c.origin, c.allowed, c.host, "10.0.0.5", c.web_port), c.ok) << c.origin;
    }
}

}  // namespace
