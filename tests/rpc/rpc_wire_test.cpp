// The service on the wire: the dispatcher's replies, skipped and missing
// fields, bad input that must end only its own connection, the lines the
// dispatcher prints, and the server loop (retry on a taken port, start
// hand-shake, many connections at once).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thrift/TApplicationException.h>
#include <thrift/server/TServer.h>
#include <thrift/transport/TTransportException.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/Clock.h"
#include "rpc/BoundedTransport.h"
#include "rpc/ThriftServerHandler.h"
#include "tests/rpc/FakeRpcServices.h"
#include "tests/rpc/RawMessage.h"
#include "tests/rpc/RpcTestServer.h"
#include "tests/support/OutputCapture.h"

namespace trq::test {
namespace {

using apache::thrift::TApplicationException;
using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TType;
using apache::thrift::transport::TTransportException;

// One reply as it came off the wire.
struct Reply {
    std::string name;
    // Starts as a kind that no test expects of a reply, so a Reply that was never filled matches
    // neither T_REPLY nor T_EXCEPTION.
    TMessageType type = apache::thrift::protocol::T_CALL;
    std::int32_t seqid = 0;
    bool has_i32 = false;  // a result whose field 0 is an i32
    std::int32_t i32 = 0;
    // Read only when type is T_EXCEPTION; otherwise it keeps its default state.
    TApplicationException error;
};

// A connection on which the test writes raw bytes and reads replies.
class RawConnection {
  public:
    // The limit is in milliseconds. It bounds a hung read at one minute, and the time-out then
    // surfaces as a TTransportException whose kind ClosedByServer does not take for a close.
    explicit RawConnection(int port) : client_(port) { client_.socket->setRecvTimeout(60000); }

    void Send(const std::string& bytes) {
        // Bytes go to the transport below the protocol, so a test can send malformed messages that
        // the protocol's own writers would not produce. The flush pushes out what a buffering
        // transport would hold back.
        client_.transport->write(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                 static_cast<std::uint32_t>(bytes.size()));
        client_.transport->flush();
    }
    // Sends what it can; the server may close the connection part-way.
    void SendMayFail(const std::string& bytes) {
        // A server that refuses a message early can close while its tail is still being written.
        // That write error is dropped here, and ClosedByServer judges the outcome by reading.
        try {
            Send(bytes);
        } catch (const TTransportException&) {
        }
    }
    // Closes only the sending half: the server meets the end of input after the bytes sent, while
    // this side can still read. Without it, a server waiting for the rest of a cut-off message
    // would have no reason to end the connection.
    void ShutdownWrite() { ::shutdown(client_.socket->getSocketFD(), SHUT_WR); }

    // Reads one whole message, either an exception or a result struct. It must consume the message
    // to its end, since the next Read on this connection starts where this one stopped.
    Reply Read() {
        auto& p = *client_.protocol;
        Reply r;
        p.readMessageBegin(r.name, r.type, r.seqid);
        if (r.type == apache::thrift::protocol::T_EXCEPTION) {
            r.error.read(&p);
        } else {
            std::string ignored;
            p.readStructBegin(ignored);
            for (;;) {
                TType type;
                std::int16_t id;
                p.readFieldBegin(ignored, type, id);
                // The stop marker is a lone type byte with no id or value after it, so the loop
                // leaves before anything more is read.
                if (type == apache::thrift::protocol::T_STOP) break;
                // Field 0 of a result struct carries the return value. Both id and type must
                // match; anything else, such as a list in field 0, is skipped and leaves has_i32
                // false.
                if (id == 0 && type == apache::thrift::protocol::T_I32) {
                    p.readI32(r.i32);
                    r.has_i32 = true;
                } else {
                    p.skip(type);
                }
                p.readFieldEnd();
            }
            p.readStructEnd();
        }
        p.readMessageEnd();
        return r;
    }
    // True when the server ended the connection without a reply.
    bool ClosedByServer() {
        // A reply of either kind gives false. So does a receive time-out, whose kind is TIMED_OUT,
        // so a server that merely stays silent is not counted as having closed. Errors that are
        // not transport exceptions pass through to the caller.
        try {
            Read();
            return false;
        } catch (const TTransportException& e) {
            return e.getType() == TTransportException::END_OF_FILE ||
                   e.getType() == TTransportException::UNKNOWN;
        }
    }

    RpcClient& client() { return client_; }

