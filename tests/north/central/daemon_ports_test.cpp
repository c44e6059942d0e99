// The server's serial and relay commands on the daemon's real port layer: a
// pty-backed serial port with its answer going back upstream, and relay
// writes into a fake board tree.
#include <gtest/gtest.h>
#include <json/json.h>

#include <fstream>
#include <memory>

#include "hal/FsuBaseHAL.h"
#include "north/ConnectionManager.h"
#include "north/TRQSessionPorts.h"
#include "north/TRQSessionTls.h"
#include "ports/BoardIo.h"
#include "ports/DevManager.h"
#include "tests/hal/FakeBoard.h"
#include "tests/hal/HalEnv.h"
#include "tests/north/central/CentralPeerTest.h"
#include "tests/north/central/CentralTestUtil.h"
#include "tests/support/BrokerStub.h"
#include "tests/support/CentralServer.h"
#include "tests/support/PtyPair.h"

namespace trq::test {
namespace {

// Commands sent by a scripted TLS server travel the daemon's own path: the session hands each job
// to a separate command loop, TRQSessionPorts passes it to DevManager or the board HAL, and it
// ends in a pty or a file of a fake board tree. Bytes read from the pty go back through ToManager
// to the connection manager and arrive at the server as frames. Start builds this chain from the
// HAL upwards and returns once the login frame has been read; TearDown stops the session and the
// loops before it releases the objects. One test skips the link and queries TRQSessionPorts
// directly.
const char* const kBrokerIp = "127.0.0.81";
const char* const kServerIp = "127.0.0.82";

// The device core's part here: bytes from a port without a configured device
// go to the central server.
class ToManager : public PortDataSink {
  public:
    // Null until Start has made the manager, because DevManager needs its sink earlier than that;
    // bytes arriving meanwhile are dropped. It shares ownership, so while it is set, resetting
    // manager_ alone does not destroy the manager.
    std::shared_ptr<ConnectionManager> manager;
    void PortBytesReceived(int port, const unsigned char* data, int len) override {
        if (manager) manager->SendSPData(port, data, len);
    }
    int ProcessDiAi(const char*, int, const unsigned short*, int) override { return 1; }
};

// A parse error fails the test through EXPECT but still returns root, so the caller carries on
// with whatever was read.
Json::Value Board(const std::string& text) {
    Json::Value root;
    std::istringstream in(text);
    std::string errors;
    EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &root, &errors)) << errors;
    return root;
}

class CentralDaemonPorts : public CentralPeerTest {
  protected:
    void SetUp() override {
        StartPeer(kServerIp);
    }
    void TearDown() override {
        // Either may be null: manager_ if the test never got through Start, the session if no
        // check has made one yet.
        if (manager_ && manager_->session()) manager_->session()->stop();
        net_.Stop();
        commands_.Stop();
        sample_.Stop();
        // The loops have been stopped by now, so their handlers no longer use what is released
        // here. The sink's reference goes first, so that the next line drops the fixture's last
        // one.
        sink_->manager.reset();
        manager_.reset();
        dev_.reset();
    }

    // The session's relay writes follow board_version; the board HAL is made
    // on hal_env (its root and GPIO writer).
    void Start(const std::string& board_file, int board_version = 1,
               const BoardHalEnv& hal_env = trq::test::TestHalEnv()) {
        // Each object holds a reference or raw pointer to the one made before it: HalBoardIo to
        // the HAL, DevManager to HalBoardIo. The members are declared in the same order, so
        // destruction runs the other way round. The board file is loaded before DevManager is made
        // over it.
        hal_ = std::make_unique<FsuBaseHAL>(hal_env);
        board_io_ = std::make_unique<HalBoardIo>(*hal_);
        hal_->LoadConfig(Board(board_file));
        DevManager::Env env;
        env.board = board_io_.get();
        env.sink = sink_;
        env.set_cache_text = [](const std::string&, const std::string&, unsigned) {};
        dev_ = std::make_unique<DevManager>(sample_.ioc, env);
        ConnectionSettings s;
        s.ssl = ctx_.get();
        s.broker_ip = kBrokerIp;
        s.broker_port = broker_.port();
        s.check_period = std::chrono::hours(1);  // one check: the first
        // No answer is scripted on the stub, so the check waits these 20 ms and then falls back to
        // server_addr.
        s.broker_wait = std::chrono::milliseconds(20);
        s.server_addr = kServerIp;
        s.server_port = std::to_string(server_->port());
        s.session.board_version = board_version;
        s.session.ports = std::make_shared<TRQSessionPorts>(dev_.get(), hal_.get());
        // Port calls run on the loop of commands_, so a slow one does not hold up the network
        // loop.
        s.session.run_command = [this](std::function<void()> job) {
            boost::asio::post(commands_.ioc, std::move(job));
        };
        manager_ = std::make_shared<ConnectionManager>(net_.ioc, s);
        // Set before the manager starts, so that no port bytes are lost once the link is up.
        sink_->manager = manager_;
        manager_->Start();
        ASSERT_TRUE(server_->WaitForHandshakes(1));
        // Taken off the queue here, so the first frame a test reads is one it caused itself.
        ASSERT_TRUE(server_->NextFrame());  // login
    }

