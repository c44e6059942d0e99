// ActivePlainTRQSession: the plain TCP client for one network serial port (a
// serial line behind a network serial server). Raw bytes both ways: every
// received chunk goes to the sink under the port number (network_sp id +
// 10000); devices queue requests with Send and Flush turns the queued chunks
// into one write.
//
// Lifetime: always owned through std::shared_ptr (std::make_shared). The
// creator keeps no reference; pending operations do. Once connected the
// session registers itself with the sink, which holds it weakly.
//
// Threads: every completion and every touch of the two queues and the closed
// flag runs on the session's strand. Send, Flush and Close may be called from
// any thread: they post their work to the strand (in call order).
//
// Dead peers: TCP keep-alive with short intervals and a user time-out, so a
// server that vanishes without a reset ends the session and the next
// refresh of the network ports makes a new one.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <deque>
#include <memory>
#include <string>
#include <vector>

class ActivePlainTRQSession;

// Where a session delivers: the device manager.
class NetworkPortSink {
  public:
    virtual ~NetworkPortSink() = default;
    virtual void RegisterNetworkSession(const std::shared_ptr<ActivePlainTRQSession>& session) = 0;
    // Every chunk received from the server, as the port key of the session.
    virtual void PortBytesReceived(int port, const unsigned char* data, int len) = 0;
};

// Keep-alive probing of a connected session (seconds; user time-out in ms):
// a dead server is found within about idle + interval x count.
struct NetworkKeepAlive {
    int idle = 10;
    int interval = 5;
    int count = 3;
    unsigned user_timeout_ms = 30000;
};

class ActivePlainTRQSession : public std::enable_shared_from_this<ActivePlainTRQSession> {
  public:
    static constexpr std::size_t kReceiveBufferSize = 4096;

    ActivePlainTRQSession(boost::asio::io_context& loop, int id, std::weak_ptr<NetworkPortSink> sink,
                          NetworkKeepAlive keep_alive = NetworkKeepAlive());
    ~ActivePlainTRQSession();
    ActivePlainTRQSession(const ActivePlainTRQSession&) = delete;
    ActivePlainTRQSession& operator=(const ActivePlainTRQSession&) = delete;

    // Stores the trimmed address and port and starts the connect. Throws
    // std::invalid_argument, before anything starts, when the text is not a
    // numeric IP address (with an optional "%" scope).
    void Connect(const std::string& address, unsigned short port);
    // Queues a copy of the bytes; 1, or 0 once the session is closed.
    int Send(const void* data, int len);
    // Everything queued leaves as one write.
    void Flush();
    // Closes the socket once.
    void Close();

    // The keep-alive settings the socket carries (idle 0 when keep-alive is off).
    NetworkKeepAlive AppliedKeepAlive();

    int Id() const { return id_; }
    bool IsClosed() const { return closed_view_; }
    const std::string& Address() const { return address_; }
    unsigned short Port() const { return port_; }

  private:
    using Buffer = std::shared_ptr<std::vector<unsigned char>>;

    void OnConnect(const boost::system::error_code& ec);
    void SetKeepAlive();
    void StartRead();
    void OnRead(const boost::system::error_code& ec, std::size_t n);
    void DoFlush();
    void QueueWrite(Buffer buffer);
    void DoWrite();
    void OnWrite(const boost::system::error_code& ec);
    void DoClose();

    boost::asio::ip::tcp::socket socket_;
    const int id_;
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    std::deque<Buffer> pending_;      // strand
    std::deque<Buffer> write_queue_;  // strand; front is in flight
    std::string address_;
    unsigned short port_ = 0;
    unsigned char recv_buffer_[kReceiveBufferSize] = {};
    bool closed_ = false;                   // strand
    std::atomic<bool> closed_view_{false};  // what Send reads off the strand
    std::weak_ptr<NetworkPortSink> sink_;
    NetworkKeepAlive keep_alive_;
};
