// The RPC server's limits: a cap on connections served at once, an idle
// time-out that spares a connection waiting for its own call, and accepts
// that wait out a lack of descriptors instead of ending the server.
#include <gtest/gtest.h>
#include <thrift/transport/TTransportException.h>

#include <chrono>
#include <thread>

#include "tests/north/bridge/TcpTestClient.h"
#include "tests/rpc/RpcTestServer.h"
#include "tests/support/DescriptorStarvation.h"
#include "tests/support/OutputCapture.h"

namespace {

using namespace std::chrono_literals;
using trq::test::RpcClient;
using trq::test::RpcTestServer;
using trq::test::TcpTestClient;

// RefreshVDevice(id) answers id after id milliseconds.
class SlowHandler : public trq_api::ApiCallNull {
  public:
    int32_t RefreshVDevice(const int32_t id) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(id));
        return id;
    }
};

std::unique_ptr<RpcTestServer> Server(int max_clients, std::chrono::milliseconds idle) {
    return std::make_unique<RpcTestServer>([] { return std::make_shared<SlowHandler>(); }, 0,
                                           [=](trq::rpc::ServerSettings& s) {
                                               s.max_clients = max_clients;
                                               s.idle_timeout = idle;
                                           });
}

// Whether a new client is answered (connections the cap refuses end).
bool Answered(int port) {
    try {
        RpcClient c(port);
        return c.api->RefreshVDevice(1) == 1;
    } catch (const apache::thrift::TException&) {
        return false;
    }
}

bool AnsweredWithin(int port) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
        if (Answered(port)) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

TEST(RpcLimits, AClientBeyondTheCapIsRefusedWithALineWhileTheAdmittedAreServed) {
    auto server = Server(2, 60s);
    const int port = server->WaitListening();
    ASSERT_GT(port, 0);
    RpcClient first(port);
    auto second = std::make_unique<RpcClient>(port);
    ASSERT_EQ(first.api->RefreshVDevice(1), 1);
    ASSERT_EQ(second->api->RefreshVDevice(2), 2);

    trq::test::OutputCapture capture;
    TcpTestClient third(static_cast<unsigned short>(port));
    EXPECT_TRUE(third.WaitClosed());
    const std::string out = capture.Out();
    EXPECT_NE(out.find("thrift server refused 127.0.0.1: 2 clients already\n"), std::string::npos) << out;

    EXPECT_EQ(first.api->RefreshVDevice(3), 3);
    second.reset();  // its place is given back when its thread closes it
    EXPECT_TRUE(AnsweredWithin(port));
}

TEST(RpcLimits, AnIdleClientIsClosedAndAClientWaitingForItsOwnLongCallIsNot) {
    auto server = Server(1, 1s);
    const int port = server->WaitListening();
    ASSERT_GT(port, 0);
    {
        TcpTestClient idle(static_cast<unsigned short>(port));
        EXPECT_TRUE(idle.WaitClosed(30s));
    }
    // The idle client's place is free again: a client gets it, and its next
    // call runs longer than the time-out.
    std::unique_ptr<RpcClient> busy;
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!busy && std::chrono::steady_clock::now() < end) {
        try {
            busy = std::make_unique<RpcClient>(port);
            if (busy->api->RefreshVDevice(1) != 1) busy.reset();
        } catch (const apache::thrift::TException&) {
            busy.reset();
        }
    }
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->api->RefreshVDevice(2500), 2500);
}

// The library's own lines are whole lines of the daemon's output: the read
// time-out of an idle close reads as one, not as a format and an error number.
TEST(RpcLimits, AnIdleCloseLeavesNoGarbledLine) {
    auto server = Server(4, 1s);
    const int port = server->WaitListening();
    ASSERT_GT(port, 0);
    trq::test::OutputCapture capture(trq::test::OutputCapture::kBoth);
    {
        TcpTestClient idle(static_cast<unsigned short>(port));
        ASSERT_TRUE(idle.WaitClosed(30s));
    }
    server.reset();  // every connection thread has ended
    const std::string out = capture.Out();
    const std::string err = capture.Err();
    for (const std::string* text : {&out, &err}) {
        EXPECT_EQ(text->find("%f"), std::string::npos) << *text;
        EXPECT_EQ(text->find("Unknown error"), std::string::npos) << *text;
    }
    EXPECT_EQ(err.find("Thrift"), std::string::npos) << err;
}

TEST(RpcLimits, AcceptsWaitOutALackOfDescriptorsAndTheServerServesAgain) {
    if (!trq::test::kStarvationRuns) GTEST_SKIP() << trq::test::kNoStarvationUnderSanitizers;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto run = [] {
        std::unique_ptr<RpcTestServer> server;
        trq::test::RunStarvedListener(
            [&] {
                server = Server(8, 60s);
                return static_cast<unsigned short>(server->WaitListening());
            },
            [&](int, std::string& why) {
                why = "no answer";
                return Answered(server->WaitListening()) && server->ListenCount() == 1;
            });
    };
    EXPECT_EXIT(run(), testing::ExitedWithCode(0), "served again");
}

}  // namespace
