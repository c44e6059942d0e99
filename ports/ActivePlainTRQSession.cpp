/*
 * Carries raw bytes between one TCP connection and a sink. A successful connect leads to
 * registration with the sink and a read loop; in the other direction Send fills pending_, Flush
 * merges it into write_queue_, and that queue is written one buffer at a time. A read or write
 * error ends in the same DoClose as Close(). The handlers run on strand_, which is what lets the
 * queues and closed_ go without a lock.
 */
#include "ports/ActivePlainTRQSession.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/algorithm/string/trim.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <stdexcept>

#include "base/PrintLine.h"

namespace asio = boost::asio;

namespace {

// Numeric IPv6 (with an optional "%" scope: an interface name or a number)
// or IPv4; throws std::invalid_argument for anything else.
asio::ip::address ParseAddress(const std::string& text) {
    const auto percent = text.find('%');
    if (percent != std::string::npos && percent > 63) throw std::invalid_argument("bad address: " + text);
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(text, ec);
    if (ec || text.empty()) throw std::invalid_argument("bad address: " + text);
    return addr;
}

}  // namespace

// The socket is made on the plain loop, so each handler has to be bound to strand_ by hand; an
// unbound one could run alongside the others.
ActivePlainTRQSession::ActivePlainTRQSession(asio::io_context& loop, int id,
                                             std::weak_ptr<NetworkPortSink> sink, NetworkKeepAlive keep_alive)
    : socket_(loop),
      id_(id),
      strand_(asio::make_strand(loop)),
      sink_(std::move(sink)),
      keep_alive_(keep_alive) {}

// Runs when the last reference goes. A socket whose connect failed is closed here, as OnConnect
// does not call DoClose.
ActivePlainTRQSession::~ActivePlainTRQSession() {
    trq::PrintLine("quit " + std::to_string(id_));
    boost::system::error_code ec;
    if (socket_.is_open()) socket_.close(ec);
}

void ActivePlainTRQSession::Connect(const std::string& address, unsigned short port) {
    address_ = boost::algorithm::trim_copy(address);
    port_ = port;
    const asio::ip::tcp::endpoint peer(ParseAddress(address_), port_);
    socket_.async_connect(
        peer, asio::bind_executor(strand_, [self = shared_from_this()](const boost::system::error_code& ec) {
            self->OnConnect(ec);
        }));
}

void ActivePlainTRQSession::OnConnect(const boost::system::error_code& ec) {
    if (ec || closed_) return;  // the last reference goes with this handler
    SetKeepAlive();
    if (auto sink = sink_.lock()) sink->RegisterNetworkSession(shared_from_this());
    StartRead();
}

// Probes watch a quiet connection, by default after 10 idle seconds and then every 5; the user
// time-out limits how long sent data may stay unacknowledged. Results are not checked here;
// AppliedKeepAlive reads back what took effect.
void ActivePlainTRQSession::SetKeepAlive() {
    const int fd = socket_.native_handle();
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &keep_alive_.idle, sizeof keep_alive_.idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &keep_alive_.interval, sizeof keep_alive_.interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &keep_alive_.count, sizeof keep_alive_.count);
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &keep_alive_.user_timeout_ms,
                 sizeof keep_alive_.user_timeout_ms);
}

NetworkKeepAlive ActivePlainTRQSession::AppliedKeepAlive() {
    NetworkKeepAlive k{0, 0, 0, 0};
    const int fd = socket_.native_handle();
    int on = 0;
    socklen_t len = sizeof on;
    if (::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &len) != 0 || !on) return k;
    // len is both input and output of getsockopt, so it is set again before each call.
    len = sizeof k.idle;
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &k.idle, &len);
    len = sizeof k.interval;
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &k.interval, &len);
    len = sizeof k.count;
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &k.count, &len);
    len = sizeof k.user_timeout_ms;
    ::getsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &k.user_timeout_ms, &len);
    return k;
}

void ActivePlainTRQSession::StartRead() {
    socket_.async_read_some(
        asio::buffer(recv_buffer_),
        asio::bind_executor(strand_, [self = shared_from_this()](const boost::system::error_code& ec,
                                                                 std::size_t n) { self->OnRead(ec, n); }));
}

void ActivePlainTRQSession::OnRead(const boost::system::error_code& ec, std::size_t n) {
    if (ec) {
        DoClose();
        return;
    }
    // The sink gets a pointer into recv_buffer_, which the next read overwrites, so bytes needed
    // later must be copied.
    if (auto sink = sink_.lock()) sink->PortBytesReceived(id_, recv_buffer_, static_cast<int>(n));
    if (!closed_) StartRead();
}

// A result of 1 means accepted, not sent: nothing leaves before Flush(), and a close that reaches
// the strand first discards the bytes. They are copied because the caller's memory may be gone by
// then.
int ActivePlainTRQSession::Send(const void* data, int len) {
    if (closed_view_ || len < 0 || (len > 0 && !data)) return 0;
    auto buffer = std::make_shared<std::vector<unsigned char>>(static_cast<const unsigned char*>(data),
                                                               static_cast<const unsigned char*>(data) + len);
    asio::post(strand_, [self = shared_from_this(), buffer] {
        if (!self->closed_) self->pending_.push_back(buffer);
    });
    return 1;
}

void ActivePlainTRQSession::Flush() {
    asio::post(strand_, [self = shared_from_this()] { self->DoFlush(); });
}

void ActivePlainTRQSession::DoFlush() {
    if (pending_.empty() || closed_) {
        pending_.clear();
        return;
    }
    // One chunk goes on without copying; several, say of 2 and 6 bytes, become a single buffer of
    // 8.
    Buffer out = pending_.front();
    if (pending_.size() > 1) {
        out = std::make_shared<std::vector<unsigned char>>();
        for (const auto& b : pending_) out->insert(out->end(), b->begin(), b->end());
    }
    pending_.clear();
    QueueWrite(std::move(out));
}

void ActivePlainTRQSession::QueueWrite(Buffer buffer) {
    write_queue_.push_back(std::move(buffer));
    // async_write may send in several steps, so overlapping calls could mix their bytes; only an
    // idle queue starts one, and OnWrite continues.
    if (write_queue_.size() == 1) DoWrite();
}

void ActivePlainTRQSession::DoWrite() {
    asio::async_write(
        socket_, asio::buffer(*write_queue_.front()),
        asio::bind_executor(strand_, [self = shared_from_this()](const boost::system::error_code& ec,
                                                                 std::size_t) { self->OnWrite(ec); }));
}

void ActivePlainTRQSession::OnWrite(const boost::system::error_code& ec) {
    if (ec) {
        DoClose();
        return;
    }
    write_queue_.pop_front();
    if (!write_queue_.empty()) DoWrite();
}

void ActivePlainTRQSession::Close() {
    // Set right away so that Send refuses new data before the posted DoClose runs.
    closed_view_ = true;
    asio::post(strand_, [self = shared_from_this()] { self->DoClose(); });
}

// May run several times: closing the socket makes a pending read or write fail, and its handler
// calls in here again. closed_ lets only the first pass close.
void ActivePlainTRQSession::DoClose() {
    closed_view_ = true;
    if (closed_) return;
    closed_ = true;
    if (!socket_.is_open()) return;
    boost::system::error_code ec;
    socket_.close(ec);
    if (ec) trq::PrintLine("ActivePlainTRQSession " + std::to_string(id_) + " get exception:" + ec.message());
}
