// The two board variants: HUXRX4400 over its fixed data files, Pavro over
// the I2C controller double.
#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>

#include "base/LogTopics.h"
#include "hal/HUXRX4400HAL.h"
#include "hal/I2cBus.h"
#include "hal/PavroHAL.h"
#include "tests/hal/FakeBoard.h"
#include "tests/hal/HalEnv.h"
#include "tests/support/SimClock.h"

namespace trq::test {
namespace {

// ---- HUXRX4400HAL

class HuxTest : public ::testing::Test {
  protected:
    // Loads a board file with DI 0 to 7 at /sys/hux/di0 to di7, one DO and one AI. It creates none
    // of those files, so an input stays unreadable until a test writes it through Di().
    void SetUp() override {
        std::string json = "{\"DI\":[";
        for (int i = 0; i < 8; ++i) {
            // std::string() makes the + join text; two plain literals cannot be added. The comma
            // comes before each entry but the first, which keeps the array valid JSON.
            json += (i ? "," : "") + std::string("{\"index\":") + std::to_string(i) +
                    ",\"dev\":\"/sys/hux/di" + std::to_string(i) + "\"}";
        }
        json +=
            "],\"DO\":[{\"index\":0,\"dev\":\"/sys/class/gpio/gpio60/value\"}],"
            "\"AI\":[{\"index\":0,\"dev\":\"/sys/hux/ai0\"}]}";
        CoutCapture cap;
        ASSERT_EQ(hal_.LoadConfig(ParseJson(json)), 0);
    }
    void Di(int i, const std::string& v) { tree_.Write("/sys/hux/di" + std::to_string(i), v); }
    void Converter(const std::string& text) { tree_.Write(HUXRX4400HAL::kConverterFile, text); }
    void Sensor(const std::string& text) { tree_.Write(HUXRX4400HAL::kSensorFile, text); }

