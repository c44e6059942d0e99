/*
 * Builds Modbus-RTU frames and recognises them in bytes that may arrive in pieces. The encoders
 * lay out address, function and fields and close the frame with AppendCrc. ParseRequest serves the
 * answering side and finds requests at the start of a stream, while the two decoders serve the
 * polling side and compare what has come so far with the one answer expected. Both decoders judge
 * the first two bytes with AnswerHead and the length and CRC with WholeFrame, so a wrong answer
 * fails early and a partial one waits. No state is kept between calls: the caller holds the bytes
 * and passes them again when more arrive.
 */
#include "tools/serial-sim/ModbusFrame.h"

namespace trq::sim {

namespace {

// Set in the function byte of a refusal: function 3 is answered as 0x83.
constexpr std::uint8_t kExceptionBit = 0x80;
constexpr std::size_t kCrcSize = 2;

// High byte first, the reverse of the CRC's order: 300 goes out as 01 2C.
void PutU16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

std::uint16_t GetU16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

// Whole length of the request whose header is at data, 0 when the function
// cannot be framed, or kMaxRequestSize + 1 while the length is not yet known.
std::size_t RequestLength(const std::uint8_t* data, std::size_t len) {
    // Reads the second byte without a check, so the caller must have at least two.
    const std::uint8_t function = data[1];
    if (function >= 1 && function <= 6) return kReadRequestSize;
    if (function != 15 && function != 16) return 0;
    // The data length is the seventh byte. The value returned is larger than any length below
    // seven, so ParseRequest waits for more.
    if (len < 7) return kMaxRequestSize + 1;
    // Header, data and CRC: two registers carry four data bytes, so 7 + 4 + 2 = 13.
    return 7 + std::size_t{data[6]} + kCrcSize;
}

}  // namespace

std::uint16_t Crc16(const std::uint8_t* data, std::size_t len) {
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < len; ++i) {
        crc ^= data[i];
        // Works from the low bit up: the bit shifted out decides whether the polynomial is mixed
        // in. The shift binds tighter than the XOR, so it comes first.
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<std::uint16_t>(crc >> 1 ^ 0xA001) : crc >> 1;
    }
    return crc;
}

bool CheckCrc(const std::uint8_t* frame, std::size_t len) {
    // Keeps len - kCrcSize from wrapping round to a huge length.
    if (len < kCrcSize) return false;
    const std::uint16_t crc = Crc16(frame, len - kCrcSize);
    return frame[len - 2] == (crc & 0xFF) && frame[len - 1] == (crc >> 8);
}

void AppendCrc(std::vector<std::uint8_t>& frame) {
    // Taken before the first push, as the CRC must not cover its own bytes.
    const std::uint16_t crc = Crc16(frame.data(), frame.size());
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
}

ParseResult ParseRequest(const std::uint8_t* data, std::size_t len) {
    ParseResult r;
    if (len < 2) return r;
    const std::size_t need = RequestLength(data, len);
    if (need == 0) return {ParseStatus::kSkip, 1, {}};
    // Returns the default result: need more, nothing used.
    if (need > len) return r;
    // Drops one byte and not the whole length, because a real request may begin inside the bytes
    // that failed.
    if (!CheckCrc(data, need)) return {ParseStatus::kSkip, 1, {}};
    r.status = ParseStatus::kFrame;
    r.used = need;
    r.request.address = data[0];
    r.request.function = data[1];
    r.request.first = GetU16(data + 2);
    // For function 6 this field is the value to write. For 15 and 16 the data bytes are covered by
    // the CRC but not handed on.
    r.request.count = GetU16(data + 4);
    return r;
}

namespace {

// The 8-byte request form of functions 1 to 6: two 16-bit fields.
std::vector<std::uint8_t> ShortRequest(std::uint8_t address, std::uint8_t function, std::uint16_t a,
                                       std::uint16_t b) {
    std::vector<std::uint8_t> f{address, function};
    PutU16(f, a);
    PutU16(f, b);
    AppendCrc(f);
    return f;
}

}  // namespace

std::vector<std::uint8_t> EncodeReadRequest(std::uint8_t address, std::uint16_t first, std::uint16_t count) {
    return ShortRequest(address, kReadHoldingRegisters, first, count);
}

