// A UDP broker stub on a loopback address: counts the unit's registration
// requests and answers them, from its own address or, to model a spoofing
// host, from another one.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace trq::test {

struct BrokerAnswer {
    unsigned char type = 5;  // REG_CLIENT_RES
    std::uint16_t status = 1;
    std::string address;  // padded with NULs to 15 bytes
    bool good_check = true;
    std::size_t size = 21;  // bytes sent (a longer datagram carries zeros after byte 20)
    std::string from_ip;    // empty: the stub's own address and port
};

// The datagram an answer describes.
std::vector<unsigned char> MakeBrokerDatagram(const BrokerAnswer& a, const std::string& key);

class BrokerStub {
  public:
    explicit BrokerStub(const std::string& ip, std::string key);
    ~BrokerStub();
    BrokerStub(const BrokerStub&) = delete;
    BrokerStub& operator=(const BrokerStub&) = delete;

    unsigned short port() const { return port_; }
    int requests() const;
    bool WaitForRequests(int n, std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Answers every later valid request with this (none: stays silent).
    void SetAutoAnswer(std::optional<BrokerAnswer> a);
    // Sends an answer to the last requester now.
    void Send(const BrokerAnswer& a);

  private:
    void Run();
    void SendTo(const BrokerAnswer& a, const std::vector<unsigned char>& to_addr);

    std::string ip_;
    std::string key_;
    int fd_ = -1;
    unsigned short port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    int requests_ = 0;
    std::vector<unsigned char> last_sender_;  // sockaddr_in bytes
    std::optional<BrokerAnswer> auto_answer_;
};

}  // namespace trq::test
