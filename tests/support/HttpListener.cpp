/*
 * Serves canned HTTP answers on a loopback port and records what clients sent. One thread polls
 * and accepts; it handles a connection itself, or passes it to a new thread when a delay is set.
 * Handle reads the request, then under the mutex records it and copies the current answer
 * settings, so a change made by the test applies to requests recorded after it. Waiting tests are
 * woken by the condition variable after each record.
 */
#include "tests/support/HttpListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace trq::test {

HttpListener::HttpListener() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname reads back below.
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
        ::close(listen_fd_);
        throw std::runtime_error("bind/listen failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because Serve uses the listening socket straight away.
    thread_ = std::thread([this] { Serve(); });
}

HttpListener::~HttpListener() {
    // The serving thread is joined first, since it alone adds to delayed_; the sockets are closed
    // only once no thread can use them. A delayed answer still sleeping is waited for.
    stop_ = true;
    thread_.join();
    for (auto& t : delayed_) t.join();
    ::close(listen_fd_);
    for (int fd : held_) ::close(fd);
}

// This ends an earlier Hang for later requests but leaves any delay in force.
void HttpListener::Answer(int status, const std::string& body) {
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = status;
    body_ = body;
    hang_ = false;
}

void HttpListener::Hang() {
    std::lock_guard<std::mutex> lock(mutex_);
    hang_ = true;
}

void HttpListener::Delay(std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> lock(mutex_);
    delay_ = delay;
}

std::vector<HttpRequest> HttpListener::Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

bool HttpListener::WaitForRequests(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

void HttpListener::Serve() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        // The 50 ms limit lets the loop see stop_ even when no client connects.
        if (::poll(&p, 1, 50) <= 0) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        bool delayed = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            delayed = delay_.count() > 0;
        }
        if (delayed) {
            // The thread is kept for the destructor to join, as it uses this object until its
            // answer is out.
            delayed_.emplace_back([this, fd] { Handle(fd); });
        } else {
            Handle(fd);
        }
    }
}

void HttpListener::Handle(int fd) {
    std::string data;
    std::size_t header_end = std::string::npos;
    std::size_t content_length = 0;
    char buf[4096];
    // Read the head, then as many body bytes as Content-Length says.
    for (;;) {
        // The 4 is the blank line's "\r\n\r\n": a head ending at offset 60 with Content-Length 10
        // needs 74 bytes. Without that header the length stays 0 and the head alone is enough.
        if (header_end != std::string::npos && data.size() >= header_end + 4 + content_length) break;
        pollfd p{fd, POLLIN, 0};
        // Five seconds of silence end the reading, and whatever arrived by then is recorded.
        if (::poll(&p, 1, 5000) <= 0) break;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
        if (header_end == std::string::npos) {
            header_end = data.find("\r\n\r\n");
            if (header_end != std::string::npos) {
                const std::size_t cl = data.find("Content-Length:");
                if (cl != std::string::npos && cl < header_end) {
                    // 15 is the length of "Content-Length:"; strtoul skips the space after it.
                    content_length = std::strtoul(data.c_str() + cl + 15, nullptr, 10);
                }
            }
        }
    }
    HttpRequest req;
    // If the blank line never came, all the data is taken as the head and the body stays empty.
    std::istringstream head(data.substr(0, header_end == std::string::npos ? data.size() : header_end));
    std::string line;
    bool first = true;
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (first) {
            req.request_line = line;
            first = false;
        } else if (!line.empty()) {
            req.headers.push_back(line);
        }
    }
    if (header_end != std::string::npos) req.body = data.substr(header_end + 4);

    int status;
    std::string body;
    bool hang;
    std::chrono::milliseconds delay;
    std::size_t at = 0;
    req.arrived = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        delay = delay_;
        // Counting up before the copy includes this request: with two already held, the third
        // records 3.
        if (delay.count() > 0) req.overlapping = ++held_now_;
        // An index is kept rather than a reference, because later requests may make the vector
        // move its elements; entries are only appended, so the index stays right.
        at = requests_.size();
        requests_.push_back(req);
        status = status_;
        body = body_;
        hang = hang_;
        // The descriptor now belongs to held_, and the destructor closes it.
        if (hang) held_.push_back(fd);
    }
    changed_.notify_all();
    if (hang) return;
    if (delay.count() > 0) {
        std::this_thread::sleep_for(delay);
        // A client that gave up has closed its end: nothing to read but its end.
        pollfd p{fd, POLLIN | POLLRDHUP, 0};
        char byte = 0;
        // The zero timeout only samples the connection's state. Peeking tells end of stream (0) or
        // an error from unread bytes, which do not mean that the client left.
        const bool gone = ::poll(&p, 1, 0) > 0 &&
                          ((p.revents & (POLLRDHUP | POLLHUP)) || ::recv(fd, &byte, 1, MSG_PEEK) <= 0);
        std::lock_guard<std::mutex> lock(mutex_);
        --held_now_;
        requests_[at].answered = !gone;
    }
    const std::string reply = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    const ssize_t written = ::write(fd, reply.data(), reply.size());
    (void)written;
    ::close(fd);
}

}  // namespace trq::test
