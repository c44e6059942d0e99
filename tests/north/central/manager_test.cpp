// ConnectionManager with a UDP broker stub and the TLS central-server fixture
// on loopback; the 10-second check runs on a short period here.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "north/ConnectionManager.h"
#include "north/TRQSessionTls.h"
#include "tests/north/central/CentralPeerTest.h"
#include "tests/north/central/CentralTestUtil.h"
#include "tests/north/central/RecordingPorts.h"
#include "tests/support/BrokerStub.h"
#include "tests/support/CentralServer.h"
#include "tests/support/SimClock.h"

namespace trq::test {
namespace {

const char* const kBrokerIp = "127.0.0.71";
const char* const kServerIp = "127.0.0.72";
const char* const kNobodyIp = "127.0.0.73";
const char* const kOtherServerIp = "127.0.0.74";
const char* const kSpoofIp = "127.0.0.75";

std::string Padded(const std::string& ip) {
    return ip + std::string(15 - ip.size(), '\0');
}

class CentralManager : public CentralPeerTest {
  protected:
    void SetUp() override {
        StartPeer(kServerIp);
    }
    void TearDown() override {
        if (manager_ && manager_->session()) manager_->session()->stop();
        loop_.Stop();
        manager_.reset();
    }

    // The periodic check is far away unless a test asks otherwise; CheckNow
    // runs one at once, so each test decides when checks happen. server_addr:
    // where a check connects when the broker names no server.
    void StartManager(const std::string& server_addr,
                      std::chrono::milliseconds period = std::chrono::hours(1),
                      std::string server_port = {}) {
        ConnectionSettings s;
        s.ssl = ctx_.get();
        s.server_addr = server_addr;
        s.server_port = server_port.empty() ? std::to_string(server_->port()) : server_port;
        s.session.device_id = 5;
        s.broker_ip = kBrokerIp;
        s.broker_port = broker_.port();
        s.check_period = period;
        s.broker_wait = std::chrono::milliseconds(50);
        s.session.ports = std::make_shared<RecordingPorts>();
        s.session.keepalive_period = std::chrono::milliseconds(5);
        manager_ = std::make_shared<ConnectionManager>(loop_.ioc, s);
        manager_->Start();
    }

    // Start posts one check to the manager's strand (and re-arms the timer).
    void CheckNow() { manager_->Start(); }

    bool Online() {
        return Eventually([&] {
            auto s = manager_->session();
            return s && s->is_online();
        });
    }

    BrokerStub broker_{kBrokerIp, kDefaultBrokerKey};
    LoopThread loop_;
    std::shared_ptr<ConnectionManager> manager_;
};

TEST_F(CentralManager, ConnectsToTheServerTheBrokerNames) {
    BrokerAnswer a;
    a.address = kServerIp;  // padded with NULs to 15 bytes
    broker_.SetAutoAnswer(a);
    StartManager(kNobodyIp);
    ASSERT_TRUE(server_->WaitForHandshakes(1));
    auto login = server_->NextFrame();
    ASSERT_TRUE(login);
    EXPECT_EQ(login->header.command, CMD_LOGIN);
    EXPECT_EQ(login->header.param, 5u);
    ASSERT_TRUE(Online());
    EXPECT_EQ(manager_->broker()->server_address(), Padded(kServerIp));
    EXPECT_EQ(manager_->offline_count(), 1);
    // A check that finds the session online resets the count and keeps it.
    auto session = manager_->session();
    CheckNow();
    EXPECT_TRUE(Eventually([&] { return manager_->offline_count() == 0; }));
    EXPECT_EQ(manager_->session(), session);
    EXPECT_EQ(broker_.requests(), 1);
}

TEST_F(CentralManager, BrokerAnswerFromAnotherSenderIsIgnored) {
    CentralServer other(*pki_, kOtherServerIp, server_->port());
    BrokerAnswer spoof;
    spoof.address = kOtherServerIp;
    spoof.from_ip = kSpoofIp;
    broker_.SetAutoAnswer(spoof);
    StartManager(kServerIp);
    ASSERT_TRUE(server_->WaitForHandshakes(1));
    ASSERT_TRUE(Online());
    EXPECT_EQ(other.handshakes(), 0);
}

TEST_F(CentralManager, UpstreamCallsArriveAsTheirFrames) {
    StartManager(kServerIp);
    ASSERT_TRUE(Online());
    ASSERT_TRUE(server_->NextFrame());  // login

    const unsigned char report[] = {0xAA, 0x00, 0x01, 0x02, 0x03};
    const Frame report_frame = BuildFrame(CMD_DEVICE_DATA, 0, report, sizeof report);
    EXPECT_EQ(manager_->send_data(report_frame.data(), static_cast<int>(report_frame.size())), 1);
    char di[12] = {1};
    const unsigned short ai[8] = {10000};
    EXPECT_EQ(manager_->SendPortStatus(di, 12, ai), 1);
    const unsigned char power[] = {9, 8, 7};
    EXPECT_EQ(manager_->SendPowerStatus(power, 3), 1);
    const unsigned char serial[] = {'o', 'k'};
    manager_->SendSPData(-1, serial, 2);  // not a port: nothing sent
    manager_->SendSPData(3, serial, 2);

    auto f = server_->NextFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(BuildFrame(f->header.command, f->header.param, f->body.data(), f->body.size()), report_frame);
    f = server_->NextFrame();
    ASSERT_TRUE(f);
    std::vector<unsigned char> want = {4, 0, 0, 0, 0, 0, 0, 0, 0x1C, 0, 0, 0, 1};
    want.resize(24, 0);
    want.push_back(0x10);
    want.push_back(0x27);
    want.resize(40, 0);
    EXPECT_EQ(BuildFrame(f->header.command, f->header.param, f->body.data(), f->body.size()), want);
    f = server_->NextFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->header.command, CMD_POWER_STATUS);
    EXPECT_EQ(f->body, std::vector<unsigned char>(power, power + 3));
    f = server_->NextFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->header.command, CMD_DATA);
    EXPECT_EQ(f->header.param, 3u);
    EXPECT_EQ(f->body, std::vector<unsigned char>(serial, serial + 2));
}

