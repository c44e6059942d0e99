// The broker client against a UDP broker stub on loopback.
#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "north/BrokerClient.h"
#include "tests/north/central/CentralTestUtil.h"
#include "tests/support/BrokerStub.h"

namespace trq::test {
namespace {

// Each test drives a real BrokerClient on a background loop against a UDP stub that answers only
// when told to. The fixture starts the client's receive first, and Exchange then runs one round:
// request, scripted answer, wait until the client has counted a datagram, read the address it
// kept. Accepted answers leave a 15-byte address, refused ones leave an empty string. The digest
// test and the address test at the two ends need neither stub nor loop.
const char* const kBrokerIp = "127.0.0.51";
const char* const kSpoofIp = "127.0.0.52";

// With false as its second argument CheckDigest signs the 21 bytes in place, with true it only
// verifies them. The loop flips the lowest bit of one byte at a time in a fresh copy, so type,
// status, address and check bytes are each shown to be covered.
TEST(CentralBrokerDigest, SignedDatagramVerifiesAndAnyChangeBreaksIt) {
    unsigned char d[21] = {5, 1, 0, '1', '0', '.', '0'};
    ASSERT_TRUE(broker_cmd::CheckDigest(d, false, kDefaultBrokerKey));
    EXPECT_TRUE(broker_cmd::CheckDigest(d, true, kDefaultBrokerKey));
    EXPECT_FALSE(broker_cmd::CheckDigest(d, true, "other"));
    for (int i = 0; i < 21; ++i) {
        unsigned char c[21];
        std::memcpy(c, d, 21);
        c[i] ^= 0x01;
        EXPECT_FALSE(broker_cmd::CheckDigest(c, true, kDefaultBrokerKey)) << "byte " << i;
    }
}

class CentralBroker : public ::testing::Test {
  protected:
    void SetUp() override {
        client = std::make_shared<BrokerClient>(boost::asio::make_strand(loop.ioc), kBrokerIp, stub.port(),
                                                kDefaultBrokerKey);
        client->StartReceive();
    }
    void TearDown() override {
        client->Close();
        loop.Stop();
    }

    // Sends a request, answers it with a, and returns the address kept.
    std::string Exchange(const BrokerAnswer& a) {
        // Both counters are read before the step that raises them, so a request or datagram from
        // an earlier round cannot end the wait. The answer goes out only after the stub has the
        // request, as the request clears the kept address. Refused datagrams must raise
        // received_count too, otherwise the waits for bad answers would time out.
        const int before = stub.requests();
        client->RegisterClient();
        EXPECT_TRUE(stub.WaitForRequests(before + 1));
        const std::size_t seen = client->received_count();
        stub.Send(a);
        EXPECT_TRUE(Eventually([&] { return client->received_count() > seen; }));
        return client->server_address();
    }

    BrokerStub stub{kBrokerIp, kDefaultBrokerKey};
    LoopThread loop;
    std::shared_ptr<BrokerClient> client;
};

TEST_F(CentralBroker, AnswerWithServerKeepsAllFifteenBytes) {
    BrokerAnswer a;
    a.address = "10.1.2.3";
    // The explicit length 15 keeps the seven NULs after the eight characters; without it the
    // string would end at the first NUL.
    EXPECT_EQ(Exchange(a), std::string("10.1.2.3\0\0\0\0\0\0\0", 15));
}

TEST_F(CentralBroker, AnswersThatNameNoServerLeaveTheAddressEmpty) {
    struct Case {
        const char* what;
        BrokerAnswer a;
    };
    auto answer = [](unsigned char type, std::uint16_t status, bool good_check = true, std::size_t size = 21,
                     const std::string& from_ip = "") {
        BrokerAnswer a;
        a.type = type;
        a.status = status;
        a.address = "10.0.0.1";
        a.good_check = good_check;
        a.size = size;
        a.from_ip = from_ip;
        return a;
    };
    // The first three cases vary type or status. The last four keep type 5 and status 1, so just
    // the check, the size or the sender can be the reason for refusal.
    const Case cases[] = {
        {"no server", answer(5, 0)},
        {"invalid request", answer(6, 1)},
        {"other type", answer(9, 1)},
        {"bad check", answer(5, 1, false)},
        {"20 bytes", answer(5, 1, true, 20)},
        {"spoofed sender", answer(5, 1, true, 21, kSpoofIp)},
        {"same host, other port", answer(5, 1, true, 21, kBrokerIp)},
    };
    for (const Case& c : cases) {
        // A good answer first: each request must clear it.
        BrokerAnswer good;
        good.address = "10.9.9.9";
        ASSERT_EQ(Exchange(good).substr(0, 8), "10.9.9.9");
        EXPECT_EQ(Exchange(c.a), "") << c.what;
    }
    // Receiving goes on after all of them.
    BrokerAnswer last;
    last.address = "10.7.7.7";
    EXPECT_EQ(Exchange(last).substr(0, 8), "10.7.7.7");
}

// A 40-byte datagram is accepted where the 20-byte one above is refused: 21 is a minimum, not an
// exact size.
TEST_F(CentralBroker, LongerDatagramIsJudgedOnItsFirst21Bytes) {
    BrokerAnswer a;
    a.address = "10.4.4.4";
    a.size = 40;
    EXPECT_EQ(Exchange(a).substr(0, 8), "10.4.4.4");
}

TEST(CentralBrokerAddress, NotDottedIpv4FailsTheConstruction) {
    boost::asio::io_context ioc;
    // A host name, an IPv6 address and three-part "10.0.0" all throw from the constructor, so
    // ADD_FAILURE is reached only if one of them is accepted.
    for (const char* bad : {"", "broker.example", "::1", "10.0.0"}) {
        try {
            BrokerClient c(boost::asio::make_strand(ioc), bad);
            ADD_FAILURE() << bad;
        } catch (const boost::system::system_error& e) {
            EXPECT_EQ(e.code(), boost::system::errc::invalid_argument) << bad;
        }
    }
}

}  // namespace
}  // namespace trq::test
