// One live-view client. Includes Beast: only the live view's own sources and
// tests include this header.
//
// Threads: the handshake, reads, replies, subscription changes and every
// write run on the session's strand of the network loop. send() comes from
// port reader threads, writers and the sample loop: it counts, prints and
// posts, so a slow browser never holds those threads and never races the
// stream's own control frames. Texts beyond the queue cap are dropped and
// counted.
//
// A client that sends nothing is pinged at half the idle time-out and closed
// at the full time-out unless it answered: a browser that froze or vanished
// holds no place of the listener for longer. Closing does not wait for a
// write to it that never completes.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "base/ConnectionSlots.h"
#include "north/LiveViewSettings.h"
#include "ports/PortListeners.h"

class DevManager;

class ws_session : public LiveViewListener, public std::enable_shared_from_this<ws_session> {
  public:
    // A request is a short decimal number.
    static constexpr std::size_t kMaxRequest = 1024;
    // Bytes of texts waiting for one browser.
    static constexpr std::size_t kQueueCap = 256 * 1024;
    static constexpr int kSamplerSlot = 100;

    // The socket's executor must be a strand of its own. The session holds
    // its listener's slot until it ends. settings: the idle time-out and the
    // allowed origins. ports: whose serial ports and sampler a request
    // watches; outlives the session.
    ws_session(boost::asio::ip::tcp::socket&& socket, trq::ConnectionSlots::Slot slot,
               std::shared_ptr<const trq::LiveViewSettings> settings, DevManager& ports);

    void run();
    void send(const std::string& text) override;

    // Texts dropped for a full queue, by every session of the process.
    static std::uint64_t dropped_total() { return dropped_total_.load(); }

  private:
    enum class Watch { kNone, kPort, kSampler };
    struct Out {
        std::string text;
        bool push;  // a pushed text prints its result; a reply's is dropped
    };

    void on_run();
    void on_request(const boost::system::error_code& ec, std::size_t);
    void on_accept(const boost::system::error_code& ec);
    void do_read();
    void on_read(const boost::system::error_code& ec, std::size_t);
    void Subscribe(long n);
    void ClearSubscription();
    void Reply(std::string text);
    void Enqueue(Out out);
    void DoWrite();
    void OnWrite(const boost::system::error_code& ec);
    void Refuse();

    boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
    boost::beast::flat_buffer buffer_;                                  // strand
    boost::beast::http::request<boost::beast::http::string_body> req_;  // strand; the handshake
    Watch watch_ = Watch::kNone;                                        // strand
    int port_ = -1;                                                     // strand; with kPort
    std::deque<Out> queue_;                                             // strand; front is in flight
    std::atomic<std::size_t> pending_bytes_{0};
    trq::ConnectionSlots::Slot slot_;
    const std::shared_ptr<const trq::LiveViewSettings> settings_;
    DevManager& ports_;
    static std::atomic<std::uint64_t> dropped_total_;
};