    BrokerStub broker_{kBrokerIp, kDefaultBrokerKey};
    std::unique_ptr<FsuBaseHAL> hal_;
    std::unique_ptr<HalBoardIo> board_io_;  // over hal_
    std::shared_ptr<ToManager> sink_ = std::make_shared<ToManager>();
    LoopThread sample_;
    LoopThread commands_;
    LoopThread net_;
    std::unique_ptr<DevManager> dev_;
    std::shared_ptr<ConnectionManager> manager_;
};

TEST_F(CentralDaemonPorts, SerialCommandReachesThePortAndItsAnswerReturnsAsCommand2) {
    PtyPair pty;
    // The pty's slave end is configured as serial port 0, and the test plays the attached device
    // on the master end.
    Start(R"({"SP":[{"index":0,"dev":")" + pty.slavePath() + R"("}]})");
    server_->Send(CMD_OPEN_PORT, 0, {0x80, 0x25, 0, 0});
    server_->Send(CMD_DATA, 0, {'p', 'i', 'n', 'g'});
    EXPECT_EQ(pty.ReadMaster(4, std::chrono::seconds(20)), "ping");

    pty.WriteMaster("pong");
    std::string upstream;
    // A serial read may return any part of the answer, so "pong" can arrive as "po" and "ng" in
    // two frames. The bodies are joined until four bytes are there, and each frame must still be a
    // data frame for port 0.
    while (upstream.size() < 4) {
        auto f = server_->NextFrame();
        ASSERT_TRUE(f);
        ASSERT_EQ(f->header.command, CMD_DATA);
        EXPECT_EQ(f->header.param, 0u);
        upstream.append(f->body.begin(), f->body.end());
    }
    EXPECT_EQ(upstream, "pong");
}

TEST(CentralSessionPorts, PortsAndRelaysAreTheBoards) {
    FsuBaseHAL hal(trq::test::TestHalEnv());
    // Serial ports and channels are known by their configured index. The GPIO number comes from
    // the DO's device path, so channel 0 on gpio45 makes 45 a DO GPIO and leaves 46 unknown.
    hal.LoadConfig(Board(R"({"SP":[{"index":2,"dev":"/dev/ttyS2"}],)"
                         R"("DO":[{"index":0,"dev":"/sys/class/gpio/gpio45/value"}]})"));
    boost::asio::io_context io;
    HalBoardIo board(hal);
    DevManager::Env env;
    env.board = &board;
    DevManager dev(io, env);
    TRQSessionPorts ports(&dev, &hal);
    EXPECT_TRUE(ports.HasSerialPort(2));
    EXPECT_FALSE(ports.HasSerialPort(0));
    EXPECT_FALSE(ports.HasSerialPort(-1));
    EXPECT_TRUE(ports.HasDoChannel(0));
    EXPECT_FALSE(ports.HasDoChannel(1));
    EXPECT_TRUE(ports.IsDoGpio(45));
    EXPECT_FALSE(ports.IsDoGpio(46));
    // With neither a DevManager nor a HAL the queries answer false and a relay write returns -1.
    TRQSessionPorts none(nullptr, nullptr);
    EXPECT_FALSE(none.HasSerialPort(2));
    EXPECT_FALSE(none.HasDoChannel(0));
    EXPECT_EQ(none.WriteDO(0, '1'), -1);
}

// A fake board tree with DO value files; the relay command of the given
// board version must land in exactly one of them.
class CentralDaemonRelays : public CentralDaemonPorts {
  protected:
    // Returns the paths of all files that hold "1", joined together. A write to a wrong or second
    // file seen in the same pass therefore fails the comparison, and a write that never comes
    // returns an empty string after five seconds.
    std::string Relay(int version, std::uint32_t relay) {
        const std::vector<std::string> files = {"/sys/class/gpio/gpio46/value",
                                                "/sys/class/gpio/gpio42/value", "/sys/ostrel_su/do2"};
        for (const auto& f : files) tree_.Write(f, "0");
        // Relay 2 has a target for each board version: GPIO 46 or 42 around 44, or channel index
        // 1. All three are configured every time, so a wrong mapping would hit a real file.
        Start(
            R"({"DO":[{"index":1,"dev":"/sys/ostrel_su/do2"},{"index":4,"dev":"/sys/class/gpio/gpio46/value"},)"
            R"({"index":5,"dev":"/sys/class/gpio/gpio42/value"}]})",
            version, TestHalEnv(tree_));
        server_->Send(CMD_WRITE_DO, relay, {'1'});
        std::string changed;
        Eventually(
            [&] {
                // Rebuilt on each poll, otherwise an earlier pass would add its paths to the
                // result.
                changed.clear();
                for (const auto& f : files) {
                    std::ifstream in(tree_.Real(f));
                    std::string v;
                    in >> v;
                    if (v == "1") changed += f;
                }
                return !changed.empty();
            },
            std::chrono::seconds(5));
        return changed;
    }
    FakeBoardTree tree_;
};

TEST_F(CentralDaemonRelays, Board4WritesGpio44PlusRelay) {
    EXPECT_EQ(Relay(4, 2), "/sys/class/gpio/gpio46/value");
}
TEST_F(CentralDaemonRelays, Board5WritesGpio44MinusRelay) {
    EXPECT_EQ(Relay(5, 2), "/sys/class/gpio/gpio42/value");
}
// Relay 2 is channel index 1, and that channel's configured device is do2; the number in the file
// name plays no part.
TEST_F(CentralDaemonRelays, Board8WritesDoChannelRelayMinus1) {
    EXPECT_EQ(Relay(8, 2), "/sys/ostrel_su/do2");
}

}  // namespace
}  // namespace trq::test
