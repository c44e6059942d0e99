// The simulated devices: script lines, each answering behaviour and each
// register script, with time given as an input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/serial-sim/SimDevice.h"

namespace {

using namespace trq::sim;

Request Read(std::uint8_t address, std::uint16_t first, std::uint16_t count) {
    return {address, kReadHoldingRegisters, first, count};
}

// Feeds the lines in order to one fresh device. EXPECT rather than ASSERT, as a function that
// returns a value cannot use ASSERT; a refused line is reported with its text and the rest still
// run.
SimDevice Scripted(const std::vector<std::string>& lines) {
    SimDevice d;
    std::string error;
    for (const auto& line : lines) EXPECT_TRUE(d.Apply(line, error)) << line << ": " << error;
    return d;
}

TEST(SimDevice, ScriptLinesAcceptedAndRefused) {
    const char* good[] = {"slave 1 answer",
                          "slave 247 silent",
                          "slave 3 late 250",
                          "slave 4 garbage-crc",
                          "slave 5 garbage-random",
                          "reg 6 0 const 65535",
                          "reg 6 65535 ramp 10 0 1000",
                          "",
                          "   ",
                          "# a comment"};
    // The edges lie just past the accepted ranges: addresses 0 and 248 around 1 to 247, and 65536
    // above a 16-bit register. A ramp period of 0 must be refused because ValueAt divides by the
    // period.
    const char* bad[] = {"slave 0 answer",      "slave 248 answer",  "slave 1 loud",
                         "slave 1 late",        "slave 1 late -5",   "slave 1 answer now",
                         "reg 1 0 const 65536", "reg 1 0 const 1.5", "reg 1 0 ramp 0 10 0",
                         "reg 1 0 ramp 0 10",   "reg 1 0 wave 1",    "reg 1 x const 1",
                         "bogus 1 answer"};
    SimDevice d;
    std::string error;
    for (const char* line : good) EXPECT_TRUE(d.Apply(line, error)) << line;
    // The good lines name slaves 1, 3, 4, 5, 6 and 247, so the count is taken after them. A
    // refused "slave 0" or "slave 248" that still made an entry would raise it.
    const std::size_t slaves = d.slaves().size();
    for (const char* line : bad) {
        // Without the clear, a line refused with no message of its own would be judged by the text
        // left from the line before.
        error.clear();
        EXPECT_FALSE(d.Apply(line, error)) << line;
        EXPECT_NE(error.find(line), std::string::npos) << line;
    }
    // A refused line changes nothing, not even the list of slaves.
    EXPECT_EQ(d.slaves().size(), slaves);
    EXPECT_EQ(d.slaves().at(3).delay_ms, 250u);
}

TEST(SimDevice, AnswersConfiguredRegistersAndZeroElsewhere) {
    // Only reg lines name slave 2, so this also pins down that a slave made that way answers, and
    // without delay. The read covers registers 9 to 12, of which 9 and 11 have no script and read
    // as 0.
    SimDevice d = Scripted({"reg 2 10 const 1234", "reg 2 12 const 7"});
    const auto reply = d.Answer(Read(2, 9, 4), 0);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->bytes, EncodeReadAnswer(2, {0, 1234, 0, 7}));
    EXPECT_EQ(reply->delay_ms, 0u);
}

TEST(SimDevice, UnknownAndSilentSlavesSayNothing) {
    SimDevice d = Scripted({"slave 1 silent"});
    EXPECT_FALSE(d.Answer(Read(1, 0, 1), 0));
    EXPECT_FALSE(d.Answer(Read(2, 0, 1), 0));
}

TEST(SimDevice, LateSlaveAnswersWithItsDelay) {
    // The register comes before the slave line on purpose: changing the behaviour must keep the
    // registers already set.
    SimDevice d = Scripted({"reg 4 0 const 9", "slave 4 late 750"});
    const auto reply = d.Answer(Read(4, 0, 1), 0);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->bytes, EncodeReadAnswer(4, {9}));
    EXPECT_EQ(reply->delay_ms, 750u);
}

TEST(SimDevice, GarbageCrcSpoilsOnlyTheCrc) {
    SimDevice d = Scripted({"reg 5 0 const 300", "slave 5 garbage-crc"});
    const auto reply = d.Answer(Read(5, 0, 1), 0);
    ASSERT_TRUE(reply);
    const auto good = EncodeReadAnswer(5, {300});
    ASSERT_EQ(reply->bytes.size(), good.size());
    // The frame is 05 03 02 01 2C and two CRC bytes, 300 being 0x012C. The first five bytes must
    // match the good answer, and the CRC check below must fail.
    EXPECT_TRUE(std::equal(good.begin(), good.end() - 2, reply->bytes.begin()));
    EXPECT_FALSE(CheckCrc(reply->bytes.data(), reply->bytes.size()));
}

