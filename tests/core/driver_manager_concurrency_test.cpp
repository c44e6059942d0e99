// The device manager's threads: network serial ports served by sessions on
// the work loop (their lines' calls on strands of the sample loop), and
// socket pollers calling devices while other threads call the same devices
// through the manager.
#include <boost/asio/executor_work_guard.hpp>
#include <functional>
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
    // The work loop on two threads and the lines' loop (sample) on one, as
    // the daemon runs them.
    void RunLoops() {
        work_threads_ = std::make_unique<trq::test::LoopThreads>(work, 2);
        line_threads_ = std::make_unique<trq::test::LoopThreads>(sample, 1);
    }
    void StopLoops() {
        line_threads_.reset();
        work_threads_.reset();
    }
    void TearDown() override {
        StopLoops();
        ManagerTest::TearDown();
    }
    bool SessionLive(int port) { return Peer().Network().NetworkSession(port) != nullptr; }
    // A device entered on port's line (data_id 900 + port) whose I/O control
    // sends the case's bytes; entered before any loop runs, as the start
    // enters its devices.
    void EnterSender(int port) {
        const unsigned id = 900 + static_cast<unsigned>(port);
        EnterSerialDevice(id, port, std::make_shared<trq::test::CallingDevice>(id, [this] {
                              return manager->SendParityData(
                                  send_id_, reinterpret_cast<const unsigned char*>(send_bytes_.data()),
                                  static_cast<unsigned>(send_bytes_.size()), ParityMark);
                          }));
    }
    // Device code writing bytes for data_id in a call of port's line; the
    // line sends what the call wrote when the call is over. The slot's result.
    int SendInACall(int port, unsigned data_id, const std::string& bytes) {
        send_id_ = data_id;
        send_bytes_ = bytes;
        int ret = 0;
        return manager->DeviceIoControl(900 + static_cast<unsigned>(port), 1, nullptr, 0, nullptr, 0, ret);
    }

  private:
    unsigned send_id_ = 0;
    std::string send_bytes_;
    std::unique_ptr<trq::test::LoopThreads> work_threads_, line_threads_;
};

TEST_F(ManagerThreads, NetworkPortsConnectSkipBadRowsAndReplaceAClosedSession) {
    SerialServer server;
    const std::string p = std::to_string(server.port());
    Main("INSERT INTO network_sp (id, ip, port) VALUES (1, ' 127.0.0.1', " + p + "), (2, 'server.example', " +
         p + "), (3, '127.0.0.1', 70000), (4, '', " + p + "), (5, '127.0.0.1', 0);");
    Row(70, 2, 10001, "echo-sp");
    Make();
    Captured out;
    manager->StartOfflineRun();
    EnterSender(10001);
    RunLoops();
    ASSERT_TRUE(server.Accept());
    ASSERT_TRUE(WaitFor([&] { return SessionLive(10001); }));
    EXPECT_EQ(SendInACall(10001, 70, "abc"), 1);
    EXPECT_EQ(server.Read(3), "abc");
    ASSERT_TRUE(WaitFor([&] { return Peer().NetworkRefreshArmed(); }));

    // The server drops the connection (what a failed keep-alive does to the
    // session too): the next refresh makes a new session.
    server.Drop();
    ASSERT_TRUE(WaitFor([&] { return !SessionLive(10001); }));
    EXPECT_EQ(SendInACall(10001, 70, "lost"), 1);
    std::promise<void> refreshed;
    boost::asio::post(work, [m = manager, &refreshed] {
        trq::test::DriverManagerPeer(*m).Network().UpdateNetworkPorts();
        refreshed.set_value();
    });
    ASSERT_TRUE(server.Accept());
    refreshed.get_future().wait();
    ASSERT_TRUE(WaitFor([&] { return SessionLive(10001); }));
    EXPECT_EQ(SendInACall(10001, 70, "again"), 1);
    EXPECT_EQ(server.Read(5), "again");
    StopLoops();  // every line of the loops' threads is out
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
