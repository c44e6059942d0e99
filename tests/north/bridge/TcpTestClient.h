// A blocking loopback TCP client for the bridge tests and benchmarks, with
// reads bounded by a deadline.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>

namespace trq::test {

class TcpTestClient {
  public:
    // Connects to 127.0.0.1:port from `from` (an address of lo); rcvbuf > 0
    // shrinks the receive buffer so a client that does not read stalls soon.
    explicit TcpTestClient(unsigned short port, const char* from = "127.0.0.1", int rcvbuf = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("socket");
        if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &a.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("connect");
    }
    ~TcpTestClient() { Close(); }
    TcpTestClient(const TcpTestClient&) = delete;
    TcpTestClient& operator=(const TcpTestClient&) = delete;

    void Send(const std::string& bytes) const {
        if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
            throw std::runtime_error("send");
        }
    }
    // Reads until `want` bytes arrived, the peer closed, or `limit` passed.
    std::string Read(size_t want, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::string got;
        const auto end = std::chrono::steady_clock::now() + limit;
        while (got.size() < want && !closed_ && std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            char buf[16384];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n > 0) {
                got.append(buf, static_cast<size_t>(n));
            } else {
                closed_ = true;  // end of stream or reset
            }
        }
        return got;
    }
    // True when the peer ended the connection within `limit` (reading and
    // dropping whatever arrives before that).
    bool WaitClosed(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        Read(static_cast<size_t>(-1), limit);
        return closed_;
    }
    // Whether a read found the connection ended.
    bool closed() const { return closed_; }
    // Leaves with a reset, as a tool that is killed does.
    void Abort() {
        linger l{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        Close();
    }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
    bool closed_ = false;
};

}  // namespace trq::test
