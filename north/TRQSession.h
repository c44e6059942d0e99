// One TLS client connection to the central server: login, the server's
// keepalive watch, frames upstream (device reports, DI/AI status, power data,
// serial bytes) and the server's serial and relay commands downstream.
//
// Threads: every asynchronous operation and completion runs on one strand of
// the session's io_context (the network loop in the daemon), so the TLS
// stream is only touched there. send_data, SendSPData and stop may be called
// from any thread: they queue under the session's locks and hand the stream
// work to the strand, with one write in flight. Lock order: the caller's
// (ConnectionManager's) mutex, session_mutex, queue_mutex; never two of the
// session's own at once. A stopped session is never restarted.
//
// Ownership: a shared object; each pending operation holds a reference, so it
// lives until the last one completes. Asio's SSL headers stay in the source.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/Clock.h"
#include "north/TRQSessionFrame.h"

namespace boost::asio::ssl {
class context;
class verify_context;
}  // namespace boost::asio::ssl

namespace trq {
class SessionPortLayer;

struct TRQSessionSettings {
    // Step of the keepalive check grid, counted from the session's creation.
    std::chrono::milliseconds keepalive_period{5000};
    // Where the server's port and relay commands go; null: they are ignored.
    std::shared_ptr<SessionPortLayer> ports;
    // Runs one port command (blocking calls: serial writes, delays) off the
    // network loop, one at a time, in order; the session reads the next frame
    // only after the command has run. Null: the command runs on the strand.
    std::function<void(std::function<void()>)> run_command;
    // The option device_id: the unit's id in the login, and the id a login
    // answer must carry.
    int device_id = 1;
    // The option board_version: selects how a DO command is written.
    int board_version = 1;
    // The switch first_time, shared with the rest of the daemon: while set,
    // a login is a first login; the server's keepalive clears it. Null: every
    // login is a plain one.
    std::atomic<bool>* first_time = nullptr;
};

// A session without a keepalive from the server for this long is stopped, and
// so is one without a login answer for this long after the handshake.
constexpr std::chrono::seconds kKeepaliveLimit{61};
// More frames than this waiting to be written stops the session.
constexpr std::size_t kMaxQueuedFrames = 30;

}  // namespace trq

class TRQSession : public std::enable_shared_from_this<TRQSession> {
  public:
    TRQSession(boost::asio::io_context& ioc, boost::asio::ssl::context& ctx);
    TRQSession(boost::asio::io_context& ioc, boost::asio::ssl::context& ctx,
               trq::TRQSessionSettings settings);
    ~TRQSession();
    TRQSession(const TRQSession&) = delete;
    TRQSession& operator=(const TRQSession&) = delete;

    // Resolves host and port synchronously on the calling thread (the host
    // text ends at its first NUL). Throws boost::system::system_error
    // ("resolve") on failure.
    void Connect(const std::string& host, const std::string& port);
    // Connects to the resolved endpoints in order, then the TLS handshake.
    void do_connect();

    // Set once the handshake succeeded; cleared by stop. Any thread.
    bool is_online() const { return is_online_.load(); }

    // True once stop has run (final).
    bool stopped() const;

    // Queues a copy of a complete caller-built frame (dropped when not online).
    void send_data(const unsigned char* data, std::size_t len);
    // Sends bytes received on a serial port as a CMD_DATA frame.
    void SendSPData(int port, const unsigned char* data, int len);
    // Ends the session: closes the socket on the strand, drops the queue.
    // Safe to call more than once, from any thread.
    void stop();

  private:
    // The fuzz target of the read path completes the session's reads with
    // bytes of its own instead of a TLS peer's.
    friend class TRQSessionReadProbe;

    struct Tls;

    void send_msg(trq::SharedFrame frame);
    void start_write();  // strand only
    void start_read_header();
    void handle_connect(const boost::system::error_code& ec);
    void handle_handshake(const boost::system::error_code& ec);
    void handle_read_header(const boost::system::error_code& ec);
    void handle_read_body(const boost::system::error_code& ec);
    void handle_write(const boost::system::error_code& ec, std::size_t bytes);
    void keepalive_timeout(const boost::system::error_code& ec);
    bool verify_certificate(bool preverified, boost::asio::ssl::verify_context& ctx);

    trq::TRQSessionSettings settings_;
    boost::asio::io_context& ioc_;
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    std::unique_ptr<Tls> tls_;  // the TLS stream over its TCP socket (strand only)
    boost::asio::ip::tcp::resolver::results_type endpoints_;

    std::atomic<bool> is_online_{false};
    mutable std::mutex session_mutex_;
    bool running_ = true;  // guarded by session_mutex_

    std::mutex queue_mutex_;
    std::deque<trq::SharedFrame> send_queue_;  // guarded by queue_mutex_; front is being written

    // Strand only.
    unsigned char header_bytes_[trq::kHeaderSize] = {};
    trq::SessionHeader read_header_;
    unsigned char body_buffer_[trq::kBodyBufferSize] = {};
    std::size_t body_length_ = 0;
    boost::asio::steady_timer keepalive_timer_;  // armed at the handshake
    trq::MonoClock::time_point last_keepalive_;
    trq::MonoClock::time_point handshake_at_;
    bool logged_in_ = false;  // a login answer with this unit's id came
};
