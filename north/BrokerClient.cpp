/*
 * Asks the broker over UDP for a server address and keeps the latest valid answer for other
 * threads to read. RegisterClient sends a signed request, while StartReceive and HandleReceive
 * form a loop that re-arms itself after each datagram until a receive error such as the one Close
 * causes. Socket work runs on the strand, and the address alone is shared under a mutex. Pending
 * handlers hold a shared_ptr to the client, so it must be owned by one before these calls are
 * made.
 */
#include "north/BrokerClient.h"

#include <openssl/evp.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <cstring>

#include "base/PrintLine.h"

namespace {
// Positions in the MD5 digest of the two check bytes (the broker uses the same).
constexpr int kDigestPos1 = 5;
constexpr int kDigestPos2 = 12;
}  // namespace

bool broker_cmd::CheckDigest(unsigned char* datagram, bool verify, const std::string& key) {
    // Zero-filled so that a short key is padded: "abc" gives a, b, c, 0, 0.
    unsigned char k[5] = {0, 0, 0, 0, 0};
    std::memcpy(k, key.data(), std::min<std::size_t>(key.size(), 5));
    // 3 key bytes, 19 datagram bytes and 2 key bytes fill the 24 exactly. The check bytes at 19
    // and 20 stay outside the digest, so signing and verifying hash the same input.
    unsigned char input[24];
    std::memcpy(input, k, 3);
    std::memcpy(input + 3, datagram, 19);
    std::memcpy(input + 22, k + 3, 2);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    if (EVP_Digest(input, sizeof input, md, &md_len, EVP_md5(), nullptr) != 1 || md_len != 16) return false;
    if (!verify) {
        datagram[19] = md[kDigestPos1];
        datagram[20] = md[kDigestPos2];
        return true;
    }
    return datagram[19] == md[kDigestPos1] && datagram[20] == md[kDigestPos2];
}

BrokerClient::BrokerClient(Strand strand, const std::string& broker_ip, unsigned short broker_port,
                           std::string key)
    : strand_(strand), socket_(strand), key_(std::move(key)) {
    // Parsed first: an invalid address must fail the construction.
    broker_endpoint_ = {boost::asio::ip::make_address_v4(broker_ip), broker_port};
    socket_.open(boost::asio::ip::udp::v4());
    // Binding now gives the socket its port, so receiving can start before the first request is
    // sent.
    socket_.bind({boost::asio::ip::address_v4::any(), 0});
}

BrokerClient::~BrokerClient() = default;

void BrokerClient::RegisterClient() {
    {
        // Until a valid answer arrives, readers get an empty string rather than the previous
        // server.
        std::lock_guard<std::mutex> lock(address_mutex_);
        server_address_.clear();
    }
    auto request = std::make_shared<std::array<unsigned char, broker_cmd::kSize>>();
    request->fill(0);
    (*request)[0] = broker_cmd::REG_CLIENT_REQ;
    // Last, because the digest covers the type byte and the zeroed fields; a later change to bytes
    // 0 to 18 would invalidate it.
    broker_cmd::CheckDigest(request->data(), false, key_);
    trq::PrintLine("REG_CLIENT_REQ");
    // The buffer rides with the handler until the send has completed.
    boost::asio::dispatch(strand_, [self = shared_from_this(), request] {
        self->socket_.async_send_to(boost::asio::buffer(*request), self->broker_endpoint_,
                                    [request](const boost::system::error_code&, std::size_t) {});
    });
}

void BrokerClient::StartReceive() {
    // One receive at a time: the buffer and sender endpoint are members, and HandleReceive
    // finishes with them before it calls this again.
    boost::asio::dispatch(strand_, [self = shared_from_this()] {
        self->socket_.async_receive_from(
            boost::asio::buffer(self->receive_buffer_), self->sender_endpoint_,
            [self](const boost::system::error_code& ec, std::size_t n) { self->HandleReceive(ec, n); });
    });
}

std::string BrokerClient::server_address() const {
    std::lock_guard<std::mutex> lock(address_mutex_);
    return server_address_;
}

void BrokerClient::Close() {
    boost::asio::dispatch(strand_, [self = shared_from_this()] {
        boost::system::error_code ignored;
        // The aborted receive makes HandleReceive return without re-arming, which releases the
        // reference the loop held.
        self->socket_.close(ignored);
    });
}

boost::asio::ip::udp::endpoint BrokerClient::local_endpoint() const {
    return socket_.local_endpoint();
}

void BrokerClient::HandleReceive(const boost::system::error_code& ec, std::size_t n) {
    // An oversized datagram must not end the loop, so message_size goes on to the checks below.
    if (ec && ec != boost::asio::error::message_size) return;  // receiving ends for good
    // Only the broker may name the server: a datagram from any other sender
    // could redirect the session.
    if (sender_endpoint_ == broker_endpoint_ && n == broker_cmd::kSize &&
        broker_cmd::CheckDigest(receive_buffer_.data(), true, key_)) {
        const unsigned char* d = receive_buffer_.data();
        // Low byte first: bytes 01 00 give 1, the status that carries an address, while 00 01 give
        // 256.
        const unsigned status = d[1] | (d[2] << 8);
        if (d[0] == broker_cmd::REG_CLIENT_RES && status == 1) {
            // Length is fixed at 15, so whatever pads a shorter address, zero bytes included,
            // stays in the string.
            std::string address(reinterpret_cast<const char*>(d + 3), 15);
            trq::PrintLine("REG_CLIENT_RES Server IP:", address);
            std::lock_guard<std::mutex> lock(address_mutex_);
            server_address_ = std::move(address);
        } else if (d[0] == broker_cmd::REG_CLIENT_RES) {
            trq::PrintLine("没有可用处理服务器");
        } else if (d[0] == broker_cmd::INVALID_REQ) {
            trq::PrintLine("INVALID_REQ");
        }
    }
    // Counted after the address is stored, so a caller that sees the count rise can already read
    // that datagram's result.
    ++received_;
    StartReceive();
}