    // tree_ must stay declared before hal_: members are built in this order, and hal_ takes its
    // root and GPIO writer from the tree.
    FakeBoardTree tree_;
    HUXRX4400HAL hal_{TestHalEnv(tree_)};
};

TEST_F(HuxTest, Name) {
    EXPECT_EQ(hal_.board_name, "hux_rx4400");
}

// A file that cannot be read parses as "-1": on on the threshold inputs,
// off on the inverted ones.
TEST_F(HuxTest, DiThresholdAndInvertedInputs) {
    struct Case {
        int index;
        const char* content;  // nullptr: no file
        int8_t want;
    };
    // Inputs 3 and 4 show the threshold rule: 15000 is still on, 15001 is off, and a missing
    // file's -1 lies below the limit, so on. Inputs 0, 1, 6 and 7 show the inverted rule: 0 is on,
    // while 1, 3 and a missing file's -1 are off.
    const Case cases[] = {
        {3, "15000", '1'}, {3, "15001", '0'}, {2, "0", '1'},   {5, "-4", '1'},    {0, "0", '1'},
        {0, "1", '0'},     {1, "abc", '1'},   {7, "3\n", '0'}, {4, nullptr, '1'}, {6, nullptr, '0'},
    };
    for (const auto& c : cases) {
        if (c.content) {
            Di(c.index, c.content);
        } else {
            tree_.Remove("/sys/hux/di" + std::to_string(c.index));
        }
        CoutCapture cap;
        EXPECT_EQ(hal_.ReadAllDI(), 0);
        EXPECT_EQ(hal_.GetDI(c.index), c.want) << c.index << " " << (c.content ? c.content : "(none)");
    }
    // No DO sampling on this board.
    tree_.MakeGpio(60, "1");
    // The output's file holds 1, yet GetDO(0) stays at -1, the answer for a channel without a
    // value.
    hal_.ReadAllDI();
    EXPECT_EQ(hal_.GetDO(0), -1);
    CoutCapture cap;
    EXPECT_EQ(hal_.WriteDO(0, '0'), 0);  // DOs are the board file's
    EXPECT_EQ(tree_.Read("/sys/class/gpio/gpio60/value"), "0");
}

TEST_F(HuxTest, DiPassPrintsNothingEvenWithLogFial) {
    Di(0, "0");
    Di(3, "20000");
    // The topic's switch outlives this test, so its old state is put back. Between setting and
    // restoring only EXPECT is used: a failing ASSERT would return early and leave the topic on
    // for later tests.
    const bool saved = trq::LogOn(trq::LogTopic::kBoard);
    trq::SetLogOn(trq::LogTopic::kBoard, true);
    CoutCapture cap;
    EXPECT_EQ(hal_.ReadAllDI(), 0);
    trq::SetLogOn(trq::LogTopic::kBoard, saved);
    // These two values prove the pass really read the files, so the silence checked next is not
    // that of a skipped pass.
    EXPECT_EQ(hal_.GetDI(0), '1');
    EXPECT_EQ(hal_.GetDI(3), '0');
    EXPECT_EQ(cap.str().find("DI:"), std::string::npos) << cap.str();
}

// A line counts only with exactly four words: the second picks the channel, the third is the
// value. Converter values are thousandths and channel 5 is AI 4, so "a 5 2500 b" gives 2.5, but 52
// goes to AI 9. Sensor values are hundredths with their own channel numbers: 61 with 2534 gives AI
// 12 = 25.34, and 78 goes to AI 27.
TEST_F(HuxTest, ConverterAndSensorLines) {
    tree_.Write("/sys/hux/ai0", "9");  // the board file's AI paths are not used
    Converter("a 5 2500 b\nx 52 1000 y\nz 0 7000 w\nshort 3 3000\nfive 6 1 2 3\nn 1 -250 q\n");
    Sensor("s 61 2534 t\ns 71 6010 t\ns 69 1111 t\ns 0 100 t\ns 78 -500 t\n");
    CoutCapture cap;
    EXPECT_EQ(hal_.ReadAllAI(), 0);
    EXPECT_FLOAT_EQ(hal_.GetAI(4), 2.5f);
    EXPECT_FLOAT_EQ(hal_.GetAI(9), 1.0f);
    EXPECT_FLOAT_EQ(hal_.GetAI(0), -0.25f);  // negative values stay as they are
    EXPECT_EQ(hal_.GetAI(2), -1.0f);         // the three-word line changed nothing
    EXPECT_EQ(hal_.GetAI(5), -1.0f);         // nor the five-word one
    EXPECT_FLOAT_EQ(hal_.GetAI(12), 25.34f);
    EXPECT_FLOAT_EQ(hal_.GetAI(13), 60.1f);
    EXPECT_FLOAT_EQ(hal_.GetAI(27), -5.0f);
    EXPECT_EQ(hal_.GetAI(19), -1.0f);
    EXPECT_EQ(cap.str(), "");  // no debug lines without log_fial
}

// With the topic on, each converter line is printed as its word count, its first word and the
// other words numbered from 1. The five-word line is printed too, although it sets no value.
TEST_F(HuxTest, DebugLineWithLogFial) {
    Converter("five 6 1 2 3\nfour 2 2000 w\n");
    Sensor("");
    bool saved = trq::LogOn(trq::LogTopic::kBoard);
    trq::SetLogOn(trq::LogTopic::kBoard, true);
    CoutCapture cap;
    hal_.ReadAllAI();
    trq::SetLogOn(trq::LogTopic::kBoard, saved);
    EXPECT_EQ(cap.str(),
              "HUXRX4400HAL sample ai 5 five 1:6 2:1 3:2\n"
              "HUXRX4400HAL sample ai 4 four 1:2 2:2000 3:w\n");
    EXPECT_FLOAT_EQ(hal_.GetAI(1), 2.0f);
    EXPECT_EQ(hal_.GetAI(5), -1.0f);
}

// Each pass starts afresh for each file: losing one resets its channels to -1, the other file's
// are still read, and a file that returns gives its values again.
TEST_F(HuxTest, UnreadableFileTakesOnlyItsOwnValuesAway) {
    Converter("a 5 2500 b\n");
    Sensor("s 61 2534 t\n");
    CoutCapture cap;
    hal_.ReadAllAI();
    tree_.Remove(HUXRX4400HAL::kConverterFile);
    hal_.ReadAllAI();
    EXPECT_EQ(hal_.GetAI(4), -1.0f);
    EXPECT_FLOAT_EQ(hal_.GetAI(12), 25.34f);
    // The message carries the logical path, not the real one inside the fake tree.
    EXPECT_NE(cap.str().find(std::string("读取 ") + HUXRX4400HAL::kConverterFile + " 失败！"),
              std::string::npos);
    tree_.Remove(HUXRX4400HAL::kSensorFile);
    hal_.ReadAllAI();
    EXPECT_EQ(hal_.GetAI(12), -1.0f);
    Converter("a 5 2500 b\n");
    hal_.ReadAllAI();
    EXPECT_FLOAT_EQ(hal_.GetAI(4), 2.5f);
}

// One file fills two neighbouring channels, the given one and the next. A file with three words or
// no file gives 0, not -1, and overwrites an earlier value: AI 30 falls from 2.5 to 0.
TEST_F(HuxTest, ConvertDhtiValues) {
    tree_.Write("/sys/dhti", "2000 6000\n");
    tree_.Write("/sys/dhti3", "1 2 3");
    CoutCapture cap;
    EXPECT_EQ(hal_.ConvertDhtiValues(30, "/sys/dhti"), 0);
    EXPECT_FLOAT_EQ(hal_.GetAI(30), 2.5f);
    EXPECT_NEAR(hal_.GetAI(31), 4.1667f, 1e-4);
    hal_.ConvertDhtiValues(30, "/sys/dhti3");
    EXPECT_EQ(hal_.GetAI(30), 0.0f);
    hal_.ConvertDhtiValues(40, "/sys/missing");
    EXPECT_EQ(hal_.GetAI(41), 0.0f);
}

// ---- PavroHAL

class PavroTest : public ::testing::Test {
  protected:
    // The empty file stands in for the bus node; a HAL built while it is missing is not ready.
    void SetUp() override { tree_.Write("/dev/i2c-0", ""); }

