// TRQSession against a scripted TLS central server (and once against the
// real openssl s_server) on loopback.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <filesystem>
#include <future>

#include "north/TRQSession.h"
#include "north/TRQSessionTls.h"
#include "tests/north/central/CentralPeerTest.h"
#include "tests/north/central/CentralTestUtil.h"
#include "tests/north/central/RecordingPorts.h"
#include "tests/support/CentralServer.h"
#include "tests/support/SimClock.h"
#include "tests/support/OutputCapture.h"

namespace trq::test {
namespace {

// Real TRQSession objects connect over TLS on a background loop to a scripted server, while a
// recording port layer notes what their commands do. Start connects a session, Online also waits
// for the handshake and takes the login frame off the server's queue, and Sync marks the point
// where all frames sent so far have been handled. Timeouts run on a simulated clock with a
// keepalive check every 5 ms, so a minute passes in one call. The tests cover login, keepalive
// limits, header bounds, command order, certificates, the send queue and stopping; the last one
// checks the TLS context without a session.
const char* const kServerIp = "127.0.0.61";
constexpr int kDeviceId = 77;

class CentralSession : public CentralPeerTest {
  protected:
    void SetUp() override {
        StartPeer(kServerIp);
    }
    void TearDown() override {
        // Sessions are stopped while the loop still runs and released only after it has stopped,
        // so no handler is left running on them.
        for (auto& s : sessions_) s->stop();
        loop_.Stop();
        sessions_.clear();
    }

    TRQSessionSettings Settings() {
        TRQSessionSettings s;
        s.ports = ports_;
        s.device_id = kDeviceId;
        return s;
    }

    // A session connecting to the scripted server.
    std::shared_ptr<TRQSession> Start(TRQSessionSettings s, unsigned short port = 0) {
        auto session = std::make_shared<TRQSession>(loop_.ioc, *ctx_, std::move(s));
        session->Connect(kServerIp, std::to_string(port ? port : server_->port()));
        session->do_connect();
        sessions_.push_back(session);
        return session;
    }

    // A session that is online and whose login frame the server has read.
    std::shared_ptr<TRQSession> Online(TRQSessionSettings s) {
        auto session = Start(std::move(s));
        EXPECT_TRUE(Eventually([&] { return session->is_online(); }));
        auto login = server_->NextFrame();
        EXPECT_TRUE(login.has_value());
        return session;
    }
    std::shared_ptr<TRQSession> Online() { return Online(Settings()); }

    // Frames are handled in order: once a close command for port 0 has
    // reached the port layer, everything sent before it has been handled.
    void Sync() {
        // Counted before the send: a "close 0" left by an earlier Sync is already the last call,
        // so looking at the last call alone would return too soon.
        const std::size_t before = ports_->count();
        server_->Send(CMD_CLOSE_PORT, 0);
        ASSERT_TRUE(Eventually([&] {
            const auto calls = ports_->calls();
            return calls.size() > before && calls.back() == "close 0";
        }));
    }

    std::shared_ptr<RecordingPorts> ports_ = std::make_shared<RecordingPorts>();
    LoopThread loop_;
    std::vector<std::shared_ptr<TRQSession>> sessions_;
};

TEST_F(CentralSession, FirstLoginUsesCommand29UntilTheFirstKeepalive) {
    // Shared by the sessions one after another, as the manager's are.
    std::atomic<bool> first_time{true};
    TRQSessionSettings s = Settings();
    s.first_time = &first_time;
    auto first = Start(s);
    auto login = server_->NextFrame();
    ASSERT_TRUE(login);
    // Compared with the plain numbers 29 and 0, since those are what the server sees.
    EXPECT_EQ(login->header.command, 29u);
    EXPECT_EQ(login->header.param, static_cast<std::uint32_t>(kDeviceId));
    EXPECT_EQ(login->header.length, 0u);
    EXPECT_TRUE(first->is_online());

    // The answer carries this unit's own device id, and the keepalive follows it. By the time Sync
    // returns both have been handled and the shared flag is false, which is why the second session
    // logs in with command 0.
    server_->Send(CMD_LOGIN_FIRST, kDeviceId);
    server_->Send(CMD_KEEPALIVE, 0);
    Sync();
    EXPECT_FALSE(first_time.load());

    first->stop();
    auto second = Start(s);
    login = server_->NextFrame();
    ASSERT_TRUE(login);
    EXPECT_EQ(login->header.command, 0u);
    EXPECT_EQ(login->header.param, static_cast<std::uint32_t>(kDeviceId));
}

TEST_F(CentralSession, UpstreamFramesArriveUnchanged) {
    auto session = Online();
    // The body has a NUL as its second byte, so its length 6 is passed explicitly. send_data takes
    // a finished frame, header included, while SendSPData builds the header itself with the port
    // number as param. The server's body is therefore compared from byte 12 of the report.
    const Frame report =
        BuildFrame(CMD_DEVICE_DATA, 0, reinterpret_cast<const unsigned char*>("\x01\x00\xFFxyz"), 6);
    session->send_data(report.data(), report.size());
    const unsigned char serial[] = {0x10, 0x00, 0x20};
    session->SendSPData(10003, serial, 3);

    auto f = server_->NextFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->header.command, 30u);
    EXPECT_EQ(f->body, Frame(report.begin() + 12, report.end()));
    f = server_->NextFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->header.command, 2u);
    EXPECT_EQ(f->header.param, 10003u);
    EXPECT_EQ(f->body, Frame(serial, serial + 3));
}

