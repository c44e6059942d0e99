// The network serial session against a loopback TCP server: flushes as one
// ordered write, received chunks under the port number, keep-alive, closing,
// refused connects and address checks.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <thread>

#include "tests/core/NetworkPeers.h"
#include "tests/core/PluginFixture.h"

namespace {

using trq::test::RecordingPortSink;
using trq::test::SerialServer;
using trq::test::WaitFor;

// Sessions made by Make run on one io_context served by threads_, talk to a SerialServer on the
// loopback address and report to the sink. Since that work happens on other threads, the tests
// wait with WaitFor before they check what it has done. Where lifetime matters, only a weak_ptr
// outlives the inner scope, so its expiry shows that no handler still holds the session.
class NetworkSession : public ::testing::Test {
  protected:
    void TearDown() override { threads_.Stop(); }
    std::shared_ptr<ActivePlainTRQSession> Make(int id) {
        return std::make_shared<ActivePlainTRQSession>(loop, id, sink);
    }

    boost::asio::io_context loop;
    std::shared_ptr<RecordingPortSink> sink = std::make_shared<RecordingPortSink>();

    // Declared after loop and sink, so it is destroyed first and the io_context it refers to
    // outlives it.
    trq::test::LoopThreads threads_{loop, 2};
};

TEST_F(NetworkSession, FlushWritesQueuedChunksInOrderAndChunksComeBackUnderThePort) {
    SerialServer server;
    Captured out;
    std::weak_ptr<ActivePlainTRQSession> weak;
    {
        auto session = Make(10003);
        weak = session;
        session->Connect(" 127.0.0.1 \t", static_cast<unsigned short>(server.port()));
        EXPECT_EQ(session->Address(), "127.0.0.1");
        ASSERT_TRUE(server.Accept());
        ASSERT_TRUE(WaitFor([&] { return sink->registered() == 1; }));

        // Send answers 1 here and 0 once the session has closed, so its result is not the byte
        // count.
        EXPECT_EQ(session->Send("ab", 2), 1);
        EXPECT_EQ(session->Send("cd", 2), 1);
        EXPECT_EQ(session->Send("ef", 2), 1);
        session->Flush();
        session->Flush();  // nothing pending: nothing written
        EXPECT_EQ(server.Read(6), "abcdef");
        session->Send("gh", 2);
        session->Flush();
        // Had the second Flush written the old chunks again, these two bytes would be "ab".
        EXPECT_EQ(server.Read(2), "gh");

        const auto k = session->AppliedKeepAlive();
        const NetworkKeepAlive want;
        EXPECT_EQ(k.idle, want.idle);
        EXPECT_EQ(k.interval, want.interval);
        EXPECT_EQ(k.count, want.count);
        EXPECT_EQ(k.user_timeout_ms, want.user_timeout_ms);

        ASSERT_TRUE(server.Write(std::string(5000, 'x')));
        ASSERT_TRUE(WaitFor([&] { return sink->received() == 5000; }));
        const auto chunks = sink->chunks();
        // TCP decides how the 5000 bytes are split, so only a lower bound on the number of chunks
        // can be checked.
        EXPECT_GE(chunks.size(), 2u);
        for (const auto& c : chunks) {
            EXPECT_EQ(c.port, 10003);
            EXPECT_LE(c.bytes.size(), ActivePlainTRQSession::kReceiveBufferSize);
        }

        // The server goes away: the session closes itself and sends nothing more.
        server.Drop();
        ASSERT_TRUE(WaitFor([&] { return session->IsClosed(); }));
        EXPECT_EQ(session->Send("zz", 2), 0);
        // Closing again, even twice, must do nothing more: the captured output below still holds a
        // single quit line.
        session->Close();
        session->Close();
    }
    ASSERT_TRUE(WaitFor([&] { return weak.expired(); }));
    threads_.Stop();  // the destructor's line is out once its thread has ended
    out.Stop();
    EXPECT_EQ(out.out, "quit 10003\n");
}

TEST_F(NetworkSession, RefusedConnectEndsQuietlyWithoutASecondAttempt) {
    int port = 0;
    {
        SerialServer closed;
        // The server lives just long enough to yield a port number; with its listener gone, a
        // connect to that port is refused.
        port = closed.port();
    }
    Captured out;
    std::weak_ptr<ActivePlainTRQSession> weak;
    {
        auto session = Make(10001);
        weak = session;
        session->Connect("127.0.0.1", static_cast<unsigned short>(port));
    }
    ASSERT_TRUE(WaitFor([&] { return weak.expired(); }));
    threads_.Stop();  // the destructor's line is out once its thread has ended
    out.Stop();
    EXPECT_EQ(out.out, "quit 10001\n");
    EXPECT_EQ(sink->registered(), 0u);
}

TEST_F(NetworkSession, OnlyNumericAddressesAreAccepted) {
    Captured out;
    for (const char* bad : {"server.example", "", "  ", "127.0.0", "10.0.0.1:80"}) {
        EXPECT_THROW(Make(10002)->Connect(bad, 4001), std::invalid_argument) << bad;
    }
    // The part after "%" is the IPv6 scope, given as an interface name or as an index. Nobody has
    // to listen on port 1, since a connect that fails later does not throw here.
    for (const char* good : {"::1", "fe80::1%lo", "fe80::1%1"}) {
        EXPECT_NO_THROW(Make(10002)->Connect(good, 1)) << good;
    }
}

}  // namespace
