// UDP client of the broker, which names the processing server the unit's
// central-server session should use. One 21-byte datagram each way.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "base/CentralDefaults.h"

namespace trq {

// The broker's fixed port.
constexpr unsigned short kBrokerPort = 12000;

}  // namespace trq

// The broker datagram: [0] type, [1..2] status (LE), [3..17] address text,
// [18] unused, [19..20] two MD5 bytes over key[0..2] + bytes 0..18 + key[3..4].
struct broker_cmd {
    static constexpr std::size_t kSize = 21;
    enum Type : unsigned char { REG_CLIENT_REQ = 4, REG_CLIENT_RES = 5, INVALID_REQ = 6 };

    // verify false: writes bytes 19 and 20 and returns true; verify true: true
    // when both match. key: the check constant (its first 5 bytes; a shorter
    // one is padded with zeros).
    static bool CheckDigest(unsigned char* datagram, bool verify, const std::string& key);
};

// Thread: every operation and completion runs on the strand given to the
// constructor (the connection manager's); server_address() may be read from
// any thread.
class BrokerClient : public std::enable_shared_from_this<BrokerClient> {
  public:
    using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

    // Opens a UDP v4 socket on any local address and a system-chosen port.
    // A broker_ip that is not dotted IPv4 throws boost::system::system_error
    // (invalid argument). Receiving starts with StartReceive().
    BrokerClient(Strand strand, const std::string& broker_ip, unsigned short broker_port = trq::kBrokerPort,
                 std::string key = trq::kDefaultBrokerKey);
    ~BrokerClient();
    BrokerClient(const BrokerClient&) = delete;
    BrokerClient& operator=(const BrokerClient&) = delete;

    // Clears server_address and sends one request; send errors are ignored.
    void RegisterClient();
    // One receive of up to 21 bytes (a longer datagram is cut).
    void StartReceive();
    // The address text (15 bytes as received) of the last valid answer.
    std::string server_address() const;
    // Closes the socket on the strand; a pending receive ends with an error.
    void Close();
    // For tests: the local endpoint the socket is bound to, and the number
    // of datagrams handled so far (valid or not).
    boost::asio::ip::udp::endpoint local_endpoint() const;
    std::size_t received_count() const { return received_.load(); }

  private:
    void HandleReceive(const boost::system::error_code& ec, std::size_t n);

    Strand strand_;
    boost::asio::ip::udp::socket socket_;
    boost::asio::ip::udp::endpoint broker_endpoint_;
    boost::asio::ip::udp::endpoint sender_endpoint_;
    std::array<unsigned char, broker_cmd::kSize> receive_buffer_{};
    std::string key_;
    std::atomic<std::size_t> received_{0};
    mutable std::mutex address_mutex_;
    std::string server_address_;  // guarded by address_mutex_
};
