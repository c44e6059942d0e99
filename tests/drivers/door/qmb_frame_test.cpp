// The QMB frame bytes, checked against the controller's documented examples.
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "drivers/door/QmbFrame.h"

namespace {

using boost::posix_time::time_from_string;

// Takes strings as well as the builders' results. The loop variable is an unsigned char so that a
// byte such as 0x9B in a string of signed chars prints as 9B and not sign-extended; %02X keeps the
// leading zero of small bytes.
template <class C>
std::string Hex(const C& bytes) {
    std::string s;
    char buf[4];
    for (unsigned char b : bytes) {
        std::snprintf(buf, sizeof buf, "%02X", b);
        s += buf;
    }
    return s;
}

// Each header is 09, a byte that differs per command, six ASCII letters, 00 and a check byte. The
// check byte is the XOR of what lies between it and the 09: for kGetInf the letters GETINF XOR to
// 17, and A7 ^ 17 = B0.
TEST(QmbFrame, HeadersOfEveryCommand) {
    EXPECT_EQ(Hex(qmb::BuildHeader(qmb::Command::kGetInf)), "09A7474554494E4600B0");
    EXPECT_EQ(Hex(qmb::BuildHeader(qmb::Command::kDelLst)), "09A944454C4C535400AF");
    EXPECT_EQ(Hex(qmb::BuildHeader(qmb::Command::kOpDoor)), "09B14F50444F4F5200B8");
    EXPECT_EQ(Hex(qmb::BuildHeader(qmb::Command::kAddLst)), "09A84144444C535400A2");
    EXPECT_EQ(Hex(qmb::BuildHeader(qmb::Command::kSTimer)), "09A35354494D455200B7");
}

// Fields are plain binary, not BCD: 1A is 26 for the year 2026. The weekday sits at index 3,
// between day and hour, and the eighth byte is the XOR of the seven before it, here 1B.
TEST(QmbFrame, ClockData) {
    // 1 June 2026 is a Monday.
    EXPECT_EQ(Hex(qmb::BuildClockData(time_from_string("2026-06-01 08:05:09"))),
              "1A060102080509"
              "1B");
    // Sunday counts 1, Saturday 7.
    EXPECT_EQ(qmb::BuildClockData(time_from_string("2026-05-31 00:00:00"))[3], 1);
    EXPECT_EQ(qmb::BuildClockData(time_from_string("2026-06-06 23:59:59"))[3], 7);
}

// The card 12345 is 00003039, high byte first, after the 55. The user id starts at byte 10 as
// text, "42" being 3432, and zeros fill the rest up to the expiry at byte 29. Day 20 is split: its
// 16 sets bit 7 of the year (1B becomes 9B) and its remaining 4 goes above month 3, giving 43.
// Byte 31, 82, is the XOR of all bytes before it.
TEST(QmbFrame, UserRecordOfTheDocumentedUser) {
    const auto r = qmb::BuildUserRecord(12345, 42, time_from_string("2027-03-20 00:00:00"));
    EXPECT_EQ(Hex(r), "5500003039" + std::string(10, '0') + "3432" + std::string(18 + 16, '0') + "9B438200");
}

TEST(QmbFrame, UserIdField) {
    const auto expire = time_from_string("2027-03-05 00:00:00");
    // Eleven characters fill the field with no terminator.
    auto r = qmb::BuildUserRecord(1, -2147483647 - 1, expire);
    EXPECT_EQ(std::string(r.begin() + 10, r.begin() + 21), "-2147483648");
    EXPECT_EQ(r[21], 0);
    // A shorter id is followed by zeros, so nothing of a longer one may show behind it.
    r = qmb::BuildUserRecord(1, -7, expire);
    EXPECT_EQ(Hex(std::string(r.begin() + 10, r.begin() + 13)), "2D3700");
    // Day below 16: bit 7 clear; low four bits of the day over the month.
    EXPECT_EQ(r[29], 27);
    EXPECT_EQ(r[30], 0x53);
    EXPECT_EQ(r[32], 0);
}

// The card goes high byte first, then the XOR of its four bytes. The second card tells XOR from a
// sum: 01 ^ 02 ^ 03 ^ 04 is 04, while adding would give 0A.
TEST(QmbFrame, DeleteData) {
    EXPECT_EQ(Hex(qmb::BuildDeleteData(99)), "0000006363");
    EXPECT_EQ(Hex(qmb::BuildDeleteData(0x01020304)), "0102030404");
}

// One leading plus is accepted, but at least one digit must follow. 4294967296 must be refused
// rather than wrap to card 0. CardText pads to ten digits, the width of the largest 32-bit number.
TEST(QmbFrame, CardNumbers) {
    struct Case {
        const char* text;
        std::optional<std::uint32_t> card;
    } cases[] = {
        {"0000012345", 12345u},
        {"12345", 12345u},
        {"+7", 7u},
        {"4294967295", 4294967295u},
        {"4294967296", {}},
        {"-1", {}},
        {"", {}},
        {"+", {}},
        {"12a", {}},
        {" 12", {}},
        {"99999999999", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(qmb::ParseCard(c.text), c.card) << c.text;
    EXPECT_EQ(qmb::CardText(12345), "0000012345");
    EXPECT_EQ(qmb::CardText(4294967295u), "4294967295");
}

// A code without a name of its own is still stored, with its number in the action text and no
// card. The codes from 144 on are given with a sub code, and 145 with sub 7 is the one case here
// that is not stored.
TEST(QmbFrame, EventCodes) {
    struct Case {
        unsigned char code, sub;
        bool stored, with_card;
        const char* action;
        const char* desc;
    } cases[] = {
        {0, 0, true, true, "正常打卡", ""},
        {3, 0, true, true, "正常打卡", ""},
        {4, 0, true, false, "未知情况4", ""},
        {19, 0, true, true, "首卡常开", ""},
        {35, 0, true, true, "潜回禁止", ""},
        {48, 0, true, true, "非注册卡打卡", ""},
        {67, 0, true, true, "有效期过打卡", ""},
        {80, 0, true, true, "不在授权时区打卡", ""},
        {99, 0, true, true, "打卡+密码开门", ""},
        {112, 0, true, true, "黑卡打卡", ""},
        {116, 0, true, false, "未知情况116", ""},
        {144, 240, true, false, "密码开门", ""},
        {148, 242, true, false, "远程开门", "门禁控制器事件"},
        {145, 7, false, false, "其他情况", ""},
        {149, 240, true, false, "未知情况149", ""},
        {200, 0, true, false, "未知情况200", ""},
    };
    for (const auto& c : cases) {
        const auto m = qmb::DescribeEvent(c.code, c.sub);
        // The cast makes a failure print the code as a number; an unsigned char would be streamed
        // as a character.
        EXPECT_EQ(m.stored, c.stored) << int(c.code);
        EXPECT_EQ(m.with_card, c.with_card) << int(c.code);
        EXPECT_EQ(m.action, c.action) << int(c.code);
        EXPECT_EQ(m.desc, c.desc) << int(c.code);
    }
}

}  // namespace
