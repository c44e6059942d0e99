// Serial-over-TCP bridge with the real port manager on pty pairs and real
// TCP clients on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "north/Tcp2SpSession.h"
#include "ports/SPDev.h"
#include "tests/north/bridge/PortSite.h"
#include "tests/north/bridge/TcpTestClient.h"
#include "tests/north/central/CentralTestUtil.h"

using trq::test::Eventually;
using trq::test::PortSite;
using trq::test::TcpTestClient;

namespace {

constexpr int kIndex = 2;

// A served client, and a second one that has sent "Q" and waits in the
// backlog until the first has gone.
struct ServedAndWaiting {
    std::unique_ptr<TcpTestClient> served, waiting;
};

class BridgeTest : public ::testing::Test {
  protected:
    std::shared_ptr<Tcp2SpSession> MakeBridge(const trq::BridgeSettings& settings = {}) {
        auto b = std::make_shared<Tcp2SpSession>(site_.io(), site_.manager(), 0, kIndex, 9600, settings);
        b->Start();
        return b;
    }
    // Connects and waits until the bridge serves the client: its first byte
    // reaches the port.
    std::unique_ptr<TcpTestClient> Serve(const Tcp2SpSession& b, const char* from = "127.0.0.1",
                                         int rcvbuf = 0) {
        auto c = std::make_unique<TcpTestClient>(b.port(), from, rcvbuf);
        c->Send("S");
        EXPECT_EQ(site_.pty(kIndex).ReadMaster(1), "S");
        return c;
    }

    ServedAndWaiting Queue(const Tcp2SpSession& b) {
        ServedAndWaiting c{Serve(b), std::make_unique<TcpTestClient>(b.port())};
        c.waiting->Send("Q");
        return c;
    }

