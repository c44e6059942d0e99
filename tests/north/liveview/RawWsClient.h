// A WebSocket client on a plain socket that does only what it is told, so it
// can complete the handshake and then neither read nor answer a ping, as a
// browser on a machine that froze. Free of Beast: whole-binary runs use it
// too.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "tests/north/bridge/TcpTestClient.h"

namespace trq::test {

class RawWsClient {
  public:
    // Connects to 127.0.0.1:port and sends the upgrade request; rcvbuf > 0
    // shrinks the receive buffer, so the server's writes stall soon once
    // nobody reads.
    explicit RawWsClient(unsigned short port, int rcvbuf = 0) : tcp_(port, "127.0.0.1", rcvbuf) {
        // A listener at its cap may have closed the connection already; the
        // handshake then fails.
        try {
            tcp_.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        } catch (const std::runtime_error&) {
        }
    }

    // Reads the answer to the upgrade; true when it is "101".
    bool Handshake(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto end = Deadline(limit);
        std::size_t head_end;
        while ((head_end = in_.find("\r\n\r\n")) == std::string::npos)
            if (!Fill(end)) return false;
        const bool upgraded = in_.rfind("HTTP/1.1 101", 0) == 0;
        in_.erase(0, head_end + 4);
        return upgraded;
    }

    // One masked text frame, as a browser sends it.
    void SendText(const std::string& text) { SendFrame(0x1, text); }
    // An unsolicited pong: a heartbeat the server reads as the client's own
    // traffic and answers with nothing, so it needs no write to go through.
    void SendPong() { SendFrame(0xA, ""); }

    // The next text message; pings on the way are answered when
    // answer_pings is set. nullopt when the server closed the connection or
    // the limit passed.
    std::optional<std::string> ReadText(std::chrono::milliseconds limit = std::chrono::seconds(10),
                                        bool answer_pings = true) {
        const auto end = Deadline(limit);
        std::string message;
        for (;;) {
            Frame f;
            if (!NextFrame(f, end)) return std::nullopt;
            if (f.opcode == 0x8) {
                close_seen_ = true;
                return std::nullopt;
            }
            if (f.opcode == 0x9) {
                ++pings_;
                if (answer_pings) SendFrame(0xA, f.payload);
                continue;
            }
            if (f.opcode != 0x1 && f.opcode != 0x0) continue;
            message += f.payload;
            if (f.fin) return message;
        }
    }

    // Reads for `span`, answering pings, as a page that only watches; false
    // when the server closed the connection meanwhile.
    bool Listen(std::chrono::milliseconds span) {
        const auto end = Deadline(span);
        while (std::chrono::steady_clock::now() < end) {
            if (!ReadText(std::chrono::duration_cast<std::chrono::milliseconds>(
                    end - std::chrono::steady_clock::now())) &&
                ended())
                return false;
        }
        return true;
    }

    // True when the server ended the connection within `limit` (reading and
    // dropping whatever it had sent before).
    bool WaitClosed(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return tcp_.WaitClosed(limit);
    }

    int pings() const { return pings_; }
    // True once the server ended the connection or sent its close frame.
    bool ended() const { return close_seen_ || send_failed_ || tcp_.closed(); }

  private:
    struct Frame {
        bool fin = false;
        int opcode = 0;
        std::string payload;
    };
    using TimePoint = std::chrono::steady_clock::time_point;

    static TimePoint Deadline(std::chrono::milliseconds limit) {
        return std::chrono::steady_clock::now() + limit;
    }

    // More bytes before `end`; false once the connection ended or the time
    // is up.
    bool Fill(TimePoint end) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        const std::string got = tcp_.Read(1, left);
        in_ += got;
        return !got.empty();
    }

    bool Need(std::size_t n, TimePoint end) {
        while (in_.size() < n)
            if (!Fill(end)) return false;
        return true;
    }

    bool NextFrame(Frame& f, TimePoint end) {
        if (!Need(2, end)) return false;
        const auto b1 = static_cast<std::uint8_t>(in_[1]);
        std::size_t head = 2, len = b1 & 0x7F;
        const std::size_t extra = len == 126 ? 2 : len == 127 ? 8 : 0;
        if (!Need(head + extra, end)) return false;
        if (extra) len = 0;
        for (std::size_t i = 0; i < extra; ++i) len = len << 8 | static_cast<std::uint8_t>(in_[head + i]);
        head += extra;
        const std::size_t mask = b1 & 0x80 ? 4 : 0;
        if (!Need(head + mask + len, end)) return false;
        f.fin = static_cast<std::uint8_t>(in_[0]) & 0x80;
        f.opcode = in_[0] & 0x0F;
        f.payload = in_.substr(head + mask, len);
        for (std::size_t i = 0; mask && i < len; ++i) f.payload[i] ^= in_[head + i % 4];
        in_.erase(0, head + mask + len);
        return true;
    }

    void SendFrame(int opcode, const std::string& payload) {
        const char key[4] = {0x11, 0x22, 0x33, 0x44};
        std::string frame(1, static_cast<char>(0x80 | opcode));
        if (payload.size() < 126) {
            frame += static_cast<char>(0x80 | payload.size());
        } else {
            frame += static_cast<char>(0x80 | 126);
            frame += static_cast<char>(payload.size() >> 8);
            frame += static_cast<char>(payload.size() & 0xFF);
        }
        frame.append(key, 4);
        for (std::size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ key[i % 4]);
        // A server that closed the connection makes the send fail: the
        // client has ended, as a browser's socket would have.
        try {
            tcp_.Send(frame);
        } catch (const std::runtime_error&) {
            send_failed_ = true;
        }
    }

    TcpTestClient tcp_;
    std::string in_;
    int pings_ = 0;
    bool close_seen_ = false;
    bool send_failed_ = false;
};

}  // namespace trq::test