  private:
    RpcClient client_;
};

// A well-formed call with the i32 argument 5. The seqid is the caller's choice, so a test can
// match the reply to its call.
std::string RefreshVDeviceCall(std::int32_t seqid) {
    return RawMessage().Call("RefreshVDevice", seqid).Field(kI32, 1).I32(5).Stop().bytes();
}

// Gives each test its own server on a handler over fake services. The test keeps a share of those
// services, so it can compare what came back on the wire with the calls the handler made behind
// it.
class WireTest : public ::testing::Test {
  protected:
    void SetUp() override {
        services_ = std::make_shared<FakeRpcServices>();
        // The setting is valid JSON, but its one element is an array, not an object.
        // HandlerExceptionGetsKindZeroReplyAndConnectionGoesOn relies on that to make the handler
        // throw.
        services_->thresholds[7] = rpc::ThresholdRow{7, "ups", "temp", R"([[1,2]])"};
        // The factory captures a local copy of the pointer, so it shares ownership of the services
        // instead of reaching them through the fixture.
        auto services = services_;
        server_ = std::make_unique<RpcTestServer>(
            [services] { return std::make_shared<ThriftServerHandler>(services); });
        port_ = server_->WaitListening();
        // A fatal failure in SetUp keeps the test body from running, so no test connects to port
        // 0.
        ASSERT_NE(port_, 0);
    }

    // The server still answers a fresh connection.
    void ExpectServing() {
        // Uses a connection of its own, so the answer does not depend on the state of any
        // connection the test has already spoiled.
        RawConnection c(port_);
        c.Send(RefreshVDeviceCall(1));
        const Reply r = c.Read();
        EXPECT_EQ(r.type, apache::thrift::protocol::T_REPLY);
        EXPECT_TRUE(r.has_i32);
    }

