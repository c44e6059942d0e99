// Fuzzes the central-server frame reader: the input is the byte stream a
// server sends (its first byte picks the board version), read frame by frame
// as the session does: header checks, body bounds and the command table on a
// port layer that accepts every port and relay.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <streambuf>
#include <vector>

#include "north/TRQSessionCommands.h"
#include "north/TRQSessionFrame.h"
#include "tests/fuzz/CheckingPorts.h"

namespace {

struct NullBuf : std::streambuf {
    int overflow(int c) override { return c; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static NullBuf null_buf;
    static bool quiet = (std::cout.rdbuf(&null_buf), true);
    (void)quiet;
    if (size == 0) return 0;
    const int board_versions[] = {1, 4, 5, 6, 8, 13};
    const int board_version = board_versions[data[0] % 6];
    ++data;
    --size;

    trq::fuzz::CheckingPorts ports;
    // The session's one body buffer: a frame must never see another's bytes.
    std::vector<unsigned char> body(trq::kBodyBufferSize);
    std::size_t pos = 0;
    while (size - pos >= trq::kHeaderSize) {
        const trq::SessionHeader h = trq::DecodeHeader(data + pos);
        pos += trq::kHeaderSize;
        const trq::HeaderVerdict verdict = trq::CheckHeader(h);
        if (verdict == trq::HeaderVerdict::kStop) break;
        std::size_t len = 0;
        if (verdict == trq::HeaderVerdict::kReadBody) {
            if (size - pos < h.length) break;  // the stream ends inside the body
            len = h.length;
            std::memcpy(body.data(), data + pos, len);
            pos += len;
        }
        const trq::Frame again = trq::BuildFrame(h.command, h.param, body.data(), len);
        if (trq::DecodeHeader(again.data()).length != len) __builtin_trap();
        if (trq::IsPortCommand(h.command)) trq::RunPortCommand(h, body.data(), len, ports, board_version);
    }
    const unsigned short ai[8] = {};
    const int di_count = size > 0 ? static_cast<int>(data[0]) - 100 : 0;
    if (trq::BuildPortStatusFrame(reinterpret_cast<const char*>(data), size >= 12 ? di_count : 0, ai)
            .size() != trq::kPortStatusFrameSize)
        __builtin_trap();
    return 0;
}
