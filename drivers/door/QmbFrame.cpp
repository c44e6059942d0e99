/*
 * Builds and reads the byte layouts exchanged with the controller, without any state or input and
 * output of its own. Outgoing parts are filled field by field and closed with XOR check bytes, so
 * the check must be computed last. Incoming records are read through GetBe, IsDateRecord and
 * DescribeEvent, which rely on the caller for the record length. Card numbers cross between text
 * and 32-bit values in ParseCard and CardText.
 */
#include "drivers/door/QmbFrame.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdio>

namespace qmb {

namespace {

// Code, six letters and 0x00 of each command, in the controller's table order.
constexpr unsigned char kCommands[5][8] = {
    {0xA7, 'G', 'E', 'T', 'I', 'N', 'F', 0x00}, {0xA9, 'D', 'E', 'L', 'L', 'S', 'T', 0x00},
    {0xB1, 'O', 'P', 'D', 'O', 'O', 'R', 0x00}, {0xA8, 'A', 'D', 'D', 'L', 'S', 'T', 0x00},
    {0xA3, 'S', 'T', 'I', 'M', 'E', 'R', 0x00},
};

void PutBe32(unsigned char* out, std::uint32_t v) {
    out[0] = static_cast<unsigned char>(v >> 24);
    out[1] = static_cast<unsigned char>(v >> 16);
    out[2] = static_cast<unsigned char>(v >> 8);
    out[3] = static_cast<unsigned char>(v);
}

struct CardRange {
    unsigned first;
    const char* action;
};

// Codes first..first+3 are card events.
constexpr CardRange kCardEvents[] = {
    {0, "正常打卡"},      {16, "首卡常开"},         {32, "潜回禁止"},      {48, "非注册卡打卡"},
    {64, "有效期过打卡"}, {80, "不在授权时区打卡"}, {96, "打卡+密码开门"}, {112, "黑卡打卡"},
};

}  // namespace

unsigned char Xor(const unsigned char* data, std::size_t len) {
    unsigned char x = 0;
    for (std::size_t i = 0; i < len; ++i) x ^= data[i];
    return x;
}

// The command's value is the row index, so the enum and kCommands must keep the same order. The
// check covers the eight row bytes but not the leading 0x09; for the GETINF row it is 0xB0.
Header BuildHeader(Command c) {
    const unsigned char* row = kCommands[static_cast<int>(c)];
    Header h{};
    h[0] = 0x09;
    for (int i = 0; i < 8; ++i) h[1 + i] = row[i];
    h[9] = Xor(row, 8);
    return h;
}

ClockData BuildClockData(const boost::posix_time::ptime& local) {
    const auto d = local.date();
    const auto t = local.time_of_day();
    ClockData c{};
    // As 2000 + 48 is a multiple of 256, this yields the years since 2000: 2024 gives 24.
    c[0] = static_cast<unsigned char>((d.year() + 48) % 256);
    c[1] = static_cast<unsigned char>(d.month().as_number());
    c[2] = static_cast<unsigned char>(d.day().as_number());
    c[3] = static_cast<unsigned char>(d.day_of_week().as_number() + 1);  // Sunday is 0 in the library
    c[4] = static_cast<unsigned char>(t.hours());
    c[5] = static_cast<unsigned char>(t.minutes());
    c[6] = static_cast<unsigned char>(t.seconds());
    c[7] = Xor(c.data(), 7);
    return c;
}

std::optional<std::uint32_t> ParseCard(const std::string& text) {
    std::size_t i = (!text.empty() && text[0] == '+') ? 1 : 0;
    if (i == text.size()) return std::nullopt;
    std::uint64_t v = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(text[i] - '0');
        // Checked after each digit, so v cannot overflow its 64 bits however long the text is.
        // 4294967295 passes and 4294967296 does not.
        if (v > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

std::string CardText(std::uint32_t card) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%010u", card);
    return buf;
}

// The expiry must be a real date; SendCurrentUser skips users with a special value before calling
// this.
UserRecord BuildUserRecord(std::uint32_t card, std::int32_t user_id, const boost::posix_time::ptime& expire) {
    UserRecord r{};
    r[0] = 0x55;
    PutBe32(&r[1], card);
    const std::string id = std::to_string(user_id);  // at most 11 characters: no terminator then
    for (std::size_t i = 0; i < id.size() && i < 11; ++i) r[10 + i] = static_cast<unsigned char>(id[i]);
    const auto d = expire.date();
    const unsigned day = d.day().as_number();
    // The day's fifth bit does not fit beside the month, so it goes into the top bit of the year
    // byte. For 25 December 2024 the year byte is 24 + 0x80 = 0x98, and the next is (12 + 400) %
    // 256 = 0x9C: 9 for the rest of the day, 12 for the month.
    r[29] = static_cast<unsigned char>(((d.year() + 48) % 128) | (day >= 16 ? 0x80 : 0));
    r[30] = static_cast<unsigned char>((d.month().as_number() + 16 * day) % 256);
    r[31] = Xor(r.data(), 31);
    r[32] = Xor(r.data(), 32);
    return r;
}

DeleteData BuildDeleteData(std::uint32_t card) {
    DeleteData d{};
    PutBe32(d.data(), card);
    // Card 12345 gives 00 00 30 39 and the check byte 09.
    d[4] = Xor(d.data(), 4);
    return d;
}

// At most 4 bytes fit; with more, the leading ones would be shifted out.
std::uint32_t GetBe(const unsigned char* in, int bytes) {
    std::uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | in[i];
    return v;
}

EventMeaning DescribeEvent(unsigned char code, unsigned char card_high) {
    for (const auto& r : kCardEvents) {
        if (code >= r.first && code <= r.first + 3) return {true, true, r.action, ""};
    }
    if (code >= 144 && code <= 148) {
        // For these codes the first card byte is a sub-code that tells a password opening from a
        // remote one; other values are not stored.
        if (card_high == 240) return {true, false, "密码开门", ""};
        if (card_high == 242) return {true, false, "远程开门", "门禁控制器事件"};
        return {false, false, "其他情况", ""};
    }
    // The code as readable digits: a raw byte could be invalid UTF-8 in the record.
    return {true, false, "未知情况" + std::to_string(code), ""};
}

// Must be tested before DescribeEvent, which would take 0xFA for an unknown event.
bool IsDateRecord(const unsigned char* rec) {
    return rec[0] == 0xFA && rec[1] == 0xFA && rec[2] == 0xFA;
}

}  // namespace qmb
