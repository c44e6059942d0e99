// Serial-over-TCP bridge: one serial port on a TCP port of its own, one
// client at a time. Client bytes are written to the port; every chunk the
// port layer offers (read from the port or written to it by anybody else)
// goes to the client; the client's own bytes are not echoed back. A client
// idle for the idle time-out is dropped, so that one forgotten tool cannot
// hold the port from everybody else. Traffic either way is activity: bytes
// the client sends, and bytes it takes (a write to it that completes), so a
// client that only listens (an analyser, a logger) is served as long as the
// port's traffic flows to it, while one that is gone stops taking it.
//
// Ownership: always held by a shared pointer; the port's bridge slot holds a
// weak one, pending operations a strong one.
//
// Threads: accept, read, write and queue handlers run on the bridge's strand
// of the sample loop. SendSPData comes from any port-layer thread (possibly
// under the port's write lock), so it only reads atomics and posts.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/PeerAllow.h"
#include "ports/PortListeners.h"

class DevManager;
class Tcp2SpSession;

namespace trq {

// The bridges' options, handed in by start-up.
struct BridgeSettings {
    // Client addresses (an address or address/prefix) served; empty: any.
    std::vector<std::string> sp_bridge_allow;
    // Seconds in which a client neither sends nor takes anything after which
    // it is dropped and the next served; 0: never.
    int sp_bridge_idle_timeout = 300;
};

// Start-up's bridges: for the configuration keys "sp1".."sp26", a started
// bridge on TCP port 9500 + i for serial index i at the value's leading
// decimal number (0 when there is none or it lies outside int), skipping (with the start-up message) empty and "auto"
// values, each over a serial port of ports with settings. A port that cannot
// be bound raises.
std::vector<std::shared_ptr<Tcp2SpSession>> StartBridges(
    boost::asio::io_context& io, DevManager& ports,
    const std::function<std::string(const std::string& key)>& config_key, const BridgeSettings& settings);

}  // namespace trq

class Tcp2SpSession : public SPBridgeListener, public std::enable_shared_from_this<Tcp2SpSession> {
  public:
    // Bytes waiting for a client that does not read; beyond this the client
    // is dropped, so a stalled tool cannot grow the daemon's memory.
    static constexpr std::size_t kQueueCap = 256 * 1024;
    // Pause before the next accept after a failed one (out of descriptors).
    static constexpr std::chrono::milliseconds kAcceptRetry{100};

    // Listens on the IPv4 any-address at `port` (0: any free port) for
    // serial port `index` of ports, which outlives the bridge; raises
    // boost::system::system_error when the port cannot be bound. The client
    // allow-list and the idle time-out are the settings'.
    Tcp2SpSession(boost::asio::io_context& io, DevManager& ports, unsigned short port, int index, int baud,
                  const trq::BridgeSettings& settings = {});
    Tcp2SpSession(const Tcp2SpSession&) = delete;
    Tcp2SpSession& operator=(const Tcp2SpSession&) = delete;

    // Starts the one pending accept.
    void Start();
    void SendSPData(const void* data, int len) override;

    unsigned short port() const { return port_; }
    // A client's bytes are on their way to the port.
    bool writing() const { return writing_; }

  private:
    using Buffer = std::shared_ptr<const std::string>;

    void HandleAccept(const boost::system::error_code& ec);
    // Serves an accepted socket; false when it was refused or unusable.
    bool Admit();
    void DoRead();
    void HandleRead(std::uint64_t conn, const boost::system::error_code& ec, std::size_t n);
    // After the pause before a port write: the n bytes of recv_ to the port,
    // unless connection `conn` has ended meanwhile; then the next read.
    void WriteToPort(std::uint64_t conn, std::size_t n);
    void QueueWrite(std::uint64_t conn, Buffer buf);
    void DoWrite();
    void HandleWrite(std::uint64_t conn, const boost::system::error_code& ec);
    // Ends connection `conn` if it is still the current one and accepts
    // again, so a loss noticed twice leads to one accept.
    void Drop(std::uint64_t conn);
    void Discard(std::size_t bytes) { pending_bytes_ -= bytes; }
    // Bytes from the client, or to it: the idle time-out starts again.
    void Active();
    void ArmIdle(std::uint64_t conn);
    void WaitIdle(std::uint64_t conn);  // until idle_deadline_
    void HandleIdle(std::uint64_t conn, const boost::system::error_code& ec);

    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::ip::tcp::socket socket_;  // strand
    boost::asio::steady_timer retry_;      // strand
    boost::asio::steady_timer idle_;       // strand; runs while a client is served
    DevManager& ports_;
    const unsigned short port_;
    const int index_;
    const int baud_;
    const std::vector<std::string> allow_;
    const std::chrono::seconds idle_timeout_;  // 0: never
    boost::asio::steady_timer::time_point idle_deadline_;  // strand
    unsigned char recv_[4096] = {};

    std::atomic<bool> writing_{false};
    std::atomic<std::uint64_t> conn_{0};         // number of the current connection
    std::atomic<std::size_t> pending_bytes_{0};  // offered but not yet written or discarded
    bool connected_ = false;                     // strand
    std::string peer_;                           // strand
    std::deque<Buffer> queue_;                   // strand; the front one is being written
};