std::vector<std::uint8_t> EncodeWriteRequest(std::uint8_t address, std::uint16_t reg, std::uint16_t value) {
    return ShortRequest(address, kWriteSingleRegister, reg, value);
}

std::vector<std::uint8_t> EncodeReadAnswer(std::uint8_t address, const std::vector<std::uint16_t>& values) {
    // The byte count has to fit in one byte; 125 registers give 250.
    std::vector<std::uint8_t> f{address, kReadHoldingRegisters, static_cast<std::uint8_t>(values.size() * 2)};
    for (std::uint16_t v : values) PutU16(f, v);
    AppendCrc(f);
    return f;
}

std::vector<std::uint8_t> EncodeException(std::uint8_t address, std::uint8_t function, std::uint8_t code) {
    std::vector<std::uint8_t> f{address, static_cast<std::uint8_t>(function | kExceptionBit), code};
    AppendCrc(f);
    return f;
}

namespace {

// The answer's address and function so far: kComplete when they are those
// expected, kException for the function's exception answer.
AnswerStatus AnswerHead(const std::uint8_t* data, std::size_t len, std::uint8_t address,
                        std::uint8_t function) {
    // A wrong address is refused on the first byte, without waiting for the second.
    if (len >= 1 && data[0] != address) return AnswerStatus::kBad;
    if (len < 2) return AnswerStatus::kNeedMore;
    if (data[1] == (function | kExceptionBit)) return AnswerStatus::kException;
    return data[1] == function ? AnswerStatus::kComplete : AnswerStatus::kBad;
}

// A whole frame of need bytes with a good CRC, and nothing after it.
AnswerStatus WholeFrame(const std::uint8_t* data, std::size_t len, std::size_t need, AnswerStatus done) {
    if (len < need) return AnswerStatus::kNeedMore;
    // Extra bytes spoil the answer even when the frame before them is good.
    return len > need || !CheckCrc(data, need) ? AnswerStatus::kBad : done;
}

}  // namespace

AnswerStatus DecodeWriteAnswer(const std::uint8_t* data, std::size_t len, std::uint8_t address,
                               std::uint16_t reg, std::uint16_t value) {
    const AnswerStatus head = AnswerHead(data, len, address, kWriteSingleRegister);
    if (head == AnswerStatus::kBad || head == AnswerStatus::kNeedMore) return head;
    if (head == AnswerStatus::kException) return WholeFrame(data, len, 3 + kCrcSize, head);
    const std::vector<std::uint8_t> echo = EncodeWriteRequest(address, reg, value);
    // Compares whatever has arrived, so a wrong register or value is refused at its first
    // differing byte and not after all eight.
    for (std::size_t i = 2; i < len && i < echo.size(); ++i)
        if (data[i] != echo[i]) return AnswerStatus::kBad;
    return WholeFrame(data, len, echo.size(), AnswerStatus::kComplete);
}

AnswerStatus DecodeReadAnswer(const std::uint8_t* data, std::size_t len, std::uint8_t address,
                              std::uint16_t count, std::vector<std::uint16_t>& values) {
    // No valid answer exists for such a count, so there is nothing to wait for.
    if (count == 0 || count > kMaxReadCount) return AnswerStatus::kBad;
    const AnswerStatus head = AnswerHead(data, len, address, kReadHoldingRegisters);
    if (head == AnswerStatus::kBad || head == AnswerStatus::kNeedMore) return head;
    const bool exception = head == AnswerStatus::kException;
    // In an exception answer the third byte is the code, not a length, so it is left out of this
    // check.
    if (!exception && len >= 3 && data[2] != count * 2) return AnswerStatus::kBad;
    // An exception takes 5 bytes; a read of three registers takes 3 + 6 + 2 = 11.
    const std::size_t need = exception ? 3 + kCrcSize : 3 + std::size_t{count} * 2 + kCrcSize;
    const AnswerStatus whole = WholeFrame(data, len, need, head);
    if (whole != AnswerStatus::kComplete) return whole;
    // The caller's values change only from here on; a partial, bad or exception answer leaves them
    // as they were.
    values.clear();
    for (std::size_t i = 0; i < count; ++i) values.push_back(GetU16(data + 3 + 2 * i));
    return AnswerStatus::kComplete;
}

}  // namespace trq::sim
