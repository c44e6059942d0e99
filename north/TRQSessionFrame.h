// Frames of the central-server link: a 12-byte header of three little-endian
// unsigned 32-bit words (command, param, length) followed by length body
// bytes, in both directions. Pure functions, no I/O: used by the session, the
// connection manager and the frame fuzzer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace trq {

enum SessionCommand : std::uint32_t {
    CMD_LOGIN = 0,
    CMD_OPEN_PORT = 1,
    CMD_DATA = 2,
    CMD_CLOSE_PORT = 3,
    CMD_PORT_STATUS = 4,
    CMD_KEEPALIVE = 5,
    CMD_POWER_STATUS = 13,
    CMD_DATA_MARK = 23,
    CMD_DATA_SPACE = 24,
    CMD_WRITE_DO = 25,
    CMD_DATA_PARITY1 = 26,
    CMD_DATA_PARITY2 = 27,
    CMD_DELAY = 28,
    CMD_LOGIN_FIRST = 29,
    CMD_DEVICE_DATA = 30,
};

struct SessionHeader {
    std::uint32_t command = 0;
    std::uint32_t param = 0;
    std::uint32_t length = 0;
};

constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kBodyBufferSize = 4096;
// Receive limits: a header beyond them ends the session.
constexpr std::uint32_t kMaxCommand = 50;
constexpr std::uint32_t kMaxBodyLength = 4000;

using Frame = std::vector<unsigned char>;
using SharedFrame = std::shared_ptr<const Frame>;

void PutLe32(unsigned char* out, std::uint32_t v);
std::uint32_t GetLe32(const unsigned char* in);

void EncodeHeader(const SessionHeader& h, unsigned char out[kHeaderSize]);
SessionHeader DecodeHeader(const unsigned char in[kHeaderSize]);

// What the reader does with a received header.
enum class HeaderVerdict {
    kStop,       // command or length out of bounds: end the session
    kEmptyBody,  // length 0: act on the command at once
    kReadBody,   // read length body bytes first
};
HeaderVerdict CheckHeader(const SessionHeader& h);

// A complete frame: header (command, param, len) then the len body bytes.
Frame BuildFrame(std::uint32_t command, std::uint32_t param, const unsigned char* body, std::size_t len);

// The 40-byte DI/AI status frame: header (4, 0, 28), up to 12 DI bytes (a
// shorter list is zero-filled, a longer one cut), then 8 AI values as
// unsigned 16-bit little-endian numbers, AI 0 first.
constexpr std::size_t kPortStatusFrameSize = 40;
Frame BuildPortStatusFrame(const char* di, int di_count, const unsigned short ai[8]);

}  // namespace trq