TEST_F(CentralSession, KeepaliveWatchStopsAfter61SecondsWithoutKeepalive) {
    SimClock clock;
    TRQSessionSettings s = Settings();
    // At this period about 20 checks fit into each 100 ms sleep below. The sleeps are in real time
    // and give the watch its chance to fire wrongly; the simulated clock stands still meanwhile.
    s.keepalive_period = std::chrono::milliseconds(5);
    auto session = Online(s);
    server_->Send(CMD_LOGIN, kDeviceId);  // the login answer starts the watch
    Sync();

    clock.Advance(std::chrono::seconds(60));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(session->is_online());

    server_->Send(CMD_KEEPALIVE, 0);
    // The keepalive must have been handled before the clock moves on, otherwise its arrival would
    // be taken at the later time and the count would start there.
    Sync();
    // Now 120 simulated seconds after the login answer but only 60 after the keepalive, so the
    // session stays. One more second makes 61 and ends it.
    clock.Advance(std::chrono::seconds(60));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(session->is_online());

    clock.Advance(std::chrono::seconds(1));
    EXPECT_TRUE(Eventually([&] { return session->stopped(); }));
    EXPECT_FALSE(session->is_online());
    EXPECT_TRUE(server_->WaitForPeerClosed());
}

// A server that completes TLS but gives no login answer for this unit is
// left once the keepalive limit has passed since the handshake, whatever
// else it sends meanwhile.
TEST_F(CentralSession, NoLoginAnswerWithinTheKeepaliveLimitStopsTheSession) {
    struct Case {
        const char* what;
        std::vector<std::uint32_t> sends;  // commands sent after the login frame
    };
    // The login answer is sent with device id 78 instead of 77, so it does not count as one for
    // this unit. A keepalive does not replace the missing answer either.
    const Case cases[] = {
        {"silent server", {}},
        {"login answer for another device", {CMD_LOGIN}},
        {"keepalives but no login answer", {CMD_KEEPALIVE}},
    };
    for (const Case& c : cases) {
        SimClock clock;
        TRQSessionSettings s = Settings();
        s.keepalive_period = std::chrono::milliseconds(5);
        auto session = Online(s);
        for (std::uint32_t command : c.sends) server_->Send(command, kDeviceId + 1);
        Sync();
        clock.Advance(std::chrono::seconds(60));
        // Sent again at 60 seconds, just before the limit: if either command restarted the count,
        // the session would survive the last second.
        for (std::uint32_t command : c.sends) server_->Send(command, kDeviceId + 1);
        Sync();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_TRUE(session->is_online()) << c.what;

        clock.Advance(std::chrono::seconds(1));
        EXPECT_TRUE(Eventually([&] { return session->stopped(); })) << c.what;
        EXPECT_TRUE(server_->WaitForPeerClosed()) << c.what;
    }
}

