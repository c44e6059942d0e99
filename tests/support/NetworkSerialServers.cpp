/*
 * Plays many serial device servers from one thread. The constructor opens a listener per port and
 * loads the script into each server's devices before the thread starts. From then on Run polls
 * every socket, Accept installs a server's current connection, and Serve turns the received bytes
 * into requests and sends back the answers. After start-up the sockets and buffers are touched by
 * that thread alone, so they need no lock; the destructor ends it through the wake pipe before
 * they are released.
 */
#include "tests/support/NetworkSerialServers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <stdexcept>

#include "tools/serial-sim/ModbusFrame.h"
#include "tools/serial-sim/SimDevice.h"

namespace trq::test {

// One listener with at most one connection. A descriptor of -1 means there is none, which both
// poll and the destructor skip. received holds bytes that do not yet make a whole request.
struct NetworkSerialServers::Server {
    int listener = -1;
    int peer = -1;
    trq::sim::SimDevice devices;
    std::vector<std::uint8_t> received;

    ~Server() {
        if (peer >= 0) ::close(peer);
        if (listener >= 0) ::close(listener);
    }
};

namespace {

int Listen(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw std::runtime_error("socket");
    // Lets a later run bind the port again while connections of an earlier one linger in
    // TIME_WAIT.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot listen on port " + std::to_string(port));
    }
    return fd;
}

std::uint64_t NowMs() {
    // Set by the first call, so the time starts near 0 and is shared by all servers.
    static const auto start = std::chrono::steady_clock::now();
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count());
}

}  // namespace

NetworkSerialServers::NetworkSerialServers(unsigned short first_port, int count,
                                           const std::vector<std::string>& script) {
    for (int i = 0; i < count; ++i) {
        auto s = std::make_unique<Server>();
        s->listener = Listen(static_cast<unsigned short>(first_port + i));
        for (const auto& line : script) {
            std::string error;
            if (!s->devices.Apply(line, error)) throw std::runtime_error(error);
        }
        servers_.push_back(std::move(s));
    }
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // Started last, because Run reads servers_ and wake_ without a lock.
    thread_ = std::thread([this] { Run(); });
}

NetworkSerialServers::~NetworkSerialServers() {
    [[maybe_unused]] const ssize_t woken = ::write(wake_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
    ::close(wake_[0]);
    ::close(wake_[1]);
}

void NetworkSerialServers::Run() {
    std::vector<pollfd> fds;
    for (;;) {
        // Rebuilt on each pass since peers come and go. Slot 0 is the wake pipe and server i has
        // slots 1 + 2i (listener) and 2 + 2i (peer), so server 3 has 7 and 8.
        fds.assign(1, pollfd{wake_[0], POLLIN, 0});
        for (const auto& s : servers_) {
            fds.push_back({s->listener, POLLIN, 0});
            fds.push_back({s->peer, POLLIN, 0});  // -1 is left out by poll
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) continue;
        if (fds[0].revents) return;
        for (std::size_t i = 0; i < servers_.size(); ++i) {
            if (fds[1 + 2 * i].revents) Accept(*servers_[i]);
            // If Accept has just replaced the peer, these revents belong to the old one; the recv
            // in Serve does not block, so a new peer with nothing to read costs nothing.
            if (fds[2 + 2 * i].revents) Serve(*servers_[i]);
        }
    }
}

void NetworkSerialServers::Accept(Server& s) {
    const int fd = ::accept4(s.listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    if (s.peer >= 0) ::close(s.peer);
    s.peer = fd;
    // A partial request from the old connection must not be joined to the new one's bytes.
    s.received.clear();
}

void NetworkSerialServers::Serve(Server& s) {
    std::uint8_t chunk[512];
    const ssize_t n = ::recv(s.peer, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        ::close(s.peer);
        s.peer = -1;
        return;
    }
    if (n < 0) return;
    s.received.insert(s.received.end(), chunk, chunk + n);
    // One read may hold several requests or only part of one: whole ones are answered in order,
    // and an unfinished tail stays for the next read.
    for (;;) {
        const auto r = trq::sim::ParseRequest(s.received.data(), s.received.size());
        if (r.status == trq::sim::ParseStatus::kNeedMore) break;
        s.received.erase(s.received.begin(), s.received.begin() + static_cast<long>(r.used));
        if (r.status != trq::sim::ParseStatus::kFrame) continue;
        // Answers go out at once (the scripts' delays are not kept); a
        // socket buffer holds them whole.
        if (auto reply = s.devices.Answer(r.request, NowMs()))
            if (::send(s.peer, reply->bytes.data(), reply->bytes.size(), MSG_NOSIGNAL) < 0) break;
    }
}

}  // namespace trq::test
