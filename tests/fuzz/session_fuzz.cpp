// The central session's own read path, driven through the session object: a
// server's byte stream completes the session's header and body reads in
// turn, and the session's handlers decide, as they do on a TLS stream, what
// the bytes mean, what the next read is and when to stop. Port commands run
// on a port layer that checks their bounds. The session's stream stays
// unconnected and its loop never runs, so nothing reaches a network: the
// reads it starts are simply never completed by the stream.
//
// Input: a byte picking the board version (bit 7: no port layer), then the
// server's bytes.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "north/TRQSession.h"
#include "tests/fuzz/CheckingPorts.h"
#include "tests/fuzz/FuzzSupport.h"

using boost::system::error_code;

class TRQSessionReadProbe {
  public:
    explicit TRQSessionReadProbe(TRQSession& s) : s_(s) { s_.is_online_ = true; }

    // Completes reads while the session waits for one and bytes remain.
    void Feed(const std::uint8_t* data, std::size_t size) {
        std::size_t pos = 0;
        bool body_next = false;
        while (!s_.stopped()) {
            if (body_next) {
                // The session asked for body_length_ bytes into its body buffer.
                const std::size_t need = s_.body_length_;
                if (need > sizeof s_.body_buffer_) __builtin_trap();
                if (size - pos < need) return;
                std::memcpy(s_.body_buffer_, data + pos, need);
                pos += need;
                body_next = false;
                s_.handle_read_body(error_code());
                continue;
            }
            if (size - pos < trq::kHeaderSize) return;
            std::memcpy(s_.header_bytes_, data + pos, trq::kHeaderSize);
            pos += trq::kHeaderSize;
            s_.body_length_ = 0;
            s_.handle_read_header(error_code());
            // A header with a body leaves its length set and the body read pending.
            body_next = s_.body_length_ > 0;
        }
    }

  private:
    TRQSession& s_;
};

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    trq::fuzz::Quiet();
    static boost::asio::ssl::context tls(boost::asio::ssl::context::tls_client);
    if (size == 0) return 0;
    const int board_versions[] = {1, 4, 5, 6, 8, 13};
    trq::TRQSessionSettings settings;
    settings.board_version = board_versions[(data[0] & 0x7F) % 6];
    settings.device_id = 4242;
    if (!(data[0] & 0x80)) settings.ports = std::make_shared<trq::fuzz::CheckingPorts>();
    // Declared first, so the reads left pending (each holding the session) go
    // with the loop after the test's own reference.
    boost::asio::io_context loop;
    auto session = std::make_shared<TRQSession>(loop, tls, settings);
    TRQSessionReadProbe(*session).Feed(data + 1, size - 1);
    session->stop();
    return 0;
}
