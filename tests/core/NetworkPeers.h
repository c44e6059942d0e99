// Test peers of the network serial sessions: a loopback TCP server that plays
// a network serial server, and a sink that records what sessions deliver.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ports/ActivePlainTRQSession.h"

namespace trq::test {

// Waits up to `limit` for pred to hold, checking every few milliseconds.
inline bool WaitFor(const std::function<bool()>& pred,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    // The steady clock keeps the limit right even if the wall clock is changed during the wait.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        // The deadline is tested only after pred has failed, so even a zero limit gets one check.
        // pred runs on the calling thread, outside any lock of this function.
        if (std::chrono::steady_clock::now() > end) return false;
        ::usleep(2000);
    }
    return true;
}

// Runs a loop on a few threads until Stop (or destruction).
class LoopThreads {
  public:
    // guard_ is declared before threads_, so it exists before the first run() starts and keeps an
    // idle loop from returning at once. With a count above 1, handlers that share no strand may
    // run at the same time. The loop is held by reference and must outlive this object.
    LoopThreads(boost::asio::io_context& loop, int count)
        : loop_(loop), guard_(boost::asio::make_work_guard(loop)) {
        for (int i = 0; i < count; ++i) threads_.emplace_back([this] { loop_.run(); });
    }
    ~LoopThreads() { Stop(); }
    LoopThreads(const LoopThreads&) = delete;
    LoopThreads& operator=(const LoopThreads&) = delete;
    // Handlers in progress finish before join returns; those still queued stay in the loop unrun.
    // A loop thread must not call this, as it would join itself. A second call finds no threads
    // left, so the destructor may follow an explicit Stop.
    void Stop() {
        guard_.reset();
        loop_.stop();
        for (auto& t : threads_) t.join();
        threads_.clear();
    }

  private:
    boost::asio::io_context& loop_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

// Listens on 127.0.0.1 at an ephemeral port; one connection at a time.
class SerialServer {
  public:
    SerialServer() {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listen_fd_, 8);
        // Port 0 in the zeroed address lets the kernel choose a free port; getsockname reads back
        // which one it was.
        socklen_t len = sizeof a;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~SerialServer() {
        Drop();
        ::close(listen_fd_);
    }
    SerialServer(const SerialServer&) = delete;
    SerialServer& operator=(const SerialServer&) = delete;

    int port() const { return port_; }
    // Accepts the next connection; false when none came in time.
    bool Accept(int limit_ms = 20000) {
        // The previous connection goes first, even if no new one then arrives. A client that
        // connected earlier waits in the listen backlog.
        Drop();
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, limit_ms) != 1) return false;
        conn_fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        return conn_fd_ >= 0;
    }
    // Reads until n bytes arrived or the limit passed.
    std::string Read(std::size_t n, int limit_ms = 20000) {
        std::string out;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
        while (out.size() < n && std::chrono::steady_clock::now() < end) {
            // Short polls of 50 ms let the loop notice its deadline while the peer is silent.
            pollfd p{conn_fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) != 1) continue;
            char buf[4096];
            // Asking for no more than is missing leaves later bytes in the socket for the next
            // Read: with n = 8 and 5 bytes held, at most 3 are taken.
            const ssize_t r = ::read(conn_fd_, buf, std::min(sizeof buf, n - out.size()));
            // A close by the peer or an error ends the wait early, so the result can be shorter
            // than n.
            if (r <= 0) break;
            out.append(buf, static_cast<std::size_t>(r));
        }
        return out;
    }
    bool Write(const std::string& bytes) {
        return ::write(conn_fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
    // Closes the current connection (an orderly close).
    void Drop() {
        if (conn_fd_ >= 0) ::close(conn_fd_);
        // The -1 makes a repeated Drop harmless; Accept and the destructor both rely on that.
        conn_fd_ = -1;
    }

  private:
    int listen_fd_ = -1;
    int conn_fd_ = -1;
    int port_ = 0;
};

// Each access to the two lists takes mutex_, so sessions may deliver on loop threads while the
// test reads copies.
class RecordingPortSink : public NetworkPortSink {
  public:
    struct Chunk {
        int port;
        std::string bytes;
    };
    void RegisterNetworkSession(const std::shared_ptr<ActivePlainTRQSession>& s) override {
        std::lock_guard<std::mutex> lk(mutex_);
        registered_.push_back(s);
    }
    void PortBytesReceived(int port, const unsigned char* data, int len) override {
        std::lock_guard<std::mutex> lk(mutex_);
        chunks_.push_back(
            {port, std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len))});
    }
    std::vector<Chunk> chunks() const {
        std::lock_guard<std::mutex> lk(mutex_);
        return chunks_;
    }
    std::size_t registered() const {
        std::lock_guard<std::mutex> lk(mutex_);
        return registered_.size();
    }
    std::size_t received() const {
        // chunks() takes the lock itself; holding mutex_ here as well would lock a non-recursive
        // mutex twice.
        std::size_t n = 0;
        for (const auto& c : chunks()) n += c.bytes.size();
        return n;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Chunk> chunks_;
    // Weak references, so recording a session does not keep it alive; registered() still counts
    // those already gone.
    std::vector<std::weak_ptr<ActivePlainTRQSession>> registered_;
};

}  // namespace trq::test