// The device core's reports, as it hands them to its report sink, arrive as
// the frames the core once built itself: a reading as command 30 (param 0,
// the bytes unchanged, also none), the status, power and port bytes as above.
TEST_F(CentralManager, CoreReportsArriveAsTheirFrames) {
    StartManager(kServerIp);
    ASSERT_TRUE(Online());
    ASSERT_TRUE(server_->NextFrame());  // login

    ReportSink& reports = *manager_;
    const unsigned char reading[] = {0x01, 0x00, 0xff, 0x7f};
    reports.ReportReading(31, reading, sizeof reading);
    reports.ReportReading(32, reading, 0);
    char di[12] = {1};
    const unsigned short ai[8] = {10000};
    EXPECT_EQ(reports.SendPortStatus(di, 12, ai), 1);
    const unsigned char power[] = {9, 8, 7};
    EXPECT_EQ(reports.SendPowerStatus(power, 3), 1);
    reports.SendSPData(-1, reading, 2);  // not a port: nothing sent (the next frame shows it)
    reports.SendSPData(10003, reading, 2);

    const struct {
        std::uint32_t command, param;
        std::vector<unsigned char> body;
    } want[] = {
        {CMD_DEVICE_DATA, 0, {0x01, 0x00, 0xff, 0x7f}},
        {CMD_DEVICE_DATA, 0, {}},
        {CMD_PORT_STATUS, 0, {}},
        {CMD_POWER_STATUS, 0, {9, 8, 7}},
        {CMD_DATA, 10003, {0x01, 0x00}},
    };
    for (const auto& w : want) {
        auto f = server_->NextFrame();
        ASSERT_TRUE(f) << w.command;
        EXPECT_EQ(f->header.command, w.command);
        EXPECT_EQ(f->header.param, w.param) << w.command;
        if (w.command != CMD_PORT_STATUS) {
            EXPECT_EQ(f->body, w.body) << w.command;
        }
    }
}

TEST_F(CentralManager, ClosedConnectionIsReplacedAtTheNextCheck) {
    StartManager(kServerIp);
    ASSERT_TRUE(Online());
    ASSERT_TRUE(server_->NextFrame());  // the first login
    auto first = manager_->session();
    const int requests = broker_.requests();
    server_->CloseConnection();
    ASSERT_TRUE(Eventually([&] { return first->stopped(); }));
    CheckNow();
    ASSERT_TRUE(server_->WaitForHandshakes(2));
    ASSERT_TRUE(Online());
    EXPECT_NE(manager_->session(), first);
    // That one check asked the broker first, as every check that finds the
    // session offline does.
    EXPECT_EQ(broker_.requests(), requests + 1);
    auto login = server_->NextFrame();
    ASSERT_TRUE(login);
    EXPECT_EQ(login->header.command, CMD_LOGIN);
}

// The server completes TLS and reads the login but never answers it: once
// the keepalive limit has passed the session is closed and the next check
// connects and logs in again.
TEST_F(CentralManager, ServerThatNeverAnswersTheLoginIsReplaced) {
    SimClock clock;
    StartManager(kServerIp, std::chrono::milliseconds(50));
    ASSERT_TRUE(server_->WaitForHandshakes(1));
    auto login = server_->NextFrame();
    ASSERT_TRUE(login);
    EXPECT_EQ(login->header.command, CMD_LOGIN);
    ASSERT_TRUE(Online());
    auto first = manager_->session();

    clock.Advance(kKeepaliveLimit);
    ASSERT_TRUE(Eventually([&] { return first->stopped(); }));
    ASSERT_TRUE(server_->WaitForHandshakes(2));
    login = server_->NextFrame();
    ASSERT_TRUE(login);
    EXPECT_EQ(login->header.command, CMD_LOGIN);
    EXPECT_EQ(login->header.param, 5u);
    EXPECT_NE(manager_->session(), first);
    loop_.Stop();  // the new session's checks read the simulated clock until then
}

TEST_F(CentralManager, NoAddressMakesNoSession) {
    StartManager("", std::chrono::milliseconds(50));
    ASSERT_TRUE(broker_.WaitForRequests(3));
    EXPECT_EQ(manager_->session(), nullptr);
    const unsigned char bytes[] = {1, 2, 3};
    EXPECT_EQ(manager_->send_data(bytes, 3), 1);
    manager_->SendSPData(0, bytes, 3);
}

TEST_F(CentralManager, SessionThatNeverComesOnlineIsReplacedAtEachCheck) {
    // Accepts TCP but never answers the TLS handshake.
    boost::asio::io_context silent_ioc;
    boost::asio::ip::tcp::acceptor silent(silent_ioc, {boost::asio::ip::make_address(kNobodyIp), 0});
    StartManager(kNobodyIp, std::chrono::milliseconds(50), std::to_string(silent.local_endpoint().port()));
    ASSERT_TRUE(broker_.WaitForRequests(4));
    EXPECT_GE(manager_->offline_count(), 2);
    EXPECT_EQ(server_->handshakes(), 0);
}

}  // namespace
}  // namespace trq::test
