// Modbus-RTU frames for the serial device simulator and the test driver that
// polls it: CRC, read-holding-registers requests and answers. Pure functions
// over byte buffers; nothing here touches a file descriptor or termios.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace trq::sim {

constexpr std::uint8_t kReadHoldingRegisters = 3;
constexpr std::uint8_t kWriteSingleRegister = 6;
constexpr std::uint16_t kMaxReadCount = 125;  // registers in one answer
constexpr std::size_t kReadRequestSize = 8;
// Longest request the parser frames: a write-multiple with 255 data bytes.
constexpr std::size_t kMaxRequestSize = 7 + 255 + 2;

// CRC-16 of Modbus: polynomial 0xA001 (reflected), initial 0xFFFF. On the
// wire the low byte goes first.
std::uint16_t Crc16(const std::uint8_t* data, std::size_t len);
// Whether the last two bytes of frame are the CRC of the bytes before them.
bool CheckCrc(const std::uint8_t* frame, std::size_t len);
// Appends the CRC of frame to it, low byte first.
void AppendCrc(std::vector<std::uint8_t>& frame);

struct Request {
    std::uint8_t address = 0;
    std::uint8_t function = 0;
    std::uint16_t first = 0;  // first register (read functions)
    std::uint16_t count = 0;  // register or coil count (read functions); the value of a single write (6)
};

enum class ParseStatus {
    kNeedMore,  // the bytes so far may start a frame; wait for more
    kFrame,     // a whole frame with a good CRC: used bytes form it
    kSkip,      // no frame starts here: drop used bytes and try again
};

struct ParseResult {
    ParseStatus status = ParseStatus::kNeedMore;
    std::size_t used = 0;
    Request request;
};

// Looks for one request at the start of data. Requests of functions 1 to 6
// are 8 bytes, 15 and 16 carry their data length; other functions cannot be
// framed, so their first byte is skipped, as is a frame with a bad CRC (the
// stream resynchronises one byte at a time).
ParseResult ParseRequest(const std::uint8_t* data, std::size_t len);

std::vector<std::uint8_t> EncodeReadRequest(std::uint8_t address, std::uint16_t first, std::uint16_t count);
std::vector<std::uint8_t> EncodeReadAnswer(std::uint8_t address, const std::vector<std::uint16_t>& values);
std::vector<std::uint8_t> EncodeException(std::uint8_t address, std::uint8_t function, std::uint8_t code);

// A single-register write (function 6); its answer is the same frame, echoed.
std::vector<std::uint8_t> EncodeWriteRequest(std::uint8_t address, std::uint16_t reg, std::uint16_t value);

enum class AnswerStatus {
    kNeedMore,   // a prefix of the expected answer
    kComplete,   // the whole answer, CRC good; values filled
    kException,  // a whole exception answer with a good CRC
    kBad,        // not the expected answer (address, function, length, CRC, extra bytes)
};

// Checks the bytes received so far against the answer to a read of count
// registers from address.
AnswerStatus DecodeReadAnswer(const std::uint8_t* data, std::size_t len, std::uint8_t address,
                              std::uint16_t count, std::vector<std::uint16_t>& values);

// Checks the bytes received so far against the echo of a single-register
// write (or its exception answer).
AnswerStatus DecodeWriteAnswer(const std::uint8_t* data, std::size_t len, std::uint8_t address,
                               std::uint16_t reg, std::uint16_t value);

}  // namespace trq::sim
