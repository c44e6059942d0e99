#include "north/Tcp2SpSession.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <cstdlib>

#include "base/LeadingInt.h"
#include "base/Pause.h"
#include "ports/DevManager.h"
#include "ports/PortText.h"
#include "ports/SPDev.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

tcp::acceptor OpenAcceptor(asio::io_context& io, unsigned short port) {
    tcp::acceptor a(io);
    const tcp::endpoint ep(tcp::v4(), port);
    a.open(ep.protocol());
    a.set_option(asio::socket_base::reuse_address(true));
    a.bind(ep);
    a.listen(4096);
    return a;
}

}  // namespace

std::vector<std::shared_ptr<Tcp2SpSession>> trq::StartBridges(
    asio::io_context& io, DevManager& ports,
    const std::function<std::string(const std::string& key)>& config_key, const BridgeSettings& settings) {
    constexpr int kBridgePorts = 26;
    constexpr unsigned short kFirstBridgePort = 9500;
    std::vector<std::shared_ptr<Tcp2SpSession>> bridges;
    for (int i = 0; i < kBridgePorts; ++i) {
        const std::string value = config_key("sp" + std::to_string(i + 1));
        if (value.empty()) {
            trq::PrintOut("sp%d not configured, pass\n", i);
        } else if (value == "auto") {
            trq::PrintOut("sp%d  configured in auto mode,pass\n", i);
        } else {
            const int baud = trq::LeadingInt(value);
            auto bridge = std::make_shared<Tcp2SpSession>(io, ports, kFirstBridgePort + i, i, baud, settings);
            bridge->Start();
            bridges.push_back(std::move(bridge));
        }
    }
    return bridges;
}

Tcp2SpSession::Tcp2SpSession(asio::io_context& io, DevManager& ports, unsigned short port, int index,
                             int baud, const trq::BridgeSettings& settings)
    : strand_(asio::make_strand(io)),
      acceptor_(OpenAcceptor(io, port)),
      socket_(strand_),
      retry_(strand_),
      idle_(strand_),
      ports_(ports),
      port_(acceptor_.local_endpoint().port()),
      index_(index),
      baud_(baud),
      allow_(settings.sp_bridge_allow),
      idle_timeout_(std::max(settings.sp_bridge_idle_timeout, 0)) {}

void Tcp2SpSession::Start() {
    acceptor_.async_accept(
        socket_,
        asio::bind_executor(strand_, [self = shared_from_this()](const boost::system::error_code& ec) {
            self->HandleAccept(ec);
        }));
}

void Tcp2SpSession::HandleAccept(const boost::system::error_code& ec) {
    if (ec) {
        // Out of descriptors, typically: try again shortly rather than spin.
        retry_.expires_after(kAcceptRetry);
        retry_.async_wait([self = shared_from_this()](const boost::system::error_code&) { self->Start(); });
        return;
    }
    if (!Admit()) {
        boost::system::error_code ignored;
        socket_.close(ignored);
        Start();
        return;
    }
    connected_ = true;
    ++conn_;
    ports_.SetBridge(index_, std::weak_ptr<SPBridgeListener>(shared_from_this()));
    ArmIdle(conn_);
    DoRead();
}

void Tcp2SpSession::Active() {
    idle_deadline_ = asio::steady_timer::clock_type::now() + idle_timeout_;
}

// One wait per client, moved on lazily: traffic only pushes the deadline.
void Tcp2SpSession::ArmIdle(std::uint64_t conn) {
    if (idle_timeout_.count() == 0) return;
    Active();
    WaitIdle(conn);
}

void Tcp2SpSession::WaitIdle(std::uint64_t conn) {
    idle_.expires_at(idle_deadline_);
    idle_.async_wait(asio::bind_executor(
        strand_, [self = shared_from_this(), conn](const boost::system::error_code& ec) {
            self->HandleIdle(conn, ec);
        }));
}

void Tcp2SpSession::HandleIdle(std::uint64_t conn, const boost::system::error_code& ec) {
    if (ec || conn != conn_ || !connected_) return;
    if (asio::steady_timer::clock_type::now() < idle_deadline_) {
        WaitIdle(conn);
        return;
    }
    trq::PrintOut("Tcp2SpSession %u dropped client %s: idle for %lld s\n", port_, peer_.c_str(),
                  static_cast<long long>(idle_timeout_.count()));
    // Closing the socket discards whatever the client sent and the bridge has
    // not read; a read that already completed is refused by its connection
    // number in HandleRead.
    Drop(conn);
}