TEST_F(CentralSession, HeaderBounds) {
    struct Case {
        std::uint32_t command, length;
        bool stops;
    };
    // One case at the 4000-byte limit goes on; one byte more, or a command above 50, stops the
    // session.
    const Case cases[] = {{40, 4000, false}, {2, 4001, true}, {51, 0, true}, {0xFFFFFFFF, 0, true}};
    for (const Case& c : cases) {
        auto session = Online();
        std::vector<unsigned char> frame(12);
        EncodeHeader({c.command, 0, c.length}, frame.data());
        // For a refused header no body is sent, so the session has to stop on the header alone and
        // not wait for 4001 bytes.
        frame.resize(12 + (c.stops ? 0 : c.length), 0x55);
        server_->SendRaw(frame);
        if (c.stops) {
            EXPECT_TRUE(Eventually([&] { return session->stopped(); })) << c.command << "/" << c.length;
        } else {
            // Sync's own frame is understood only if exactly 4000 body bytes were consumed before
            // it.
            Sync();
            EXPECT_TRUE(session->is_online());
        }
        session->stop();
    }
}

TEST_F(CentralSession, UnknownCommandsAreReadAndIgnored) {
    auto session = Online();
    server_->Send(6, 1, {1, 2, 3});
    // The 100 bytes must be read off the stream although nothing uses them, or they would be taken
    // for the next headers.
    server_->Send(30, 0, std::vector<unsigned char>(100, 7));
    server_->Send(CMD_PORT_STATUS, 0);
    Sync();
    EXPECT_TRUE(session->is_online());
    // The one recorded call is Sync's own close.
    EXPECT_EQ(ports_->calls(), std::vector<std::string>{"close 0"});
}

TEST_F(CentralSession, TruncatedHeaderAndCloseStopTheSession) {
    auto session = Online();
    // Five of the twelve header bytes, then the end of the connection: no command may be run from
    // the partial header.
    server_->SendRaw({2, 0, 0, 0, 1});
    server_->CloseConnection();
    EXPECT_TRUE(Eventually([&] { return session->stopped(); }));
    EXPECT_TRUE(ports_->calls().empty());
}

TEST_F(CentralSession, PortCommandsRunInOrderOffTheNetworkLoop) {
    // Relay numbers map to DO channels on this board.
    LoopThread commands;
    TRQSessionSettings s = Settings();
    s.board_version = 8;
    s.run_command = [&commands](std::function<void()> job) {
        boost::asio::post(commands.ioc, std::move(job));
    };
    auto session = Online(s);
    // The recorded baud comes from the first two bytes: 0x00, 0xC2 is 0xC200 = 49664. The body is
    // exactly six bytes long, so 8 and 1 are taken from it.
    server_->Send(CMD_OPEN_PORT, 1, {0x00, 0xC2, 0x01, 0x00, 8, 1});
    server_->Send(CMD_DATA, 1, {'a', 'b', 'c', 'd'});
    server_->Send(CMD_DELAY, 1);  // no body: must not reuse "abcd"
    server_->Send(CMD_DATA_PARITY2, 1, {'e'});
    // Board version 8 maps relay 3 to channel 2, recorded as "do 2 1".
    server_->Send(CMD_WRITE_DO, 3, {'1'});
    Sync();
    // No delay appears in the list: without a body the command is ignored. The order matches the
    // order of sending although the calls run on another loop.
    EXPECT_EQ(ports_->calls(), (std::vector<std::string>{"open 1 49664 8 1", "write 1 0 abcd", "write 1 2 e",
                                                         "do 2 1", "close 0"}));
    // run_command holds a reference to the local loop, so the session is stopped before that loop
    // goes out of scope.
    session->stop();
    commands.Stop();
}

// The refusal shows on both sides: the server counts a failed handshake and no completed one, and
// the session stops without having been online.
TEST_F(CentralSession, ServerWithForeignCertificateIsRefused) {
    CentralServer foreign(*pki_, kServerIp, 0, CentralServer::Cert::kForeign);
    auto session = Start(Settings(), foreign.port());
    EXPECT_TRUE(foreign.WaitForHandshakeFailures(1));
    EXPECT_TRUE(Eventually([&] { return session->stopped(); }));
    EXPECT_FALSE(session->is_online());
    EXPECT_EQ(foreign.handshakes(), 0);
}