    // One thread, made like the daemon's sample loop: a port write that
    // waited there would hold the bridge's reads and time-outs with it.
    PortSite site_{{kIndex}, 1, 1};
};

TEST_F(BridgeTest, ClientBytesReachThePortAndPortBytesReachTheClientWithoutEcho) {
    auto bridge = MakeBridge();
    TcpTestClient client(bridge->port());
    client.Send("AB");
    EXPECT_EQ(site_.pty(kIndex).ReadMaster(2), "AB");
    site_.pty(kIndex).WriteMaster("xyz");
    // The first bytes the client sees are the device's, not its own.
    EXPECT_EQ(client.Read(3), "xyz");
    EXPECT_EQ(site_.manager().GetBaudRate(kIndex), 9600);
}

TEST_F(BridgeTest, APollWrittenByTheDaemonReachesTheClientBeforeTheAnswer) {
    auto bridge = MakeBridge();
    auto client = Serve(*bridge);
    const std::string poll = "POLL";
    site_.manager().WriteSP(kIndex, reinterpret_cast<const unsigned char*>(poll.data()), 4, 0);
    EXPECT_EQ(site_.pty(kIndex).ReadMaster(4), "POLL");
    site_.pty(kIndex).WriteMaster("ANS");
    EXPECT_EQ(client->Read(7), "POLLANS");
}

TEST_F(BridgeTest, DeviceBytesThatArriveWhileTheClientsWriteIsUnderWayReachTheClient) {
    auto bridge = MakeBridge();
    auto client = Serve(*bridge);
    // Far more than the pseudo-terminal buffers: the bridge's port write stays
    // blocked until the master side is read. The device answers while it is,
    // in a few rounds, since the answer can also fall between two writes.
    const std::string request(256 * 1024, 'w');
    for (int round = 0; round < 5; ++round) {
        client->Send(request);
        const std::string first = site_.pty(kIndex).ReadMaster(1);
        EXPECT_FALSE(first.empty());
        const std::string answer = "ok" + std::to_string(round);
        site_.pty(kIndex).WriteMaster(answer);
        const std::string rest = site_.pty(kIndex).ReadMaster(request.size() - first.size());
        EXPECT_EQ(first.size() + rest.size(), request.size());
        // The device's bytes are its answer, not the client's own echo.
        EXPECT_EQ(client->Read(answer.size()), answer);
    }
}

TEST_F(BridgeTest, AClientLostMidWriteIsFollowedByOneCleanAccept) {
    auto bridge = MakeBridge();
    auto first = Serve(*bridge, "127.0.0.1", 4096);
    const std::string burst(64 * 1024, 'b');
    site_.pty(kIndex).WriteMaster(burst);
    ASSERT_EQ(site_.sink().WaitBytes(kIndex, burst.size()).size(), burst.size());
    first->Abort();

    // Nothing of the lost client's queue reaches the next one.
    auto second = Serve(*bridge);
    site_.pty(kIndex).WriteMaster("fresh");
    EXPECT_EQ(second->Read(5), "fresh");

    // One accept at a time: a third client waits until the second has gone.
    TcpTestClient third(bridge->port());
    third.Send("Q");
    second->Send("R");
    EXPECT_EQ(site_.pty(kIndex).ReadMaster(1), "R");
    second->Close();
    EXPECT_EQ(site_.pty(kIndex).ReadMaster(1), "Q");
    site_.pty(kIndex).WriteMaster("3rd");
    EXPECT_EQ(third.Read(3), "3rd");
}

TEST_F(BridgeTest, AClientThatNeverReadsIsDroppedWhileThePortKeepsWorking) {
    auto bridge = MakeBridge();
    auto stalled = Serve(*bridge, "127.0.0.1", 4096);
    const std::string chunk(4096, 'z');
    // Well beyond the cap plus what the kernel buffers on both sides hold.
    const size_t total = 40 * Tcp2SpSession::kQueueCap;
    for (size_t sent = 0; sent < total; sent += chunk.size()) site_.pty(kIndex).WriteMaster(chunk);
    // The device core got every byte.
    EXPECT_EQ(site_.sink().WaitBytes(kIndex, total).size(), total);
    // The client was cut off: what it can still read ends well short of it.
    const std::string got = stalled->Read(total, std::chrono::seconds(20));
    EXPECT_LT(got.size(), total);
    EXPECT_TRUE(stalled->WaitClosed());
    auto next = Serve(*bridge);
    site_.pty(kIndex).WriteMaster("ok");
    EXPECT_EQ(next->Read(2), "ok");
}

TEST_F(BridgeTest, AClientOutsideTheAllowListIsClosedUnserved) {
    trq::BridgeSettings settings;
    settings.sp_bridge_allow = {"127.0.0.2"};
    auto bridge = MakeBridge(settings);
    TcpTestClient stranger(bridge->port(), "127.0.0.1");
    stranger.Send("X");
    EXPECT_TRUE(stranger.WaitClosed());
    auto friendly = Serve(*bridge, "127.0.0.2");  // its "S" is the first byte the port sees
    site_.pty(kIndex).WriteMaster("hi");
    EXPECT_EQ(friendly->Read(2), "hi");
}

// Pauses of the time seam, counted by kind: a thread asleep or a timer.
// Both move the site's simulated clock on, as a real pause moves the real
// one, so the port's pause after its open is measured as it passes.
struct PauseCounts {
    static inline std::atomic<int> slept{0};
    static inline std::atomic<int> timed{0};
    static void Install(trq::test::SimClock& clock) {
        slept = 0;
        timed = 0;
        trq::SetTimeHooks({[&clock] { return clock.Now(); }, [&clock](std::chrono::microseconds d) {
                               if (d >= SPDev::kWritePause) ++slept;
                               clock.Advance(d);
                           }});
        trq::SetTimerHook([&clock](std::chrono::microseconds d) {
            if (d == SPDev::kWritePause) ++timed;
            clock.Advance(d);
        });
    }
};

// The pause before the client's bytes are written is a timer on the
// bridge's strand: no thread of the sample loop sleeps through it.
TEST_F(BridgeTest, AClientsWriteWaitsItsPauseOnATimerNotOnAThread) {
    auto bridge = MakeBridge();
    PauseCounts::Install(site_.clock());
    TcpTestClient client(bridge->port());
    client.Send("AB");
    EXPECT_EQ(site_.pty(kIndex).ReadMaster(2), "AB");
    client.Send("CD");
    EXPECT_EQ(site_.pty(kIndex).ReadMaster(2), "CD");
    EXPECT_EQ(PauseCounts::slept, 0);
    EXPECT_EQ(PauseCounts::timed, 2);
    site_.pty(kIndex).WriteMaster("xyz");
    EXPECT_EQ(client.Read(3), "xyz");  // still no echo of its own bytes
}

// The idle time-out in whole seconds, as the option gives it.
trq::BridgeSettings IdleTimeout(int seconds) {
    trq::BridgeSettings settings;
    settings.sp_bridge_idle_timeout = seconds;
    return settings;
}

TEST_F(BridgeTest, AnIdleClientIsDroppedAndTheNextOneServed) {
    auto bridge = MakeBridge(IdleTimeout(1));
    const ServedAndWaiting c = Queue(*bridge);
    EXPECT_TRUE(c.served->WaitClosed(std::chrono::seconds(30)));
    EXPECT_EQ(site_.pty(kIndex).ReadMaster(1, std::chrono::seconds(30)), "Q");
    site_.pty(kIndex).WriteMaster("next");
    EXPECT_EQ(c.waiting->Read(4), "next");
}

TEST_F(BridgeTest, IdleTimeoutZeroNeverDropsTheClient) {
    auto bridge = MakeBridge(IdleTimeout(0));
    const ServedAndWaiting c = Queue(*bridge);
    // Longer than the shortest time-out the option can give.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    c.served->Send("A");
    EXPECT_EQ(site_.pty(kIndex).ReadMaster(1), "A");
    site_.pty(kIndex).WriteMaster("still");
    EXPECT_EQ(c.served->Read(5), "still");
    EXPECT_EQ(c.waiting->Read(1, std::chrono::milliseconds(200)), "");
}

// The device side of a polled port: every 100 ms the daemon writes a poll
// and the device answers, until destroyed; a bridge client receives both.
class PolledPort {
  public:
    PolledPort(PortSite& site, int index)
        : thread_([this, &site, index] {
              const unsigned char poll[] = {'P'};
              while (!stop_) {
                  site.manager().WriteSP(index, poll, 1, 0);
                  site.pty(index).WriteMaster("a");
                  std::this_thread::sleep_for(std::chrono::milliseconds(100));
              }
          }) {}
    ~PolledPort() {
        stop_ = true;
        thread_.join();
    }
    PolledPort(const PolledPort&) = delete;
    PolledPort& operator=(const PolledPort&) = delete;

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Whether `byte` reaches the device within the limit, among the polls.
bool DeviceSees(trq::test::PtyPair& pty, char byte, std::chrono::seconds limit = std::chrono::seconds(30)) {
    return Eventually(
        [&] { return pty.ReadMaster(1, std::chrono::milliseconds(100)).find(byte) != std::string::npos; },
        limit);
}

// Traffic either way is activity: a client that only listens keeps the port
// past the idle time-out while the port's traffic flows to it, and the next
// one waits; once the port falls silent it is idle, dropped, and the next
// one served.
TEST_F(BridgeTest, AClientThatOnlyListensIsKeptWhileThePortsTrafficFlowsToIt) {
    auto bridge = MakeBridge(IdleTimeout(1));
    TcpTestClient listener(bridge->port());
    std::optional<TcpTestClient> next;
    {
        PolledPort polled(site_, kIndex);
        ASSERT_FALSE(listener.Read(1).empty());  // served: the port's traffic reaches it
        next.emplace(bridge->port());
        next->Send("Q");
        // Three time-outs, reading all the while.
        const std::string heard = listener.Read(static_cast<size_t>(-1), std::chrono::seconds(3));
        EXPECT_FALSE(listener.closed());
        EXPECT_FALSE(heard.empty());
        const std::string device = site_.pty(kIndex).ReadMaster(4096, std::chrono::milliseconds(200));
        EXPECT_EQ(device.find('Q'), std::string::npos) << "the next client was served";
    }
    EXPECT_TRUE(listener.WaitClosed(std::chrono::seconds(30)));
    EXPECT_TRUE(DeviceSees(site_.pty(kIndex), 'Q'));
    site_.pty(kIndex).WriteMaster("n");
    EXPECT_NE(next->Read(1), "");
}

// The time-out runs from the client's last byte, not from its arrival.
TEST_F(BridgeTest, AClientThatKeepsSendingIsKept) {
    auto bridge = MakeBridge(IdleTimeout(1));
    PolledPort polled(site_, kIndex);
    TcpTestClient client(bridge->port());
    for (int i = 0; i < 10; ++i) {
        client.Send("K");
        ASSERT_TRUE(DeviceSees(site_.pty(kIndex), 'K')) << i;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    EXPECT_FALSE(client.Read(1).empty());
    client.Send("Z");
    EXPECT_TRUE(DeviceSees(site_.pty(kIndex), 'Z'));
}

// The port stalls under a long write (nobody drains the line) until the
// client has been idle past the time-out: what it sent and the bridge had
// not read by then never reaches the port.
TEST_F(BridgeTest, BytesADroppedClientLeftUnreadNeverReachThePort) {
    auto bridge = MakeBridge(IdleTimeout(1));
    auto client = Serve(*bridge);
    const std::string bulk(256 * 1024, 'w');
    client->Send(bulk + "TAIL");
    ASSERT_TRUE(Eventually([&] { return bridge->writing(); }));
    // The port write stays blocked: the idle time-out passes meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const std::string reached = site_.pty(kIndex).ReadMaster(bulk.size() + 4, std::chrono::seconds(3));
    EXPECT_EQ(reached.find('T'), std::string::npos);
    EXPECT_LT(reached.size(), bulk.size());
    EXPECT_TRUE(client->WaitClosed(std::chrono::seconds(30)));
    auto next = Serve(*bridge);  // its "S" is the next byte the port sees
    site_.pty(kIndex).WriteMaster("ok");
    EXPECT_EQ(next->Read(2), "ok");
}

TEST(PeerAllowed, MatchesAddressesAndPrefixes) {
    using boost::asio::ip::make_address;
    struct Case {
        std::vector<std::string> allow;
        const char* peer;
        bool allowed;
    };
    const Case cases[] = {
        {{}, "203.0.113.9", true},
        {{"10.1.2.3"}, "10.1.2.3", true},
        {{"10.1.2.3"}, "10.1.2.4", false},
        {{"10.1.0.0/16"}, "10.1.200.7", true},
        {{"10.1.0.0/16"}, "10.2.0.1", false},
        {{"10.1.2.3/32", "192.168.0.0/24"}, "192.168.0.77", true},
        {{"0.0.0.0/0"}, "8.8.8.8", true},
        {{"10.0.0.0/8"}, "::ffff:10.9.9.9", true},
        {{"fd00::/8"}, "fd12::1", true},
        {{"fd00::/8"}, "fe80::1", false},
        {{"not-an-address"}, "10.0.0.1", false},
        {{"10.0.0.0/40"}, "10.0.0.1", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trq::PeerAllowed(c.allow, make_address(c.peer)), c.allowed) << c.peer;
    }
}

}  // namespace