bool Tcp2SpSession::Admit() {
    boost::system::error_code ec;
    const tcp::endpoint peer = socket_.remote_endpoint(ec);
    if (ec) return false;
    peer_ = peer.address().to_string() + ":" + std::to_string(peer.port());
    if (!trq::PeerAllowed(allow_, peer.address())) {
        trq::PrintOut("Tcp2SpSession %u refused client %s\n", port_, peer_.c_str());
        return false;
    }
    socket_.set_option(tcp::no_delay(true), ec);
    if (ec) return false;
    trq::PrintOut("Tcp2SpSession %u client %s\n", port_, peer_.c_str());
    return true;
}

void Tcp2SpSession::DoRead() {
    socket_.async_read_some(
        asio::buffer(recv_),
        asio::bind_executor(strand_, [self = shared_from_this(), conn = conn_.load()](
                                         const boost::system::error_code& ec, std::size_t n) {
            self->HandleRead(conn, ec, n);
        }));
}

void Tcp2SpSession::HandleRead(std::uint64_t conn, const boost::system::error_code& ec, std::size_t n) {
    if (ec) {
        Drop(conn);
        return;
    }
    if (conn != conn_ || !connected_) return;
    Active();
    if (ports_.OpenSP(index_, baud_, 8, 1) == 0) return DoRead();
    // The pause before the write is a timer on this strand, so no thread of
    // the sample loop waits through it.
    trq::AfterPause(strand_, SPDev::kWritePause,
                    [self = shared_from_this(), conn, n] { self->WriteToPort(conn, n); });
}

// The client's bytes wait behind a frame another writer has under way, on
// this strand and without a thread held; the port layer does not offer them
// back to this bridge, so the client gets no echo of its own bytes. What the
// device answers meanwhile comes on the port's reader and is passed on.
void Tcp2SpSession::WriteToPort(std::uint64_t conn, std::size_t n) {
    if (conn != conn_ || !connected_) return;
    writing_ = true;
    ports_.WriteSPTimed(index_, std::vector<unsigned char>(recv_, recv_ + n), 0, strand_,
                        [self = shared_from_this(), conn](int) {
                            self->writing_ = false;
                            // A client dropped meanwhile has no read to go on with.
                            if (conn == self->conn_ && self->connected_) self->DoRead();
                        },
                        this);
}

void Tcp2SpSession::SendSPData(const void* data, int len) {
    trq::PrintOut("Tcp2SpSession::SendSPData 1\n");
    if (len < 0) return;
    trq::PrintOut("Tcp2SpSession::SendSPData 2\n");
    const auto size = static_cast<std::size_t>(len);
    const std::uint64_t conn = conn_.load();
    if (pending_bytes_.fetch_add(size) + size > kQueueCap) {
        pending_bytes_ -= size;
        asio::post(strand_, [self = shared_from_this(), conn] {
            if (conn != self->conn_ || !self->connected_) return;
            trq::PrintOut("Tcp2SpSession %u dropped client %s: more than %zu bytes unread\n", self->port_,
                          self->peer_.c_str(), kQueueCap);
            self->Drop(conn);
        });
        return;
    }
    auto buf = std::make_shared<const std::string>(static_cast<const char*>(data), size);
    asio::post(strand_, [self = shared_from_this(), conn, buf = std::move(buf)]() mutable {
        self->QueueWrite(conn, std::move(buf));
    });
}

void Tcp2SpSession::QueueWrite(std::uint64_t conn, Buffer buf) {
    if (conn != conn_ || !connected_) {
        Discard(buf->size());
        return;
    }
    queue_.push_back(std::move(buf));
    if (queue_.size() == 1) DoWrite();
}

void Tcp2SpSession::DoWrite() {
    asio::async_write(socket_, asio::buffer(*queue_.front()),
                      asio::bind_executor(strand_, [self = shared_from_this(), conn = conn_.load()](
                                                       const boost::system::error_code& ec, std::size_t) {
                          self->HandleWrite(conn, ec);
                      }));
}

void Tcp2SpSession::HandleWrite(std::uint64_t conn, const boost::system::error_code& ec) {
    // A write that completed after the read side had already dropped the
    // client finds the queue emptied.
    if (ec || conn != conn_ || !connected_) {
        Drop(conn);
        return;
    }
    // The client took the bytes: it listens, so it is not idle.
    Active();
    Discard(queue_.front()->size());
    queue_.pop_front();
    if (!queue_.empty()) DoWrite();
}

void Tcp2SpSession::Drop(std::uint64_t conn) {
    if (conn != conn_ || !connected_) return;
    connected_ = false;
    idle_.cancel();
    boost::system::error_code ignored;
    socket_.close(ignored);
    ports_.ClearBridge(index_);
    for (const auto& b : queue_) Discard(b->size());
    queue_.clear();
    Start();
}