    FakeBoardTree tree_;
    SimClock clock_;
    FakeI2cController ctl_;
    I2cBus bus_{tree_.board_root()};
};

// Bytes 0 to 3 hold DI 0 to 31, bytes 4 to 7 DO 0 to 31, and bytes 8 and 9 DI 32 to 41, lowest bit
// first. So 0x02 in byte 9 is bit 1, DI 32 + 8 + 1 = 41.
TEST_F(PavroTest, StatusBlockDecode) {
    PavroHAL hal(bus_, TestHalEnv(tree_));
    ASSERT_TRUE(hal.ready());
    EXPECT_EQ(hal.board_name, "pavro");
    std::array<uint8_t, 17> s{};
    s[0] = 0x81;
    s[3] = 0x80;  // DI 31
    s[4] = 0x02;  // DO 1
    s[7] = 0x80;  // DO 31
    s[8] = 0x05;  // DI 32, DI 34
    s[9] = 0x02;  // DI 41
    ctl_.SetStatus(s);
    EXPECT_EQ(hal.ReadAllDI(), 0);
    EXPECT_EQ(hal.GetDI(0), '1');
    EXPECT_EQ(hal.GetDI(7), '1');
    for (int c = 1; c < 7; ++c) EXPECT_EQ(hal.GetDI(c), '0') << c;
    EXPECT_EQ(hal.GetDI(31), '1');
    EXPECT_EQ(hal.GetDI(32), '1');
    EXPECT_EQ(hal.GetDI(33), '0');
    EXPECT_EQ(hal.GetDI(34), '1');
    EXPECT_EQ(hal.GetDI(40), '0');
    EXPECT_EQ(hal.GetDI(41), '1');
    EXPECT_EQ(hal.GetDI(42), -1);
    // Outputs read back as the numbers 0 and 1, inputs as the characters '0' and '1'.
    EXPECT_EQ(hal.GetDO(0), 0);
    EXPECT_EQ(hal.GetDO(1), 1);
    EXPECT_EQ(hal.GetDO(31), 1);
    EXPECT_EQ(hal.GetDO(32), -1);
    // ReadAllDO succeeds without a transfer of its own: the DI pass has already decoded the
    // outputs, so the count below stays at one.
    EXPECT_EQ(hal.ReadAllDO(), 0);
    auto t = ctl_.Transfers();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0][0].bytes, (std::vector<uint8_t>{0x00, 0x20}));
    EXPECT_EQ(t[0][1].bytes.size(), 17u);
}