TEST_F(CentralSession, RealOpensslServerIsAccepted) {
    // A free port: let the kernel pick one, then hand it to s_server.
    unsigned short free_port = 0;
    {
        boost::asio::io_context probe_ioc;
        // The probe closes at the end of this block, which frees the port for s_server to bind.
        boost::asio::ip::tcp::acceptor probe(probe_ioc, {boost::asio::ip::make_address(kServerIp), 0});
        free_port = probe.local_endpoint().port();
    }
    ChildProcess s_server("/usr/bin/openssl",
                          {"s_server", "-accept", std::string(kServerIp) + ":" + std::to_string(free_port),
                           "-cert", pki_->file("server.crt"), "-key", pki_->file("server.key"), "-CAfile",
                           pki_->file("rootca.pem"), "-Verify", "1", "-naccept", "1", "-www"});
    // Printed once s_server is ready for connections; connecting earlier could be refused. With
    // -naccept 1 it serves a single connection, so the port must not be probed first.
    ASSERT_TRUE(s_server.WaitForOutput("ACCEPT"));
    auto session = Start(Settings(), free_port);
    // s_server demands the unit's certificate (-Verify): with TLS 1.2 the
    // unit's handshake completes only once the server has accepted it.
    EXPECT_TRUE(Eventually([&] { return session->is_online(); }));
}

TEST_F(CentralSession, MoreThan31QueuedFramesStopTheSession) {
    auto session = Online();
    // Hold the session's loop so that nothing queued can be written.
    std::promise<void> release;
    std::promise<void> held;
    // The handler blocks the loop until release is set. Waiting on held makes sure it is already
    // blocked before frames are queued, since a loop still running could write some of them out.
    boost::asio::post(loop_.ioc, [&] {
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();
    // A 12-byte header with length 4, then four body bytes.
    const unsigned char frame[16] = {CMD_DEVICE_DATA, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 1, 2, 3, 4};
    // A keepalive write may already be in flight and count as queued, so the
    // limit is met by the 31st or the 32nd frame, never before the 31st.
    for (int i = 0; i < 30; ++i) session->send_data(frame, sizeof frame);
    EXPECT_FALSE(session->stopped());
    session->send_data(frame, sizeof frame);
    session->send_data(frame, sizeof frame);
    // True while the loop is still blocked, so the stop happens inside send_data on the calling
    // thread. The server sees the connection close only after the loop is released.
    EXPECT_TRUE(session->stopped());
    EXPECT_FALSE(session->is_online());
    release.set_value();
    EXPECT_TRUE(server_->WaitForPeerClosed());
}

TEST_F(CentralSession, StopTwice) {
    auto session = Online();
    trq::test::OutputCapture capture;
    session->stop();
    session->stop();
    const std::string out = capture.Out();
    auto count = [&](const std::string& s) {
        std::size_t n = 0;
        for (auto p = out.find(s); p != std::string::npos; p = out.find(s, p + 1)) ++n;
        return n;
    };
    // The first stop logs one line with this ending, and the second must not log it again.
    EXPECT_EQ(count(" out\n"), 1u);
    // The second call, and the failing read it ends, find it stopped.
    EXPECT_GE(count("Already stopped"), 1u);
}

TEST(CentralSslContext, EachFileStepNamesItselfWhenItFails) {
    const CentralServerPki pki(kDefaultKeyPass);
    EXPECT_NO_THROW(MakeUnitContext(pki.dir(), kDefaultKeyPass));
    // Returns the exception's text. The checks below use rfind(name, 0) == 0, which is true only
    // if the text starts with that name.
    auto failure = [](const std::string& dir, const std::string& pass) -> std::string {
        try {
            MakeUnitContext(dir, pass);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "no error";
    };
    // All files are present here, so the wrong pass phrase is the only thing that can fail.
    EXPECT_EQ(failure(pki.dir(), "9999wrongphrase").rfind("use_private_key_file", 0), 0u);
    // A directory with just rootca.pem gets past load_verify_file and fails at the certificate
    // chain. In the missing directory every file is absent and load_verify_file is the one named,
    // so the CA is loaded first.
    TempDir only_ca;
    std::filesystem::copy_file(pki.file("rootca.pem"), only_ca.file("rootca.pem"));
    EXPECT_EQ(failure(only_ca.path(), kDefaultKeyPass).rfind("use_certificate_chain_file", 0), 0u);
    EXPECT_EQ(failure(only_ca.path() + "/missing", kDefaultKeyPass).rfind("load_verify_file", 0), 0u);
}

}  // namespace
}  // namespace trq::test
