// A Beast WebSocket client for the live-view tests: one thread, every
// operation bounded by a deadline so a missing text fails the test instead
// of hanging it.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <optional>
#include <string>

namespace trq::test {

class WsTestClient {
  public:
    // Connects and performs the handshake; `origin` empty sends none. A
    // refused handshake leaves handshake_error() set.
    explicit WsTestClient(unsigned short port, const std::string& origin = "", int rcvbuf = 0) {
        namespace websocket = boost::beast::websocket;
        if (rcvbuf > 0) {
            ws_.next_layer().open(boost::asio::ip::tcp::v4());
            ws_.next_layer().set_option(boost::asio::socket_base::receive_buffer_size(rcvbuf));
        }
        ws_.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port});
        ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
            if (!origin.empty()) req.set(boost::beast::http::field::origin, origin);
        }));
        ws_.handshake(response_, "127.0.0.1:" + std::to_string(port), "/", handshake_error_);
    }

    const boost::system::error_code& handshake_error() const { return handshake_error_; }
    const boost::beast::websocket::response_type& response() const { return response_; }

    void Send(const std::string& text) { ws_.write(boost::asio::buffer(text)); }
    void Ping() { ws_.ping({}); }

    // One message; nullopt when none came within `limit` or the stream
    // failed (then error() tells why).
    std::optional<std::string> Read(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        boost::beast::flat_buffer buf;
        bool done = false;
        ws_.async_read(buf, [&](const boost::system::error_code& ec, std::size_t) {
            error_ = ec;
            done = true;
        });
        ioc_.restart();
        ioc_.run_for(limit);
        if (!done) {
            // Ends the pending read; the stream is unusable afterwards.
            boost::system::error_code ignored;
            ws_.next_layer().close(ignored);
            ioc_.restart();
            ioc_.run();
            error_ = boost::asio::error::timed_out;
            return std::nullopt;
        }
        if (error_) return std::nullopt;
        last_text_ = ws_.got_text();
        return boost::beast::buffers_to_string(buf.data());
    }
    // Reads until a message satisfies `pred`; nullopt when none did.
    template <class Pred>
    std::optional<std::string> ReadUntil(Pred pred,
                                         std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            auto m = Read(std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now()));
            if (!m) return std::nullopt;
            if (pred(*m)) return m;
        }
        return std::nullopt;
    }
    const boost::system::error_code& error() const { return error_; }
    bool last_was_text() const { return last_text_; }
    void Close() {
        boost::system::error_code ignored;
        ws_.close(boost::beast::websocket::close_code::normal, ignored);
    }

  private:
    using websocket_response = boost::beast::websocket::response_type;
    boost::asio::io_context ioc_;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_{ioc_};
    websocket_response response_;
    boost::system::error_code handshake_error_;
    boost::system::error_code error_;
    bool last_text_ = false;
};

}  // namespace trq::test