// Each channel is two bytes, low byte first, scaled by 5/4096: 0x00, 0x08 is 2048, or 2.5. Sixteen
// bytes make AI 0 to 7, so AI 8 has no value.
TEST_F(PavroTest, AiBlockDecode) {
    PavroHAL hal(bus_, TestHalEnv(tree_));
    std::array<uint8_t, 17> a{};
    a[0] = 0x00, a[1] = 0x08;    // 2048 -> 2.5
    a[2] = 0xFF, a[3] = 0x0F;    // 4095
    a[14] = 0xFF, a[15] = 0xFF;  // 65535: above 5, no wrap
    ctl_.SetAi(a);
    EXPECT_EQ(hal.ReadAllAI(), 0);
    EXPECT_FLOAT_EQ(hal.GetAI(0), 2.5f);
    EXPECT_FLOAT_EQ(hal.GetAI(1), static_cast<float>(4095 * 5.0 / 4096));
    EXPECT_FLOAT_EQ(hal.GetAI(2), 0.0f);
    EXPECT_FLOAT_EQ(hal.GetAI(7), static_cast<float>(65535 * 5.0 / 4096));
    EXPECT_EQ(hal.GetAI(8), -1.0f);
    // rfind with position 0 matches only at the start, so this checks the beginning of the
    // snapshot and leaves the later digits open.
    EXPECT_EQ(hal.GetChannelSnapshot().rfind("{\"AI\":{\"0\":2.5,\"1\":", 0), 0u);
}

TEST_F(PavroTest, WriteDoCommands) {
    PavroHAL hal(bus_, TestHalEnv(tree_));
    EXPECT_EQ(hal.WriteDO(31, '1'), 0);
    EXPECT_EQ(hal.WriteDO(0, '0'), 0);
    EXPECT_EQ(hal.WriteDO(32, '1'), -1);
    EXPECT_EQ(hal.WriteDO(-1, '1'), -1);
    auto cmds = ctl_.DoCommands();
    ASSERT_EQ(cmds.size(), 2u);
    // The command numbers outputs from 1, so DO 31 is sent as 32, followed by the value as a
    // character and three zeros.
    EXPECT_EQ(cmds[0], (std::vector<uint8_t>{32, '1', 0, 0, 0}));
    EXPECT_EQ(cmds[1], (std::vector<uint8_t>{1, '0', 0, 0, 0}));
    auto t = ctl_.Transfers();
    ASSERT_EQ(t.size(), 2u);  // the refused indexes sent nothing
    EXPECT_EQ(t[0][0].bytes, (std::vector<uint8_t>{0x00, 0x40, 32, '1', 0, 0, 0}));
    // The controller sets the output; the next DI pass reads it back.
    EXPECT_EQ(hal.GetDO(31), -1);
    hal.ReadAllDI();
    EXPECT_EQ(hal.GetDO(31), 1);
}

