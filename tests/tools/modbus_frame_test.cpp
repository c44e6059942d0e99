// The simulator's protocol engine: CRC against published vectors, request
// framing on a byte stream, and the answers the test driver decodes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/serial-sim/ModbusFrame.h"

namespace {

using namespace trq::sim;
using Bytes = std::vector<std::uint8_t>;

// Takes two digits at a time, so "1103" gives 0x11, 0x03. A last odd digit is dropped, and an
// empty string gives no bytes.
Bytes Hex(const std::string& hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// The last byte is the high half of the CRC, so address, function and data stay valid and only the
// check can fail. The frame is a copy, which leaves the caller's intact; it must not be empty.
Bytes FlipCrc(Bytes frame) {
    frame.back() ^= 1;
    return frame;
}

// The frame up to the added byte still has a correct CRC, so only its length can give it away.
Bytes AddByte(Bytes frame) {
    frame.push_back(0);
    return frame;
}

TEST(ModbusCrc, KnownVectors) {
    const std::string check = "123456789";
    EXPECT_EQ(Crc16(reinterpret_cast<const std::uint8_t*>(check.data()), check.size()), 0x4B37);
    // With no bytes the result is the CRC's starting value, and the null pointer must not be read.
    EXPECT_EQ(Crc16(nullptr, 0), 0xFFFF);
    const Bytes frame = Hex("1103006b00037687");  // the classic read of three registers from slave 17
    // The CRC covers the 6 bytes before it. The frame ends in 76 87, low byte first, which makes
    // 0x8776.
    EXPECT_EQ(Crc16(frame.data(), 6), 0x8776);
    EXPECT_TRUE(CheckCrc(frame.data(), frame.size()));
    Bytes flipped = frame;
    flipped[3] ^= 0x01;
    EXPECT_FALSE(CheckCrc(flipped.data(), flipped.size()));
    // One byte is too short to hold a CRC, so it is refused whatever its value.
    EXPECT_FALSE(CheckCrc(frame.data(), 1));
}

TEST(ModbusFrame, EncodesLowCrcByteFirst) {
    EXPECT_EQ(EncodeReadRequest(0x11, 0x006B, 3), Hex("1103006b00037687"));
    EXPECT_EQ(EncodeReadRequest(1, 0, 10), Hex("01030000000ac5cd"));
    // After address and function comes the number of data bytes, 04 for two registers, then each
    // register high byte first; only the CRC goes low byte first.
    EXPECT_EQ(EncodeReadAnswer(1, {0x0000, 0x000A}), Hex("0103040000000a7a34"));
    EXPECT_EQ(EncodeReadAnswer(1, {100}), Hex("0103020064b9af"));
    // An exception answers with the function's top bit set, 0x03 becoming 0x83, followed by the
    // exception code, 02.
    EXPECT_EQ(EncodeException(0x11, 3, 2), Hex("118302c134"));
}

// The field used is how many bytes the caller may drop from the front of its buffer: none while
// more are needed, one to step past a byte that starts no frame, or the whole frame's length.
struct ParseCase {
    const char* name;
    std::string hex;
    ParseStatus status;
    std::size_t used;
};

TEST(ModbusFrame, ParseRequestTable) {
    // A multiple write tells its length only in the seventh byte, the data byte count. Here 7
    // bytes up to and including it, 2 of data and 2 of CRC make 11, while the six-byte case stops
    // before the count has come.
    const ParseCase cases[] = {
        {"empty", "", ParseStatus::kNeedMore, 0},
        {"one byte", "11", ParseStatus::kNeedMore, 0},
        {"prefix of a read", "1103006b0003", ParseStatus::kNeedMore, 0},
        {"read", "1103006b00037687", ParseStatus::kFrame, 8},
        {"read then more", "1103006b0003768701", ParseStatus::kFrame, 8},
        {"bad crc", "1103006b00037688", ParseStatus::kSkip, 1},
        {"unframeable function", "1141000000000000", ParseStatus::kSkip, 1},
        {"write multiple, header only", "011000000001", ParseStatus::kNeedMore, 0},
        {"write multiple, data missing", "01100000000102", ParseStatus::kNeedMore, 0},
        {"write multiple", "011000000001020007" + std::string("e792"), ParseStatus::kFrame, 11},
    };
    for (const auto& c : cases) {
        const Bytes in = Hex(c.hex);
        const ParseResult r = ParseRequest(in.data(), in.size());
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.used, c.used) << c.name;
    }
}

TEST(ModbusFrame, ParsedReadCarriesItsFields) {
    // The two halves of 0x1234 differ, so swapped bytes would show, and 125 is the most registers
    // one read may ask for.
    const Bytes in = EncodeReadRequest(0x2A, 0x1234, 125);
    const ParseResult r = ParseRequest(in.data(), in.size());
    ASSERT_EQ(r.status, ParseStatus::kFrame);
    EXPECT_EQ(r.request.address, 0x2A);
    EXPECT_EQ(r.request.function, 3);
    EXPECT_EQ(r.request.first, 0x1234);
    EXPECT_EQ(r.request.count, 125);
}

// A stream with noise before and between frames gives back both frames.
TEST(ModbusFrame, StreamResynchronisesAfterNoise) {
    Bytes stream = Hex("ff00");
    const Bytes a = EncodeReadRequest(1, 0, 2), b = EncodeReadRequest(2, 5, 1);
    stream.insert(stream.end(), a.begin(), a.end());
    stream.push_back(0x03);
    stream.insert(stream.end(), b.begin(), b.end());
    std::vector<int> addresses;
    std::size_t pos = 0;
    // Skipped bytes and frames both move pos forward, so the loop ends at the latest when nothing
    // is left, which the parser reports as kNeedMore.
    for (;;) {
        const ParseResult r = ParseRequest(stream.data() + pos, stream.size() - pos);
        if (r.status == ParseStatus::kNeedMore) break;
        if (r.status == ParseStatus::kFrame) addresses.push_back(r.request.address);
        pos += r.used;
    }
    EXPECT_EQ(addresses, (std::vector<int>{1, 2}));
    // All 19 bytes are used: 2 of noise, a frame of 8, 1 of noise and another 8. A smaller pos
    // would mean that the parser was still waiting on a false start.
    EXPECT_EQ(pos, stream.size());
}

TEST(ModbusFrame, DecodeReadAnswerTable) {
    // Two registers make a 9-byte answer: 3 of header, 4 of data and 2 of CRC. The table asks for
    // slave 7 and two registers, and expects a mismatch to be kBad as soon as it can be seen: the
    // one-register answer has only 7 bytes, and "0704" only 2, yet neither may be taken for an
    // unfinished answer.
    const Bytes good = EncodeReadAnswer(7, {1, 0xBEEF});
    const Bytes bad_crc = FlipCrc(good), extra = AddByte(good);
    const struct {
        const char* name;
        Bytes in;
        AnswerStatus status;
    } cases[] = {
        {"nothing yet", {}, AnswerStatus::kNeedMore},
        {"address only", {7}, AnswerStatus::kNeedMore},
        {"prefix", Bytes(good.begin(), good.end() - 1), AnswerStatus::kNeedMore},
        {"whole", good, AnswerStatus::kComplete},
        {"other address", EncodeReadAnswer(8, {1, 2}), AnswerStatus::kBad},
        {"wrong count", EncodeReadAnswer(7, {1}), AnswerStatus::kBad},
        {"bad crc", bad_crc, AnswerStatus::kBad},
        {"extra byte", extra, AnswerStatus::kBad},
        {"other function", Hex("0704"), AnswerStatus::kBad},
        {"exception", EncodeException(7, 3, 2), AnswerStatus::kException},
    };
    for (const auto& c : cases) {
        std::vector<std::uint16_t> values;
        EXPECT_EQ(DecodeReadAnswer(c.in.data(), c.in.size(), 7, 2, values), c.status) << c.name;
        if (c.status == AnswerStatus::kComplete) {
            EXPECT_EQ(values, (std::vector<std::uint16_t>{1, 0xBEEF}));
        }
    }
    std::vector<std::uint16_t> values;
    // The frame itself is good; it is the register count asked for, 0 or 126, that lies outside 1
    // to 125 and must be refused.
    EXPECT_EQ(DecodeReadAnswer(good.data(), good.size(), 7, 0, values), AnswerStatus::kBad);
    EXPECT_EQ(DecodeReadAnswer(good.data(), good.size(), 7, 126, values), AnswerStatus::kBad);
}

// A single-register write: the published example frame, framed by the
// request parser, and its echo checked byte by byte.
TEST(ModbusFrame, SingleRegisterWrite) {
    const Bytes request = EncodeWriteRequest(0x11, 0x0001, 0x0003);
    EXPECT_EQ(Bytes(request.begin(), request.end() - 2), Hex("110600010003"));
    EXPECT_TRUE(CheckCrc(request.data(), request.size()));
    const auto parsed = ParseRequest(request.data(), request.size());
    EXPECT_EQ(parsed.status, ParseStatus::kFrame);
    EXPECT_EQ(parsed.used, 8u);
    EXPECT_EQ(parsed.request.function, kWriteSingleRegister);
    EXPECT_EQ(parsed.request.first, 1u);
    // For a single write the count field carries the value to be stored, not a number of
    // registers.
    EXPECT_EQ(parsed.request.count, 3u);

    const Bytes bad_crc = FlipCrc(request), extra = AddByte(request);
    // The decoder is told slave 0x11, register 1 and value 3, and only the same 8 bytes as the
    // request complete the answer. In "11060002" the fourth byte already names register 2, so the
    // result is kBad without waiting for the other four. An exception has just 5 bytes and must be
    // recognised at that length.
    const struct {
        const char* name;
        Bytes in;
        AnswerStatus status;
    } cases[] = {
        {"nothing yet", {}, AnswerStatus::kNeedMore},
        {"prefix", Bytes(request.begin(), request.end() - 1), AnswerStatus::kNeedMore},
        {"echo", request, AnswerStatus::kComplete},
        {"other value", EncodeWriteRequest(0x11, 1, 4), AnswerStatus::kBad},
        {"other register, early", Hex("11060002"), AnswerStatus::kBad},
        {"other address", EncodeWriteRequest(0x12, 1, 3), AnswerStatus::kBad},
        {"bad crc", bad_crc, AnswerStatus::kBad},
        {"extra byte", extra, AnswerStatus::kBad},
        {"a read answer", EncodeReadAnswer(0x11, {3}), AnswerStatus::kBad},
        {"exception", EncodeException(0x11, 6, 2), AnswerStatus::kException},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DecodeWriteAnswer(c.in.data(), c.in.size(), 0x11, 1, 3), c.status) << c.name;
}

}  // namespace