TEST(SimDevice, GarbageRandomIsSeededNoise) {
    const std::vector<std::string> script = {"reg 6 0 const 1", "slave 6 garbage-random"};
    // Two devices with the same script, as a second answer from one device would already come from
    // further along its noise.
    SimDevice a = Scripted(script), b = Scripted(script);
    const auto first = a.Answer(Read(6, 0, 3), 0), again = b.Answer(Read(6, 0, 3), 0);
    ASSERT_TRUE(first && again);
    EXPECT_EQ(first->bytes, again->bytes);  // one seed, one noise: tests can repeat it
    // Noise keeps the length of the regular answer: three bytes of header, six of data and two of
    // CRC make 11.
    EXPECT_EQ(first->bytes.size(), EncodeReadAnswer(6, {1, 0, 0}).size());
    EXPECT_FALSE(CheckCrc(first->bytes.data(), first->bytes.size()));
    // The generator moves on with each answer, so the same request gets other bytes the second
    // time.
    EXPECT_NE(a.Answer(Read(6, 0, 3), 0)->bytes, first->bytes);
}

TEST(SimDevice, RampFollowsItsPeriod) {
    const struct {
        const char* line;
        std::uint64_t at_ms;
        std::uint16_t value;
    } cases[] = {
        {"reg 1 0 ramp 100 200 1000", 0, 100},    {"reg 1 0 ramp 100 200 1000", 500, 150},
        {"reg 1 0 ramp 100 200 1000", 999, 199},  {"reg 1 0 ramp 100 200 1000", 1000, 100},
        {"reg 1 0 ramp 100 200 1000", 2250, 125}, {"reg 1 0 ramp 200 100 1000", 250, 175},
        {"reg 1 0 ramp 0 65535 2", 1, 32767},     {"reg 1 0 const 42", 123456, 42},
    };
    // The phase is the time modulo the period: at 2250 ms with period 1000 it is 250, giving 100 +
    // 100 * 250 / 1000 = 125. A falling ramp has a negative span: 200 - 100 * 250 / 1000 = 175.
    // Division drops the fraction, so 65535 * 1 / 2 gives 32767, and at 999 ms the value is 199,
    // one short of the end.
    for (const auto& c : cases) {
        SimDevice d = Scripted({c.line});
        const auto reply = d.Answer(Read(1, 0, 1), c.at_ms);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->bytes, EncodeReadAnswer(1, {c.value})) << c.line << " at " << c.at_ms;
    }
}

// A later line changes a running device: how the control file and standard
// input steer it.
TEST(SimDevice, LaterLinesReplaceEarlierOnes) {
    SimDevice d = Scripted({"reg 3 0 const 1", "slave 3 silent"});
    EXPECT_FALSE(d.Answer(Read(3, 0, 1), 0));
    std::string error;
    ASSERT_TRUE(d.Apply("slave 3 answer", error));
    ASSERT_TRUE(d.Apply("reg 3 0 const 2", error));
    EXPECT_EQ(d.Answer(Read(3, 0, 1), 0)->bytes, EncodeReadAnswer(3, {2}));
}

TEST(SimDevice, RefusedRequestsGetExceptions) {
    SimDevice d = Scripted({"slave 9 answer"});
    // Function 4 is refused with code 1. Counts 0 and 126 lie on either side of the accepted 1 to
    // 125 and give code 3.
    EXPECT_EQ(d.Answer({9, 4, 0, 1}, 0)->bytes, EncodeException(9, 4, 1));
    EXPECT_EQ(d.Answer(Read(9, 0, 0), 0)->bytes, EncodeException(9, 3, 3));
    EXPECT_EQ(d.Answer(Read(9, 0, 126), 0)->bytes, EncodeException(9, 3, 3));
}

// A write is echoed and the register keeps the value, also over a ramp; a
// silent slave neither answers nor takes it; a late one echoes late.
TEST(SimDevice, SingleRegisterWritesAreKeptAndEchoed) {
    SimDevice d = Scripted({"reg 2 10 ramp 0 100 1000", "slave 3 silent", "slave 4 late 40"});
    // In a single write the count field carries the value, here 555. The ramp would give 50 at 500
    // ms and 90 at 900 ms, so reading 555 later shows that the write replaced it.
    const Request write{2, kWriteSingleRegister, 10, 555};
    const auto echo = d.Answer(write, 500);
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->bytes, EncodeWriteRequest(2, 10, 555));
    EXPECT_EQ(d.Answer(Read(2, 10, 1), 900)->bytes, EncodeReadAnswer(2, {555}));
    EXPECT_FALSE(d.Answer({3, kWriteSingleRegister, 1, 9}, 0));
    EXPECT_EQ(d.Answer(Read(3, 1, 1), 0), std::nullopt);
    // Looks into the slave's own map, since a silent slave cannot be asked what it holds.
    EXPECT_EQ(d.slaves().at(3).registers.count(1), 0u);
    const auto late = d.Answer({4, kWriteSingleRegister, 0, 1}, 0);
    ASSERT_TRUE(late);
    EXPECT_EQ(late->delay_ms, 40u);
}

}  // namespace
