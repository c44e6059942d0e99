// Broker answers as the client receives them: each input is one datagram,
// sent over loopback to a real BrokerClient, from the broker's own address or
// from another one. The client must take a server address only from a valid
// answer of the broker (a longer datagram cut to 21 bytes), and exactly the
// 15 bytes it names.
//
// Input: a flags byte (bit 0: the check bytes are made right before sending,
// bit 1: sent from another address), then the datagram.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "north/BrokerClient.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

namespace net = boost::asio;
using net::ip::udp;

struct Site {
    net::io_context loop;
    udp::socket broker{loop, udp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0)};
    udp::socket stranger{loop, udp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0)};
    std::shared_ptr<BrokerClient> client = std::make_shared<BrokerClient>(
        net::make_strand(loop), "127.0.0.1", broker.local_endpoint().port());
    udp::endpoint client_at{net::ip::make_address_v4("127.0.0.1"), client->local_endpoint().port()};
    Site() { client->StartReceive(); }
};

// Runs the loop until the client has handled one more datagram.
void AwaitHandled(Site& site, std::size_t before) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (site.client->received_count() == before) {
        if (std::chrono::steady_clock::now() > deadline) __builtin_trap();  // a datagram went unhandled
        site.loop.restart();
        site.loop.run_one_for(std::chrono::milliseconds(100));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    trq::fuzz::Quiet();
    static Site site;
    if (size == 0 || size > 512) return 0;
    std::vector<unsigned char> datagram(data + 1, data + size);
    const bool signed_right = data[0] & 1;
    const bool from_broker = !(data[0] & 2);
    if (signed_right && datagram.size() == broker_cmd::kSize)
        broker_cmd::CheckDigest(datagram.data(), false, trq::kDefaultBrokerKey);

    const std::string before = site.client->server_address();
    const std::size_t count = site.client->received_count();
    (from_broker ? site.broker : site.stranger).send_to(net::buffer(datagram), site.client_at);
    AwaitHandled(site, count);

    // A longer datagram is cut to its first 21 bytes, which are then judged.
    const bool valid = from_broker && datagram.size() >= broker_cmd::kSize &&
                       broker_cmd::CheckDigest(datagram.data(), true, trq::kDefaultBrokerKey) &&
                       datagram[0] == broker_cmd::REG_CLIENT_RES && datagram[1] == 1 && datagram[2] == 0;
    const std::string expected =
        valid ? std::string(reinterpret_cast<const char*>(datagram.data() + 3), 15) : before;
    if (site.client->server_address() != expected) __builtin_trap();
    return 0;
}
