/*
 * Plays the broker's side of a UDP exchange on a background thread. The constructor binds a socket
 * and starts Run, which checks incoming datagrams, counts the valid ones and remembers who sent
 * the latest. A preset answer goes back at once, while Send lets the test thread reply later to
 * that remembered sender; both build the datagram with MakeBrokerDatagram. The mutex guards the
 * count, the sender and the preset answer, which the two threads share.
 */
#include "tests/support/BrokerStub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "north/BrokerClient.h"

namespace trq::test {
namespace {

sockaddr_in Addr(const std::string& ip, unsigned short port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) throw std::runtime_error("bad address " + ip);
    return a;
}

int BoundSocket(const std::string& ip, unsigned short port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Addr(ip, port);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0) close(fd);
        throw std::runtime_error("cannot bind " + ip);
    }
    return fd;
}

}  // namespace

std::vector<unsigned char> MakeBrokerDatagram(const BrokerAnswer& a, const std::string& key) {
    // At least kSize bytes are allocated so the fixed offsets below fit even when a.size is
    // smaller; the final resize then cuts the datagram down.
    std::vector<unsigned char> d(std::max<std::size_t>(a.size, broker_cmd::kSize), 0);
    d[0] = a.type;
    // Low byte first: status 0x0102 goes out as 02 01.
    d[1] = static_cast<unsigned char>(a.status);
    d[2] = static_cast<unsigned char>(a.status >> 8);
    std::memcpy(d.data() + 3, a.address.data(), std::min<std::size_t>(a.address.size(), 15));
    broker_cmd::CheckDigest(d.data(), false, key);
    // Flipped after the digest call, so the digest is not recomputed over the change.
    if (!a.good_check) d[20] ^= 0x5a;
    d.resize(a.size);
    return d;
}

BrokerStub::BrokerStub(const std::string& ip, std::string key) : ip_(ip), key_(std::move(key)) {
    fd_ = BoundSocket(ip, 0);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, because Run uses fd_ without a lock and needs it bound by then.
    thread_ = std::thread([this] { Run(); });
}

BrokerStub::~BrokerStub() {
    stop_ = true;
    // Run sees the flag after at most one 20 ms poll; the socket closes only after the join
    // because Run still uses it.
    thread_.join();
    close(fd_);
}

void BrokerStub::Run() {
    while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        unsigned char buf[64];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n != static_cast<ssize_t>(broker_cmd::kSize) || buf[0] != broker_cmd::REG_CLIENT_REQ ||
            !broker_cmd::CheckDigest(buf, true, key_))
            continue;
        std::optional<BrokerAnswer> answer;
        std::vector<unsigned char> sender(reinterpret_cast<unsigned char*>(&from),
                                          reinterpret_cast<unsigned char*>(&from) + sizeof from);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++requests_;
            last_sender_ = sender;
            answer = auto_answer_;
        }
        // Sent outside the lock and after the count went up, so WaitForRequests may return before
        // the reply has left.
        if (answer) SendTo(*answer, sender);
        cv_.notify_all();
    }
}

void BrokerStub::SendTo(const BrokerAnswer& a, const std::vector<unsigned char>& to_addr) {
    const std::vector<unsigned char> d = MakeBrokerDatagram(a, key_);
    // Port 0 gives the other address a free port; that socket lives for this one datagram.
    const int fd = a.from_ip.empty() ? fd_ : BoundSocket(a.from_ip, 0);
    sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(to_addr.data()),
           static_cast<socklen_t>(to_addr.size()));
    if (fd != fd_) close(fd);
}

int BrokerStub::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

// n is a total since construction: after one request, waiting for 2 means waiting for one more.
bool BrokerStub::WaitForRequests(int n, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return requests_ >= n; });
}

void BrokerStub::SetAutoAnswer(std::optional<BrokerAnswer> a) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto_answer_ = std::move(a);
}

void BrokerStub::Send(const BrokerAnswer& a) {
    std::vector<unsigned char> to;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        to = last_sender_;
    }
    if (!to.empty()) SendTo(a, to);
}

}  // namespace trq::test