TEST_F(PavroTest, FailedReadsGiveNoStaleValues) {
    PavroHAL hal(bus_, TestHalEnv(tree_));
    std::array<uint8_t, 17> s{};
    s[0] = 0x01;
    s[4] = 0x01;
    ctl_.SetStatus(s);
    std::array<uint8_t, 17> a{};
    a[1] = 0x08;
    ctl_.SetAi(a);
    ASSERT_EQ(hal.ReadAllDI(), 0);
    ASSERT_EQ(hal.ReadAllAI(), 0);
    ASSERT_EQ(hal.GetDI(0), '1');

    // One failure for the DI read and one for the AI read, so the SampleAll() further down meets a
    // working controller again.
    ctl_.FailNext(2);
    CoutCapture cap;
    EXPECT_NE(hal.ReadAllDI(), 0);  // the sampler skips the pass
    EXPECT_NE(hal.ReadAllAI(), 0);
    EXPECT_EQ(hal.GetDI(0), -1);
    EXPECT_EQ(hal.GetDO(0), -1);
    EXPECT_EQ(hal.GetAI(0), -1.0f);
    EXPECT_EQ(hal.GetChannelSnapshot(), "{\"AI\":{},\"DI\":{},\"DO\":{}}\n");
    EXPECT_EQ(hal.SampleAll(), 0);  // now reads again
    EXPECT_EQ(hal.GetDI(0), '1');
    EXPECT_FLOAT_EQ(hal.GetAI(0), 2.5f);

    ctl_.SetPresent(false);  // the controller stops answering
    EXPECT_EQ(hal.WriteDO(3, '1'), -1);
    EXPECT_NE(hal.ReadAllDI(), 0);
    EXPECT_EQ(hal.GetDI(0), -1);
}

TEST_F(PavroTest, WithoutTheBusEveryOperationIsRefused) {
    tree_.Remove("/dev/i2c-0");
    PavroHAL hal(bus_, TestHalEnv(tree_));
    EXPECT_FALSE(hal.ready());
    // Capturing starts after the HAL is built, so the exact comparison below holds only what the
    // operations print.
    CoutCapture cap;
    EXPECT_EQ(hal.ReadAllDI(), -1);
    EXPECT_EQ(hal.ReadAllAI(), -1);
    EXPECT_EQ(hal.WriteDO(0, '1'), -1);
    // SampleAll() returns 0 even though both of its passes were refused; the last two lines of the
    // output are theirs, DI before AI.
    EXPECT_EQ(hal.SampleAll(), 0);
    EXPECT_EQ(cap.str(),
              "PavroHAL I2C Device Not Ready, DI Sample Ignored\n"
              "PavroHAL I2C Device Not Ready, AI Sample Ignored\n"
              "PavroHAL I2C Device Not Ready, WriteDO Ignored\n"
              "PavroHAL I2C Device Not Ready, DI Sample Ignored\n"
              "PavroHAL I2C Device Not Ready, AI Sample Ignored\n");
    EXPECT_TRUE(ctl_.Transfers().empty());
}

TEST_F(PavroTest, TheHandedBusCarriesTheTransfers) {
    I2cBus bus(tree_.board_root());
    {
        // The inner scope destroys the HAL before the bus, so the bus can still be asked
        // afterwards whether it was closed.
        PavroHAL hal(bus, TestHalEnv(tree_));
        ASSERT_TRUE(hal.ready());
        EXPECT_TRUE(bus.IsOpen());
        EXPECT_EQ(hal.WriteDO(2, '1'), 0);
    }
    EXPECT_FALSE(bus.IsOpen());  // the HAL closes what it opened
    ASSERT_EQ(ctl_.DoCommands().size(), 1u);
    EXPECT_EQ(ctl_.DoCommands()[0], (std::vector<uint8_t>{3, '1', 0, 0, 0}));
}

TEST_F(PavroTest, BoardFileGivesOnlyNodes) {
    PavroHAL hal(bus_, TestHalEnv(tree_));
    CoutCapture cap;
    ASSERT_EQ(hal.LoadConfig(ParseJson(R"({"SP":[{"index":0,"dev":"/dev/ttyS2"}],
                                           "DO":[{"index":0,"dev":"/sys/class/gpio/gpio44/value"}]})")),
              0);
    // The serial path comes back resolved under the fake root, ready to be opened as it is.
    EXPECT_EQ(hal.GetSerialDevice(0), tree_.Real("/dev/ttyS2"));
    EXPECT_EQ(hal.WriteDO(0, '1'), 0);  // through the controller, not the file
    EXPECT_FALSE(tree_.Exists("/sys/class/gpio/gpio44/value"));
    EXPECT_EQ(ctl_.DoCommands().size(), 1u);
}

}  // namespace
}  // namespace trq::test