    // Members are destroyed in reverse order, so the server goes before the fixture's share of the
    // services it works on.
    std::shared_ptr<FakeRpcServices> services_;
    std::unique_ptr<RpcTestServer> server_;
    int port_ = 0;
};

TEST_F(WireTest, UnknownMethodGetsExceptionReplyAndConnectionGoesOn) {
    RawConnection c(port_);
    // The unknown method still carries a string argument. The dispatcher has to skip it, or its
    // bytes would be read as the header of the next message and the second call below would fail.
    c.Send(RawMessage().Call("Foo", 41).Field(kString, 1).String("x").Stop().bytes());
    const Reply r = c.Read();
    EXPECT_EQ(r.name, "Foo");
    EXPECT_EQ(r.type, apache::thrift::protocol::T_EXCEPTION);
    EXPECT_EQ(r.seqid, 41);
    EXPECT_EQ(r.error.getType(), TApplicationException::UNKNOWN_METHOD);
    EXPECT_STREQ(r.error.what(), "Invalid method name: 'Foo'");

    c.Send(RefreshVDeviceCall(42));
    const Reply next = c.Read();
    EXPECT_EQ(next.name, "RefreshVDevice");
    EXPECT_EQ(next.type, apache::thrift::protocol::T_REPLY);
    EXPECT_EQ(next.seqid, 42);
    EXPECT_TRUE(next.has_i32);
    EXPECT_EQ(next.i32, 0);
}

TEST_F(WireTest, WrongTypedAndUnknownFieldsAreSkipped) {
    struct Case {
        const char* what;
        std::string bytes;
        std::int32_t result;
        // Empty when the case checks only the result.
        std::string expected_call;
    };
    // A field of the wrong type or an unknown id is skipped, and its argument keeps its default:
    // deleted sent as i32 1 stays false, so row 7 is loaded, not removed. In the last case the
    // list header names i32, yet its one element is read as a struct: string field 2 and the first
    // Stop belong to the element, and the second Stop ends the arguments.
    const std::vector<Case> cases = {
        {"deleted sent as i32 reads as false",
         RawMessage()
             .Call("DeviceThresholdChange", 1)
             .Field(kI32, 1)
             .I32(7)
             .Field(kI32, 2)
             .I32(1)
             .Stop()
             .bytes(),
         0, "LoadGlobalDeviceTypeThreshold 7"},
        {"deleted as bool true",
         RawMessage()
             .Call("DeviceThresholdChange", 1)
             .Field(kI32, 1)
             .I32(7)
             .Field(kBool, 2)
             .Byte(1)
             .Stop()
             .bytes(),
         0, "RemoveGlobalDeviceTypeThreshold 7"},
        {"extra i64 field 9",
         RawMessage()
             .Call("DeviceDynamicSettingChange", 1)
             .Field(kI64, 1)
             .I64(12)
             .Field(kI64, 9)
             .I64(5)
             .Stop()
             .bytes(),
         0, "LoadDynamicConfig 12"},
        {"extra string field 9 first",
         RawMessage()
             .Call("DeviceDynamicSettingChange", 1)
             .Field(kString, 9)
             .String("zz")
             .Field(kI64, 1)
             .I64(13)
             .Stop()
             .bytes(),
         0, "LoadDynamicConfig 13"},
        {"extra struct field 9",
         RawMessage()
             .Call("DeviceDynamicSettingChange", 1)
             .Field(kStruct, 9)
             .Field(kI32, 1)
             .I32(3)
             .Field(kList, 2)
             .ListHeader(kString, 1)
             .String("a")
             .Stop()
             .Field(kI64, 1)
             .I64(14)
             .Stop()
             .bytes(),
         0, "LoadDynamicConfig 14"},
        {"extra map field 9",
         RawMessage()
             .Call("DeviceDynamicSettingChange", 1)
             .Field(kMap, 9)
             .Byte(kI32)
             .Byte(kDouble)
             .I32(1)
             .I32(1)
             .Double(2.5)
             .Field(kI64, 1)
             .I64(15)
             .Stop()
             .bytes(),
         0, "LoadDynamicConfig 15"},
        {"data_id sent as i32 is skipped: 0 arrives",
         RawMessage().Call("DeviceThresholdFieldChange", 1).Field(kI32, 1).I32(5).Stop().bytes(), 1, ""},
        {"stop-only arguments", RawMessage().Call("DeviceThresholdFieldChange", 1).Stop().bytes(), 1, ""},
        {"rvList absent", RawMessage().Call("DoBatchCheckThreshold", 1).Field(kI64, 1).I64(3).Stop().bytes(),
         0, ""},
        {"rvList of 0 elements",
         RawMessage()
             .Call("DoBatchCheckThreshold", 1)
             .Field(kI64, 1)
             .I64(3)
             .Field(kList, 2)
             .ListHeader(kStruct, 0)
             .Stop()
             .bytes(),
         0, ""},
        {"rvList element type not compared",
         RawMessage()
             .Call("DoBatchCheckThreshold", 1)
             .Field(kList, 2)
             .ListHeader(kI32, 1)
             .Field(kString, 2)
             .String("k")
             .Stop()
             .Stop()
             .bytes(),
         0, ""},
    };
    // One connection serves the whole table on purpose of the check: a case that left bytes
    // unread, or read too many, would break the reply of the case after it.
    RawConnection c(port_);
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        // The call log grows across the cases, so only entries from this index on belong to the
        // current one. Two cases with equal calls could otherwise hide a failure.
        const std::size_t before = services_->Calls().size();
        c.Send(tc.bytes);
        const Reply r = c.Read();
        EXPECT_EQ(r.type, apache::thrift::protocol::T_REPLY);
        ASSERT_TRUE(r.has_i32);
        EXPECT_EQ(r.i32, tc.result);
        const auto calls = services_->Calls();
        if (!tc.expected_call.empty()) {
            ASSERT_GT(calls.size(), before);
            bool found = false;
            // The expected entry may stand anywhere among the new ones; other entries logged by
            // the same call do no harm.
            for (std::size_t i = before; i < calls.size(); ++i) found = found || calls[i] == tc.expected_call;
            EXPECT_TRUE(found) << tc.expected_call;
        }
    }
}

TEST_F(WireTest, EmptyListReplyCarriesFieldZeroWithStructListHeader) {
    RawConnection c(port_);
    // RawConnection::Read would skip a list result, so this test walks the reply by hand. The
    // method returns its list through an out parameter, yet an empty list must still be sent as
    // field 0 and not left out.
    c.Send(RawMessage().Call("GetPlugins", 3).Field(kI32, 1).I32(2).Stop().bytes());
    // Read the raw reply: header, then field 0 as a list of structs of count 0.
    auto& p = *c.client().protocol;
    std::string name, ignored;
    TMessageType type;
    std::int32_t seqid;
    p.readMessageBegin(name, type, seqid);
    EXPECT_EQ(type, apache::thrift::protocol::T_REPLY);
    p.readStructBegin(ignored);
    TType ftype;
    std::int16_t fid;
    p.readFieldBegin(ignored, ftype, fid);
    EXPECT_EQ(fid, 0);
    ASSERT_EQ(ftype, apache::thrift::protocol::T_LIST);
    TType etype;
    // Starts at a value other than the expected one, so the 0 checked below must have come off the
    // wire.
    std::uint32_t count = 99;
    p.readListBegin(etype, count);
    // The element type is written even when no element follows it. The rest of the reply stays
    // unread, which is harmless because the connection is not used again.
    EXPECT_EQ(etype, apache::thrift::protocol::T_STRUCT);
    EXPECT_EQ(count, 0u);
}

TEST_F(WireTest, HandlerExceptionGetsKindZeroReplyAndConnectionGoesOn) {
    // A rule element that is an array cannot be read as a rule object.
    RawConnection c(port_);
    // Matches the row set in SetUp, whose setting the handler cannot turn into rules.
    c.Send(RawMessage()
               .Call("GetDevTypeAlertSetting", 5)
               .Field(kString, 1)
               .String("ups")
               .Field(kString, 2)
               .String("temp")
               .Stop()
               .bytes());
    const Reply r = c.Read();
    EXPECT_EQ(r.type, apache::thrift::protocol::T_EXCEPTION);
    EXPECT_EQ(r.seqid, 5);
    EXPECT_EQ(r.error.getType(), TApplicationException::UNKNOWN);
    EXPECT_FALSE(std::string(r.error.what()).empty());

    // The arguments were read in full before the handler threw, so the stream stands at a message
    // boundary and the connection can go on, unlike after malformed input.
    c.Send(RefreshVDeviceCall(6));
    EXPECT_TRUE(c.Read().has_i32);
}

TEST_F(WireTest, BadInputEndsOnlyItsConnection) {
    struct Case {
        const char* what;
        std::string bytes;
        // True where the server could rightly wait for more bytes, as with 3 of an i64's 8 bytes.
        // False where the bytes sent must be enough to refuse the message: the write side then
        // stays open, and a server that waited would fail the case through the read time-out.
        bool shutdown_write;
    };
    const std::string big_key(1000, 'k');
    RawMessage over_budget;
    over_budget.Call("DoBatchCheckThreshold", 1).Field(kList, 2).ListHeader(kStruct, 6000);
    // Each element takes 3 bytes of field header, 4 of length, 1000 of key and 1 of stop, so 6000
    // of them make 6,048,000 bytes. The list count is truthful, so the total size is what has to
    // end this message. The final Stop of the arguments is not sent.
    for (int i = 0; i < 6000; ++i) over_budget.Field(kString, 2).String(big_key).Stop();
    RawMessage too_deep;
    too_deep.Call("RefreshVDevice", 1);
    // Opens 100 structs inside one another and closes none. The write side is shut afterwards, so
    // the server also meets an end of input.
    for (int i = 0; i < 100; ++i) too_deep.Field(kStruct, 9);

    // The truncated header starts with the versioned form, 0x80010001 for version 1 and a call,
    // then promises a 20-byte name and sends 3 bytes. In the old form there is no version: a first
    // i32 that is not negative is the name's length, here 2,147,483,632. Such a length has to be
    // refused by its value, since the bytes behind it never come.
    const std::vector<Case> cases = {
        {"truncated i64",
         RawMessage().Call("DeviceThresholdFieldChange", 1).Field(kI64, 1).Raw("abc").bytes(), true},
        {"truncated header",
         RawMessage().I32(static_cast<std::int32_t>(0x80010001)).I32(20).Raw("Dev").bytes(), true},
        {"huge string length",
         RawMessage().Call("SetDevTypeAlertSetting", 1).Field(kString, 1).I32(0x7ffffff0).Raw("xyz").bytes(),
         false},
        {"negative string length",
         RawMessage().Call("SetDevTypeAlertSetting", 1).Field(kString, 1).I32(-5).bytes(), false},
        {"huge list count",
         RawMessage()
             .Call("DoBatchCheckThreshold", 1)
             .Field(kList, 2)
             .ListHeader(kStruct, 2000000000)
             .bytes(),
         false},
        {"negative list count",
         RawMessage().Call("DoBatchCheckThreshold", 1).Field(kList, 2).ListHeader(kStruct, -1).bytes(),
         false},
        {"huge method name (old header form)", RawMessage().I32(0x7ffffff0).Raw("DeviceIoControl").bytes(),
         false},
        {"unknown type code", RawMessage().Call("RefreshVDevice", 1).Field(99, 1).I32(1).Stop().bytes(),
         false},
        {"unknown list element type",
         RawMessage().Call("RefreshVDevice", 1).Field(kList, 9).ListHeader(-7, 1).Stop().bytes(), false},
        {"unknown message type", RawMessage().Call("RefreshVDevice", 1, 99).Stop().bytes(), false},
        {"nesting too deep", too_deep.bytes(), true},
        {"message over the size budget", over_budget.bytes(), false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        // Each case gets a new connection, as the one before it has been ended by the server.
        RawConnection bad(port_);
        bad.SendMayFail(tc.bytes);
        if (tc.shutdown_write) bad.ShutdownWrite();
        EXPECT_TRUE(bad.ClosedByServer());
        // Runs after the close was seen, so it shows that the server outlived this input and not
        // just that it was still up beforehand.
        ExpectServing();
    }
}

TEST_F(WireTest, ManyMessagesOnOneConnectionEachGetAFreshBudget) {
    // Together far more than one message may hold.
    RpcClient c(port_);
    // Each call carries 716,800 bytes, and ten make 7,168,000, which is more than the single
    // message refused in BadInputEndsOnlyItsConnection. If the budget ran on across messages, a
    // later call would fail.
    const std::string setting(700 * 1024, 'x');
    for (int i = 0; i < 10; ++i) EXPECT_EQ(c.api->SetDevTypeAlertSetting("m", "v", setting), 0);
}

TEST_F(WireTest, DispatcherLinesComeFirstAndHelloOncePerDeviceIoControl) {
    // Must start before the first call, because the test checks how the output begins.
    trq::test::OutputCapture capture;
    {
        RpcClient c(port_);
        c.api->DeviceIoControl(5, 110, "p");
        c.api->RefreshVDevice(1);
        RawConnection raw(port_);
        raw.Send(RawMessage().Call("Bar", 1).Stop().bytes());
        raw.Read();
        RawConnection bad(port_);
        // Only 2 of the i64's 8 bytes follow. The dispatcher prints its lines once it knows the
        // method name, before it reads the arguments, so this call adds a hello but does not reach
        // the handler.
        bad.Send(RawMessage().Call("DeviceIoControl", 1).Field(kI64, 1).Raw("ab").bytes());
        bad.ShutdownWrite();
        // Waiting for the close also makes sure that the server has dealt with the malformed call
        // before the output is read.
        EXPECT_TRUE(bad.ClosedByServer());
    }
    const std::string out = capture.Out();
    const std::string first =
        "ApiCallProcessor\nhello\nThriftServerHandler::DeviceIoControl data_id:5 action:110";
    // Searching backwards from position 0 can match only there, so this asks whether the output
    // begins with the text.
    EXPECT_EQ(out.rfind(first, 0), 0u) << out;
    // 4 calls, 2 of them DeviceIoControl (one malformed, not handled).
    std::size_t processor = 0, hello = 0, handled = 0;
    // Stepping one past each match keeps the search from finding the same one again. The four
    // expected are DeviceIoControl, RefreshVDevice, Bar and the malformed DeviceIoControl.
    for (std::size_t pos = 0; (pos = out.find("ApiCallProcessor\n", pos)) != std::string::npos; ++pos)
        ++processor;
    for (std::size_t pos = 0; (pos = out.find("hello\n", pos)) != std::string::npos; ++pos) ++hello;
    for (std::size_t pos = 0;
         (pos = out.find("ThriftServerHandler::DeviceIoControl", pos)) != std::string::npos; ++pos)
        ++handled;
    EXPECT_EQ(processor, 4u);
    EXPECT_EQ(hello, 2u);
    EXPECT_EQ(handled, 1u);
}

TEST_F(WireTest, TwentyConnectionsAtOnce) {
    constexpr int kClients = 20;
    constexpr int kCalls = 50;
    // Counted from all client threads, hence atomic.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kClients; ++t) {
        threads.emplace_back([this, t, &failures] {
            // An exception that left a thread's function would terminate the whole test program,
            // so it is turned into a test failure here.
            try {
                RpcClient c(port_);
                for (int i = 0; i < kCalls; ++i) {
                    if (c.api->RefreshVDevice(i) != 0) ++failures;
                    // All threads work on the same row 7. The parity of i + t makes neighbouring
                    // threads ask for removal and loading at the same step, so the two paths meet
                    // in the handler.
                    if (c.api->DeviceThresholdChange(7, (i + t) % 2 == 0) != 0) ++failures;
                    if (c.api->DeviceIoControl(t + 1, i, "x") != -3) ++failures;
                    std::vector<trq_api::TRQPlugin> plugins;
                    c.api->GetPlugins(plugins, t);
                    if (!plugins.empty()) ++failures;
                    if (c.api->DriverControl(3, "abc", 7) != 0) ++failures;
                }
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
        });
    }
    // The joins come before the counters and the call log are read: by then each client has had
    // its replies or has reported a failure.
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    int notifies = 0;
    // Adds 1 for each matching entry. One notification is expected per pass of the client loop, so
    // 20 * 50 = 1000; a lost log entry or a client that broke off early would lower the count.
    for (const auto& call : services_->Calls()) notifies += call == "NotifyThresholdChanged";
    EXPECT_EQ(notifies, kClients * kCalls);
}

// A listening socket that holds a port on 127.0.0.1 (0: one the system picks).
class PortBlocker {
  public:
    explicit PortBlocker(int port = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        // Both steps must succeed for the port to count as held. Callers that ask for a given port
        // can check bound(), since the constructor does not throw.
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 1) == 0;
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        // Asks the socket for its port, because with port 0 the number is known only after the
        // bind.
        port_ = ntohs(a.sin_port);
    }
    ~PortBlocker() { Release(); }
    // Can be called more than once. Setting fd_ to -1 keeps the destructor from closing a
    // descriptor number that the process has since given to something else. The port number stays
    // readable afterwards.
    void Release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int port() const { return port_; }
    bool bound() const { return bound_; }

  private:
    int fd_ = -1;
    int port_ = 0;
    bool bound_ = false;
};

// The start hand-shakes a server loop gives, as start-up waits for them.
class StartHandShakes {
  public:
    // For the loop's settings.
    void Attach(rpc::ServerSettings& s) {
        // The callback holds this pointer and runs on the loop's thread, so the object must
        // outlive the loop. The tests declare it before the server, which is therefore destroyed
        // first. Only the latest outcome is kept.
        s.on_start = [this](rpc::StartOutcome outcome) {
            std::lock_guard<std::mutex> lock(mutex_);
            last_ = outcome;
            cond_.notify_all();
        };
    }
    // Forgets the last hand-shake.
    void Reset() {
        // Await does not clear the outcome, so without this a second Await would return the old
        // one at once.
        std::lock_guard<std::mutex> lock(mutex_);
        last_.reset();
    }
    bool Given() {
        std::lock_guard<std::mutex> lock(mutex_);
        return last_.has_value();
    }
    // Waits for the next hand-shake; its outcome, or empty when none came.
    std::optional<rpc::StartOutcome> Await() {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate is tested before waiting, so a hand-shake given earlier is not missed.
        // After 60 seconds the still empty value is returned.
        cond_.wait_for(lock, std::chrono::seconds(60), [this] { return last_.has_value(); });
        return last_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable cond_;
    std::optional<rpc::StartOutcome> last_;  // guarded by mutex_
};

// These are optionals so that they compare directly with what Await returns; an empty result
// equals none of them and fails the check.
constexpr std::optional<rpc::StartOutcome> kListening = rpc::StartOutcome::kListening;
constexpr std::optional<rpc::StartOutcome> kRetrying = rpc::StartOutcome::kRetrying;
constexpr std::optional<rpc::StartOutcome> kFailed = rpc::StartOutcome::kFailed;

std::shared_ptr<trq_api::ApiCallIf> FakeHandler() {
    // Each call makes a new handler over new fake services, so nothing carries over from one cycle
    // of the loop to the next.
    return std::make_shared<ThriftServerHandler>(std::make_shared<FakeRpcServices>());
}

// The library's own line comes first, as one line of the daemon's output.
std::string BindFailureCycle(int port) {
    // The complete output of one failed cycle. Two of these joined can be searched for as one
    // string, which also shows that nothing was printed between the cycles.
    return "Thrift: TServerSocket::listen() Could not bind to port " + std::to_string(port) +
           "\n"
           "in thrift_server get exception:Could not bind: Address already in use\n"
           "sleep 3 seconds to retry\nsleep 3 seconds, now retry\n";
}

TEST(ServerLoopTest, TakenPortTellsRetryingAndTheLoopRetriesEveryThreeSecondsUntilFree) {
    StartHandShakes hand_shakes;
    PortBlocker blocker;
    std::atomic<int> sleeps{0};
    std::atomic<long long> slept_us{0};
    std::atomic<bool> go{false};
    bool served = false;
    // The hook stands in for the loop's pauses, so a 3-second pause is added up but not waited
    // for. The first returns at once with the port still held, so a second bind fails as well. The
    // second pause frees the port, and the third bind succeeds.
    trq::SetTimeHooks({nullptr, [&](std::chrono::microseconds d) {
                           slept_us += d.count();
                           if (++sleeps < 2) return;
                           // Frees the port once the test has seen the first outcome.
                           while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                           blocker.Release();
                       }});
    trq::test::OutputCapture capture;
    {
        RpcTestServer server(FakeHandler, blocker.port(),
                             [&](rpc::ServerSettings& s) { hand_shakes.Attach(s); });
        EXPECT_EQ(hand_shakes.Await(), kRetrying);
        EXPECT_EQ(server.ListenCount(), 0);
        // Must come before go is set. Once the loop is let on it may listen at any moment, and a
        // Reset after that could wipe the hand-shake the next Await waits for.
        hand_shakes.Reset();
        go = true;
        EXPECT_EQ(server.WaitListening(), blocker.port());
        // The second failed cycle told nobody; the listening one does.
        EXPECT_EQ(hand_shakes.Await(), kListening);
        served = server.ListenCount() == 1 && RpcClient(blocker.port()).api->RefreshVDevice(1) == 0;
    }
    const std::string out = capture.Out();
    // The hook refers to locals of this test, so it is removed before they go, and after the
    // server's scope has ended.
    trq::SetTimeHooks({});
    EXPECT_TRUE(served);
    EXPECT_EQ(sleeps.load(), 2);
    // Two pauses of 3,000,000 microseconds each.
    EXPECT_EQ(slept_us.load(), 6'000'000);
    EXPECT_NE(out.find(BindFailureCycle(blocker.port()) + BindFailureCycle(blocker.port())), std::string::npos)
        << out;
}

TEST(ServerLoopTest, HandShakeComesOnceListeningAndALaterBindFailureOnlyRetries) {
    StartHandShakes hand_shakes;
    // The temporary is destroyed at the end of this statement, which closes its socket and leaves
    // just the number.
    const int port = PortBlocker().port();  // a free port, released again
    bool served = false;
    std::optional<PortBlocker> blocker;
    std::atomic<bool> blocked{false};
    std::atomic<bool> published_while_blocked{false};
    std::atomic<int> sleeps{0};
    // The first pause follows the end of serving, and taking the port there makes the next bind
    // fail. The second follows that failure: it notes whether a hand-shake was given meanwhile,
    // then frees the port so that the third cycle can listen.
    trq::SetTimeHooks({nullptr, [&](std::chrono::microseconds) {
                           const int n = ++sleeps;
                           if (n == 1) {
                               blocker.emplace(port);  // the next cycle cannot bind
                               // If the port could not be taken, the loop would simply listen
                               // again and the test would show nothing, so this is checked at the
                               // end.
                               blocked = blocker->bound();
                               return;
                           }
                           if (n == 2) published_while_blocked = hand_shakes.Given();
                           blocker.reset();
                       }});
    trq::test::OutputCapture capture;
    {
        RpcTestServer server(FakeHandler, port, [&](rpc::ServerSettings& s) { hand_shakes.Attach(s); });
        ASSERT_EQ(server.WaitListening(), port);
        EXPECT_EQ(hand_shakes.Await(), kListening);
        // Clears the first hand-shake before serving is stopped, so what Given and the next Await
        // see can only come from a later cycle.
        hand_shakes.Reset();
        server.StopServing();  // serving ends; the loop builds again
        EXPECT_EQ(hand_shakes.Await(), kListening);
        EXPECT_EQ(server.ListenCount(), 2);
        served = server.ListenCount() == 2 && RpcClient(port).api->RefreshVDevice(1) == 0;
    }
    const std::string out = capture.Out();
    trq::SetTimeHooks({});
    EXPECT_TRUE(served);
    EXPECT_TRUE(blocked.load());
    EXPECT_FALSE(published_while_blocked.load());
    EXPECT_EQ(sleeps.load(), 2);
    // The pause lines that end the first cycle must be followed directly by one bind failure
    // cycle.
    EXPECT_NE(
        out.find("sleep 3 seconds to retry\nsleep 3 seconds, now retry\n" + BindFailureCycle(port)),
        std::string::npos)
        << out;
}

// Whether a RefreshVDevice call on the port is answered within a limit that
// only bounds a hung test.
bool AnswersSoon(int port) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
        try {
            // A refused connection throws and is tried again after 10 ms, while a wrong answer
            // ends the wait at once with false.
            return RpcClient(port).api->RefreshVDevice(1) == 0;
        } catch (const TTransportException&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    return false;
}

// Start-up's side: it is given the first outcome, and the success line is
// printed once, when the service first listens: before a free port's start
// returns; after a held port's start has returned and the port is free.
TEST(ServerLoopTest, StartUpGoesOnPastAHeldPortAndTheSuccessLineComesOnceItListens) {
    const std::string success = "thrift server start success\n";
    // The loop's thread is detached: its control outlives the test.
    static rpc::ServerControl controls[2];
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held ? "held" : "free");
        // Whoever frees the port swaps the pointer for null first, so a further pause deletes
        // null, which does nothing. For a free port that is this thread, before the loop starts;
        // for a held one it is the loop's thread, in its pause.
        auto* blocker = new PortBlocker;
        const int port = blocker->port();
        if (!held) delete std::exchange(blocker, nullptr);
        std::atomic<bool> go{false};
        trq::SetTimeHooks({nullptr, [&](std::chrono::microseconds) {
                               while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                               delete std::exchange(blocker, nullptr);
                           }});
        rpc::ServerControl* control = &controls[held];
        rpc::ServerSettings settings;
        settings.port = port;
        settings.make_handler = FakeHandler;
        settings.control = control;
        trq::test::OutputCapture until_return;
        // For a held port this returns while the loop waits in the hook for go. The retry cannot
        // begin yet, so the output taken next cannot contain a success line from a later cycle.
        const rpc::StartOutcome first = rpc::StartThriftServerThread(settings);
        const std::string before = until_return.Out();
        trq::test::OutputCapture after_return;
        go = true;  // a held port is freed at the loop's first pause
        // Has to come before Stop: an answer proves that the loop is past its pause and serving,
        // and no longer needs the hook or the locals it refers to.
        EXPECT_TRUE(AnswersSoon(port));
        control->Stop();  // it serves: the loop ends without a pause
        const std::string after = after_return.Out();
        trq::SetTimeHooks({});
        EXPECT_EQ(first, held ? rpc::StartOutcome::kRetrying : rpc::StartOutcome::kListening);
        // The line is counted on both sides of the return: 1 and 0 for a free port, 0 and 1 for a
        // held one. This catches a line printed twice as well as one printed too early.
        EXPECT_EQ(Occurrences(before, success), held ? 0 : 1) << before;
        EXPECT_EQ(Occurrences(after, success), held ? 1 : 0) << after;
        if (held) {
            EXPECT_NE(before.find("in thrift_server get exception:Could not bind: Address already in use\n"),
                      std::string::npos)
                << before;
        }
    }
}

TEST(ServerLoopTest, FailedFirstBuildReportsFailedStart) {
    StartHandShakes hand_shakes;
    trq::SetTimeHooks({nullptr, [](std::chrono::microseconds) {}});
    std::atomic<int> builds{0};
    std::atomic<bool> go{false};
    // The loop calls the factory again in each cycle that builds a server, so throwing on the
    // first call fails only that cycle. The gate in the second keeps its kListening from replacing
    // kFailed before Await has read it.
    RpcTestServer server([&builds, &go]() -> std::shared_ptr<trq_api::ApiCallIf> {
        if (++builds == 1) throw std::runtime_error("no handler");
        // The next cycle waits until the test has seen the failed start.
        while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return FakeHandler();
    }, 0, [&](rpc::ServerSettings& s) { hand_shakes.Attach(s); });
    EXPECT_EQ(hand_shakes.Await(), kFailed);
    go = true;
    // The loop itself goes on and serves from its next cycle.
    EXPECT_NE(server.WaitListening(), 0);
    // The loop is stopped before the pause hook is removed, while the counters its factory uses
    // still exist.
    server.Stop();
    trq::SetTimeHooks({});
}

}  // namespace
}  // namespace trq::test
