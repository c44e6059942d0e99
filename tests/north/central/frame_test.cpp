// Frames of the central-server link, byte for byte.
#include <gtest/gtest.h>

#include "north/TRQSessionFrame.h"

namespace trq {
namespace {

// These tests pin the wire format: a 12-byte header of command, param and length as little-endian
// words, followed by the body. They cover encoding and decoding, the verdict on a received header,
// and the two frame builders, each against bytes written out by hand.
TEST(CentralFrame, HeaderIsThreeLittleEndianWords) {
    unsigned char b[kHeaderSize];
    EncodeHeader({30, 0x01020304, 0xA0B0C0D0}, b);
    const unsigned char want[] = {30, 0, 0, 0, 4, 3, 2, 1, 0xD0, 0xC0, 0xB0, 0xA0};
    EXPECT_EQ(Frame(b, b + kHeaderSize), Frame(want, want + kHeaderSize));
    const SessionHeader h = DecodeHeader(b);
    EXPECT_EQ(h.command, 30u);
    EXPECT_EQ(h.param, 0x01020304u);
    EXPECT_EQ(h.length, 0xA0B0C0D0u);
}

TEST(CentralFrame, ReceiveLimits) {
    struct Case {
        std::uint32_t command, length;
        HeaderVerdict want;
    };
    // The highest command let through is 50 and the longest body 4000. Command 51 stops even with
    // length 0, so the command limit also holds for empty bodies. The param is 7 throughout and
    // has no say.
    const Case cases[] = {
        {0, 0, HeaderVerdict::kEmptyBody},     {50, 4000, HeaderVerdict::kReadBody},
        {2, 1, HeaderVerdict::kReadBody},      {51, 0, HeaderVerdict::kStop},
        {2, 4001, HeaderVerdict::kStop},       {0xFFFFFFFF, 1, HeaderVerdict::kStop},
        {2, 0xFFFFFFFF, HeaderVerdict::kStop},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CheckHeader({c.command, 7, c.length}), c.want) << c.command << "/" << c.length;
    }
}

TEST(CentralFrame, DeviceReportFrameCarriesTheBytesUnchanged) {
    // The 0x00 at the front and the 0xFF would show a builder that treats the body as text.
    const unsigned char report[] = {0x00, 0xFF, 0x10, 0x20};
    const Frame f = BuildFrame(CMD_DEVICE_DATA, 0, report, sizeof report);
    const unsigned char want[] = {30, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0x00, 0xFF, 0x10, 0x20};
    EXPECT_EQ(f, Frame(want, want + sizeof want));
}

TEST(CentralFrame, PortStatusFrameIsFortyBytes) {
    char di[12] = {1};
    const unsigned short ai[8] = {10000, 0, 0, 0, 0, 0, 0, 0x0102};
    const Frame f = BuildPortStatusFrame(di, 12, ai);
    // Length 0x1C = 28 is 12 DI bytes plus eight 16-bit AI values; with the header that makes 40.
    // AI 0 = 10000 = 0x2710 sits at offset 24 as 10 27, and AI 7 at offset 38 as 02 01.
    Frame want = {4, 0, 0, 0, 0, 0, 0, 0, 0x1C, 0, 0, 0, 1};
    want.resize(24, 0);
    want.push_back(0x10);
    want.push_back(0x27);
    want.resize(38, 0);
    want.push_back(0x02);
    want.push_back(0x01);
    EXPECT_EQ(f, want);
}

TEST(CentralFrame, PortStatusTakesAtMostTwelveDiBytes) {
    char di[20];
    for (int i = 0; i < 20; ++i) di[i] = static_cast<char>('a' + i);
    const unsigned short ai[8] = {};
    const Frame longer = BuildPortStatusFrame(di, 20, ai);
    ASSERT_EQ(longer.size(), kPortStatusFrameSize);
    // 'a' + 11 is 'l', the last DI byte taken. A thirteenth, 'm', would land at offset 24, where
    // AI 0 starts.
    EXPECT_EQ(longer[12 + 11], 'l');
    EXPECT_EQ(longer[12 + 12], 0);  // AI 0 untouched
    const Frame shorter = BuildPortStatusFrame(di, 3, ai);
    EXPECT_EQ(shorter[12 + 2], 'c');
    EXPECT_EQ(shorter[12 + 3], 0);
}

}  // namespace
}  // namespace trq
