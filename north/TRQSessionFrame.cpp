/*
 * Converts between headers or values in memory and the bytes on the wire. Both builders size the
 * whole frame first and write the header through EncodeHeader, while CheckHeader judges a decoded
 * header before its body is read.
 */
#include "north/TRQSessionFrame.h"

#include <algorithm>
#include <cstring>

namespace trq {

void PutLe32(unsigned char* out, std::uint32_t v) {
    out[0] = static_cast<unsigned char>(v);
    out[1] = static_cast<unsigned char>(v >> 8);
    out[2] = static_cast<unsigned char>(v >> 16);
    out[3] = static_cast<unsigned char>(v >> 24);
}

std::uint32_t GetLe32(const unsigned char* in) {
    // Each byte is widened before its shift; as a promoted int, a top byte of 0x80 or more would
    // overflow at << 24.
    return static_cast<std::uint32_t>(in[0]) | (static_cast<std::uint32_t>(in[1]) << 8) |
           (static_cast<std::uint32_t>(in[2]) << 16) | (static_cast<std::uint32_t>(in[3]) << 24);
}

void EncodeHeader(const SessionHeader& h, unsigned char out[kHeaderSize]) {
    PutLe32(out, h.command);
    PutLe32(out + 4, h.param);
    PutLe32(out + 8, h.length);
}

SessionHeader DecodeHeader(const unsigned char in[kHeaderSize]) {
    SessionHeader h;
    h.command = GetLe32(in);
    h.param = GetLe32(in + 4);
    h.length = GetLe32(in + 8);
    return h;
}

HeaderVerdict CheckHeader(const SessionHeader& h) {
    // Both limits are inclusive: command 50 and length 4000 pass, and 4000 still fits the
    // 4096-byte body buffer. An unknown command within the limit passes too.
    if (h.command > kMaxCommand || h.length > kMaxBodyLength) return HeaderVerdict::kStop;
    return h.length == 0 ? HeaderVerdict::kEmptyBody : HeaderVerdict::kReadBody;
}

Frame BuildFrame(std::uint32_t command, std::uint32_t param, const unsigned char* body, std::size_t len) {
    Frame f(kHeaderSize + len);
    EncodeHeader({command, param, static_cast<std::uint32_t>(len)}, f.data());
    // The guard lets body be null when len is 0.
    if (len > 0) std::memcpy(f.data() + kHeaderSize, body, len);
    return f;
}

Frame BuildPortStatusFrame(const char* di, int di_count, const unsigned short ai[8]) {
    Frame f(kPortStatusFrameSize, 0);
    EncodeHeader({CMD_PORT_STATUS, 0, 28}, f.data());
    // A null list or a negative count gives 0, leaving the DI bytes zero.
    const int n = di ? std::clamp(di_count, 0, 12) : 0;
    if (n > 0) std::memcpy(f.data() + kHeaderSize, di, static_cast<std::size_t>(n));
    for (int i = 0; ai && i < 8; ++i) {
        // AI 0 lands at offsets 24 and 25, AI 7 at 38 and 39; 300 is sent as 0x2C 0x01. A null ai
        // leaves zeros.
        f[kHeaderSize + 12 + 2 * i] = static_cast<unsigned char>(ai[i]);
        f[kHeaderSize + 12 + 2 * i + 1] = static_cast<unsigned char>(ai[i] >> 8);
    }
    return f;
}

}  // namespace trq
