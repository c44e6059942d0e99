// The device manager's threads: network serial ports served by sessions on
// the work loop, and socket pollers calling devices while other threads call
// the same devices through the manager.
#include <boost/asio/executor_work_guard.hpp>
#include <future>
#include <thread>

#include "tests/core/ManagerFixture.h"
#include "tests/core/NetworkPeers.h"
#include "tests/core/PluginFixture.h"

namespace {

using trq::test::SerialServer;
using trq::test::WaitFor;

class ManagerThreads : public trq::test::ManagerTest {
  protected:
    void RunWorkLoop() { threads_ = std::make_unique<trq::test::LoopThreads>(work, 2); }
    void StopWorkLoop() { threads_.reset(); }
    void TearDown() override {
        threads_.reset();
        ManagerTest::TearDown();
    }
    bool SessionLive(int port) { return Peer().Network().NetworkSession(port) != nullptr; }
    void SendAndFlush(unsigned data_id, const std::string& bytes) {
        manager->SendParityData(data_id, reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<unsigned>(bytes.size()), ParityMark);
        Peer().Network().FlushNetworkPort(data_id);
    }

  private:
    std::unique_ptr<trq::test::LoopThreads> threads_;
};

TEST_F(ManagerThreads, NetworkPortsConnectSkipBadRowsAndReplaceAClosedSession) {
    SerialServer server;
    const std::string p = std::to_string(server.port());
    Main("INSERT INTO network_sp (id, ip, port) VALUES (1, ' 127.0.0.1', " + p + "), (2, 'server.example', " +
         p + "), (3, '127.0.0.1', 70000), (4, '', " + p + "), (5, '127.0.0.1', 0);");
    Row(70, 2, 10001, "echo-sp");
    Make();
    RunWorkLoop();
    Captured out;
    manager->StartOfflineRun();
    ASSERT_TRUE(server.Accept());
    ASSERT_TRUE(WaitFor([&] { return SessionLive(10001); }));
    SendAndFlush(70, "abc");
    EXPECT_EQ(server.Read(3), "abc");
    ASSERT_TRUE(WaitFor([&] { return Peer().NetworkRefreshArmed(); }));

    // The server drops the connection (what a failed keep-alive does to the
    // session too): the next refresh makes a new session.
    server.Drop();
    ASSERT_TRUE(WaitFor([&] { return !SessionLive(10001); }));
    SendAndFlush(70, "lost");
    std::promise<void> refreshed;
    boost::asio::post(work, [m = manager, &refreshed] {
        trq::test::DriverManagerPeer(*m).Network().UpdateNetworkPorts();
        refreshed.set_value();
    });
    ASSERT_TRUE(server.Accept());
    refreshed.get_future().wait();
    ASSERT_TRUE(WaitFor([&] { return SessionLive(10001); }));
    SendAndFlush(70, "again");
    EXPECT_EQ(server.Read(5), "again");
    StopWorkLoop();  // every line of the loop's threads is out
    out.Stop();

    EXPECT_EQ(Count(out.out, "network_sp 2: address \"server.example\" is not numeric, skipped"), 2);
    EXPECT_EQ(Count(out.out, "network_sp 3: port 70000 out of range, skipped"), 2);
    EXPECT_EQ(Count(out.out, "DriverManager::SendParityData 570"), 1);
    EXPECT_EQ(Count(out.out, "quit 10001"), 1);
    EXPECT_FALSE(SessionLive(10002));
}

TEST_F(ManagerThreads, ANewerSessionOfAPortClosesTheOlderOne) {
    Make();
    auto older = std::make_shared<ActivePlainTRQSession>(work, 10007, manager->NetworkSink());
    auto newer = std::make_shared<ActivePlainTRQSession>(work, 10007, manager->NetworkSink());
    manager->RegisterNetworkSession(older);
    manager->RegisterNetworkSession(older);  // the same session again stays open
    EXPECT_FALSE(older->IsClosed());
    manager->RegisterNetworkSession(newer);
    EXPECT_TRUE(older->IsClosed());
    EXPECT_FALSE(newer->IsClosed());
    EXPECT_EQ(Peer().Network().NetworkSession(10007), newer);
}

// Pollers call each socket device every refresh_interval while other threads
// reach the same devices through the manager: ThreadSanitizer sees no race.
TEST_F(ManagerThreads, SocketPollersTickWhileOtherThreadsUseTheDevices) {
    settings.refresh_interval = 1;
    Row(80, 4, 7000, "echo-socket");
    Row(81, 4, 7000, "echo-socket");
    Row(82, 4, 7001, "camera");
    Make();
    Captured quiet;
    manager->StartOfflineRun();
    EXPECT_EQ(Peer().SocketPollers(), 2u);
    std::atomic<bool> stop{false};
    std::thread user([&] {
        while (!stop) {
            for (auto& [id, d] : Peer().Devices().SocketDevices()) {
                Peer().Devices().WithDevice(d.get(), [&d = d] { return CallsOf(*d); });
            }
        }
    });
    for (auto& [id, d] : Peer().Devices().SocketDevices()) {
        EXPECT_TRUE(WaitFor([&d = d, this] {
            return Peer().Devices().WithDevice(d.get(), [&d] { return CallsOf(*d); }) >= 2;
        })) << id;
    }
    stop = true;
    user.join();
}

}  // namespace
