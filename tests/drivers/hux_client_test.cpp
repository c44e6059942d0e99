// The HUXApiCall client connection against the fake service on loopback:
// wire compatibility, binary-safe bytes, missing results and the faults that
// must cost one failed call, not a hung thread.
#include <gtest/gtest.h>
#include <thrift/Thrift.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TTransport.h>
#include <thrift/transport/TTransportException.h>

#include "HUXApiCall.h"
#include "drivers/HuxConnection.h"
#include "tests/drivers/FakeHuxService.h"

using apache::thrift::TApplicationException;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::transport::TTransportException;
using trq::test::FakeHuxService;

namespace {

// Members are built in declaration order, so service must stay above conn, which needs its port.
// They are destroyed in reverse, so the client side goes before the service.
struct HuxClient : ::testing::Test {
    FakeHuxService service;
    trq::HuxConnection conn = trq::MakeHuxConnection("127.0.0.1", service.Port());

    void SetUp() override { conn.transport->open(); }
};

TEST_F(HuxClient, FourMethodsRoundTripWithZeroBytes) {
    // The length is given because a string built from the bare literal would end at the zero byte
    // and hold one byte instead of three.
    const std::string request("\x01\x00\x02", 3);
    service.Script(5, {{request}, 2, R"({"v":1})"});
    EXPECT_EQ(conn.client->Register("rx4400-x", 5, 255), 0);
    hux_api::GetCommandRet ret;
    conn.client->GetCommand(ret, 5);
    EXPECT_EQ(ret.buf, request);
    // The script asks for two answer bytes, so the first one-byte Parse returns 0 for "more to
    // come" and the second returns 1.
    EXPECT_EQ(conn.client->Parse(5, std::string("\x00", 1)), 0);
    EXPECT_EQ(conn.client->Parse(5, std::string("\x00", 1)), 1);
    std::string json;
    conn.client->GetJson(json, 5);
    EXPECT_EQ(json, R"({"v":1})");
    // The fake logs the Parse bytes in hex; 00 shows that a lone zero byte arrived and was not
    // taken for an empty string.
    const std::vector<std::string> expected = {"Register:rx4400-x,5,255", "GetCommand:5", "Parse:5,00",
                                               "Parse:5,00", "GetJson:5"};
    EXPECT_EQ(service.Calls(), expected);
}

// All four calls run on one connection, so this also checks that a reply without a result leaves
// the stream in step: the next method still gets its own reply.
TEST_F(HuxClient, ReplyWithoutResultIsAnApplicationError) {
    const std::pair<const char*, std::function<void()>> calls[] = {
        {"Register", [&] { conn.client->Register("m", 1, 1); }},
        {"GetCommand",
         [&] {
             hux_api::GetCommandRet r;
             conn.client->GetCommand(r, 1);
         }},
        {"Parse", [&] { conn.client->Parse(1, "x"); }},
        {"GetJson",
         [&] {
             std::string s;
             conn.client->GetJson(s, 1);
         }},
    };
    for (const auto& [method, call] : calls) {
        service.Fail(method, FakeHuxService::Fault::kNoResult);
        try {
            call();
            ADD_FAILURE() << method << " returned";
        } catch (const TApplicationException& e) {
            EXPECT_EQ(e.getType(), TApplicationException::MISSING_RESULT);
            EXPECT_EQ(std::string(e.what()), std::string(method) + " failed: unknown result");
        }
    }
}

// The expected "{}" shows that the client reads past the field it does not know and still finds
// the result.
TEST_F(HuxClient, UnknownReplyFieldsAreSkipped) {
    service.Fail("GetJson", FakeHuxService::Fault::kUnknownField);
    std::string json;
    conn.client->GetJson(json, 1);
    EXPECT_EQ(json, "{}");
}

// The exception type is the point. A client that believed the announced length would go on to read
// bytes that never come and end in a TTransportException, which this catch does not take.
TEST_F(HuxClient, HugeAnnouncedStringIsRefusedBeforeItIsRead) {
    service.Fail("GetJson", FakeHuxService::Fault::kHugeString);
    std::string json;
    try {
        conn.client->GetJson(json, 1);
        ADD_FAILURE() << "GetJson returned";
    } catch (const TProtocolException& e) {
        EXPECT_EQ(e.getType(), TProtocolException::SIZE_LIMIT) << e.what();
    }
}

// Here no whole reply arrives, so the fault must surface as a transport error and not as the
// missing result tested above.
TEST_F(HuxClient, ConnectionClosedMidCallIsATransportError) {
    service.Fail("GetCommand", FakeHuxService::Fault::kCloseMidCall);
    hux_api::GetCommandRet r;
    EXPECT_THROW(conn.client->GetCommand(r, 1), TTransportException);
}

TEST_F(HuxClient, ServiceThatNeverAnswersTimesOut) {
    service.Fail("Parse", FakeHuxService::Fault::kHang);
    try {
        conn.client->Parse(1, "x");
        ADD_FAILURE() << "Parse returned";
    } catch (const TTransportException& e) {
        EXPECT_EQ(e.getType(), TTransportException::TIMED_OUT) << e.what();
    }
    // The fake still holds the unanswered call after the client has given up; it is let go before
    // the fixture destroys the service.
    service.ReleaseHung();
}

TEST(HuxClientDown, RefusedConnectionIsATransportError) {
    // A service that has just gone leaves a port number on which nothing listens, so the
    // connection is refused at once.
    int port = 0;
    {
        FakeHuxService gone;
        port = gone.Port();
    }
    // Made outside EXPECT_THROW: building the connection must succeed with no service there, and
    // only open() may fail.
    trq::HuxConnection conn = trq::MakeHuxConnection("127.0.0.1", port);
    EXPECT_THROW(conn.transport->open(), TTransportException);
}

}  // namespace
