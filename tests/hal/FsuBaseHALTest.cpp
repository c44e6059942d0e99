// The plain board HAL over a fake sysfs tree: board file, auto-detection,
// sampling, snapshot, DO writes and relay GPIO numbers.
#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/LogTopics.h"
#include "hal/FsuBaseHAL.h"
#include "hal/HUXRX4400HAL.h"
#include "hal/I2cBus.h"
#include "hal/PavroHAL.h"
#include "tests/hal/FakeBoard.h"
#include "tests/hal/HalEnv.h"

namespace trq::test {
namespace {

// ---- LoadConfig

TEST(FsuBaseHALLoadConfig, EmptyObjectGivesNoChannels) {
    FsuBaseHAL hal(TestHalEnv());
    CoutCapture cap;
    EXPECT_EQ(hal.LoadConfig(ParseJson("{}")), 0);
    EXPECT_EQ(cap.str(), "Parse OK\n");
    // -1 stands for an index without a value. For an AI this differs from the 0.0 that a failed
    // read gives in the sampling tests.
    EXPECT_EQ(hal.GetDI(0), -1);
    EXPECT_EQ(hal.GetDO(0), -1);
    EXPECT_EQ(hal.GetAI(0), -1.0f);
    EXPECT_EQ(hal.ReadAllDI(), 0);
    // The three groups are present even when empty, and the text ends with a newline.
    EXPECT_EQ(hal.GetChannelSnapshot(), "{\"AI\":{},\"DI\":{},\"DO\":{}}\n");
    EXPECT_EQ(hal.board_name, "ostrel_su");
}

TEST(FsuBaseHALLoadConfig, MembersAndIndexForms) {
    FsuBaseHAL hal(TestHalEnv());
    CoutCapture cap;
    EXPECT_EQ(hal.LoadConfig(ParseJson(R"({
        "name": "ignored",
        "DI": [ {"index": 2, "dev": "/a"}, {"index": "2", "dev": "/b"}, {"index": "3 word", "dev": "/c"},
                {"index": " -1", "dev": "/neg"}, {"index": "x", "dev": "/zero"}, {"index": 4.7, "dev": "/four"} ],
        "DO": [ {"index": 0, "dev": "/do0", "extra": 1}, {"index": 1}, {"dev": "/nodx"}, {"index": 2, "dev": null} ],
        "AI": {"index": 0, "dev": "/object-not-array"},
        "SP": [ {"index": 0, "dev": "/dev/ttyS1"}, {"index": 1, "dev": 7} ],
        "SPI": [ {"index": 0, "dev": "/dev/spidev1.0"} ],
        "CAN": [ {"index": 0, "dev": "/dev/can0"} ],
        "I2C": [ {"index": 0, "dev": "/dev/i2c-0"} ]
    })")),
              0);
    // Index 2 comes twice, as a number and as text, and the later entry wins. Text counts by its
    // leading number: "3 word" is 3, " -1" is -1 and "x", having none, is 0. The fraction of 4.7
    // is cut off. A negative index is kept as a key like the others.
    const std::map<int, std::string> di = {{-1, "/neg"}, {0, "/zero"}, {2, "/b"}, {3, "/c"}, {4, "/four"}};
    EXPECT_EQ(hal.DIPaths(), di);
    // An element needs both an index and a dev that is not null, so three of the four DO entries
    // drop out; the additional member of the first does no harm.
    EXPECT_EQ(hal.DOPaths(), (std::map<int, std::string>{{0, "/do0"}}));
    // A group that is an object instead of an array gives no channels, yet the load still
    // succeeds.
    EXPECT_TRUE(hal.AIPaths().empty());
    EXPECT_EQ(hal.GetSerialDevice(0), "/dev/ttyS1");
    // A dev given as a number is taken as its text.
    EXPECT_EQ(hal.GetSerialDevice(1), "7");
    // An unknown index answers an empty string, not an error.
    EXPECT_EQ(hal.GetSerialDevice(2), "");
    EXPECT_EQ(hal.GetSpiDevice(0), "/dev/spidev1.0");
    EXPECT_EQ(hal.GetCanDevice(0), "/dev/can0");
    EXPECT_EQ(hal.GetI2cDevice(0), "/dev/i2c-0");
}

TEST(FsuBaseHALLoadConfig, OddShapesNeverThrow) {
    struct Case {
        const char* text;
        int rc;  // a root that is not an object is a failed load
        std::map<int, std::string> di;
    };
    // Only a root of the wrong type fails the load. Wrong types further down cost just the group
    // or element they are in, and the result stays 0.
    const Case cases[] = {
        {"[1,2]", -1, {}},
        {"null", -1, {}},
        {"\"text\"", -1, {}},
        {R"({"DI": [1, "x", null, [], {"index": {}, "dev": "/a"}, {"index": [1], "dev": "/b"},
                    {"index": 1, "dev": {"x": 1}}, {"index": 1, "dev": [1]}, {"index": true, "dev": "/t"}]})",
         0,
         {{0, "/t"}}},  // true -> "true" -> 0; the other elements are skipped
        {R"({"DI": null, "DO": 5, "SP": "x", "I2C": {}})", 0, {}},
    };
    // A new HAL for each case keeps channels of one document from showing up in the next.
    for (const auto& c : cases) {
        FsuBaseHAL hal(TestHalEnv());
        CoutCapture cap;
        EXPECT_EQ(hal.LoadConfig(ParseJson(c.text)), c.rc) << c.text;
        EXPECT_EQ(hal.DIPaths(), c.di) << c.text;
        EXPECT_TRUE(hal.DOPaths().empty() && hal.SerialNodes().empty() && hal.I2cNodes().empty()) << c.text;
        EXPECT_EQ(cap.str(), c.rc == 0 ? "Parse OK\n" : "FSU Config is not a JSON object\n") << c.text;
    }
}

// ---- AutoDetect

TEST(FsuBaseHALAutoDetect, ScansSysfsAndDev) {
    FakeBoardTree tree;
    // The last two names are decoys: xdi2x contains a channel name without starting with it, and
    // led1 is no channel at all.
    for (const char* f : {"di1", "di12", "do3", "ai8", "xdi2x", "led1"})
        tree.Write(std::string("/sys/ostrel_su/") + f, "0");
    // ostrelSPI1 also starts with the serial prefix ostrelSP and must not be taken for a serial
    // port. ttyS0 and myostrelSP1 do not start with a known prefix.
    for (const char* f : {"ostrelSP3", "ostrelSPI1", "ostrelI2C1", "ostrelCAN2", "ttyS0", "myostrelSP1"})
        tree.Write(std::string("/dev/") + f, "");
    FsuBaseHAL hal(TestHalEnv(tree));
    CoutCapture cap;
    EXPECT_EQ(hal.AutoDetect(), 0);
    // File names count from 1 and HAL indexes from 0, so di12 becomes index 11. The maps hold
    // logical paths, without the temporary root.
    EXPECT_EQ(hal.DIPaths(),
              (std::map<int, std::string>{{0, "/sys/ostrel_su/di1"}, {11, "/sys/ostrel_su/di12"}}));
    EXPECT_EQ(hal.DOPaths(), (std::map<int, std::string>{{2, "/sys/ostrel_su/do3"}}));
    EXPECT_EQ(hal.AIPaths(), (std::map<int, std::string>{{7, "/sys/ostrel_su/ai8"}}));
    EXPECT_EQ(hal.SerialNodes(), (std::map<int, std::string>{{2, "/dev/ostrelSP3"}}));
    EXPECT_EQ(hal.SpiNodes(), (std::map<int, std::string>{{0, "/dev/ostrelSPI1"}}));
    EXPECT_EQ(hal.I2cNodes(), (std::map<int, std::string>{{0, "/dev/ostrelI2C1"}}));
    EXPECT_EQ(hal.CanNodes(), (std::map<int, std::string>{{1, "/dev/ostrelCAN2"}}));
    // Node getters answer the path under the board root, where it is opened.
    EXPECT_EQ(hal.GetSerialDevice(2), tree.Real("/dev/ostrelSP3"));
    const std::string out = cap.str();
    // The scan prints sysfs entries that are no channel too, whereas a device node such as ttyS0
    // is left out of the output.
    EXPECT_NE(out.find("/sys/ostrel_su/led1\n"), std::string::npos);
    // Nodes are printed with their HAL index, hence 2 for ostrelSP3.
    EXPECT_NE(out.find("2 /dev/ostrelSP3\n"), std::string::npos);
    EXPECT_NE(out.find("1 /dev/ostrelCAN2\n"), std::string::npos);
    EXPECT_EQ(out.find("ttyS0"), std::string::npos);
    const std::string done = "Auto Detect Done \n";
    // The closing message has to be the last output, so this compares the tail of the text and
    // does not just search for it.
    EXPECT_EQ(out.substr(out.size() - done.size()), done);

    // The detected files are read under the root too.
    tree.Write("/sys/ostrel_su/di1", "1\n");
    hal.ReadAllDI();
    EXPECT_EQ(hal.GetDI(0), '1');
}

TEST(FsuBaseHALAutoDetect, MissingSysfsFolderStillScansDev) {
    FakeBoardTree tree;
    // Only the /dev side of the tree is created, so the sysfs folder is missing.
    tree.Write("/dev/ostrelSP1", "");
    FsuBaseHAL hal(TestHalEnv(tree));
    CoutCapture cap;
    EXPECT_EQ(hal.AutoDetect(), 0);
    // The missing folder shows in the output only; the result above stays 0.
    EXPECT_NE(cap.str().find("/sys/ostrel_su/ not found\n"), std::string::npos);
    EXPECT_TRUE(hal.DIPaths().empty());
    EXPECT_EQ(hal.SerialNodes().size(), 1u);
}

// ---- Sampling

class SampledBoard : public ::testing::Test {
  protected:
    // The capture here swallows the load message, so tests that compare their own output exactly
    // do not see it. Captures must end in reverse order of their start, which the scope of this
    // one ensures. ASSERT_EQ returns from Load only; the calling test goes on after a failed load.
    void Load(const std::string& json) {
        CoutCapture cap;
        ASSERT_EQ(hal_.LoadConfig(ParseJson(json)), 0);
    }
    // The tree is declared before the HAL because hal_ is built from it; members are destroyed in
    // reverse, so the tree also outlives the HAL.
    FakeBoardTree tree_;
    FsuBaseHAL hal_{TestHalEnv(tree_)};
};

TEST_F(SampledBoard, DiTable) {
    struct Case {
        const char* content;  // nullptr: no file
        int8_t want;
    };
    // The leading decimal number decides: zero or no number gives '0', anything else '1'. So "-3"
    // is '1', while "0x1" stops at the x and is '0'. The missing file reads as "-1", which is not
    // zero and hence '1'. Values are the characters '0' and '1', not 0 and 1.
    const Case cases[] = {{"0\n", '0'}, {"1\n", '1'}, {"5", '1'},   {"abc", '0'},  {"", '0'},
                          {"-3", '1'},  {" 0", '0'},  {"0x1", '0'}, {nullptr, '1'}};
    // Channel i reads /sys/di/i, which ties each case to its index in the checks below.
    std::string json = "{\"DI\":[";
    int i = 0;
    for (const auto& c : cases) {
        json += (i ? "," : "") + std::string("{\"index\":") + std::to_string(i) + ",\"dev\":\"/sys/di/" +
                std::to_string(i) + "\"}";
        // The file of the nullptr case is not created, which makes channel 8 the one that fails to
        // open.
        if (c.content) tree_.Write("/sys/di/" + std::to_string(i), c.content);
        ++i;
    }
    Load(json + "]}");
    CoutCapture cap;
    EXPECT_EQ(hal_.ReadAllDI(), 0);
    for (i = 0; i < static_cast<int>(std::size(cases)); ++i) EXPECT_EQ(hal_.GetDI(i), cases[i].want) << i;
    EXPECT_NE(cap.str().find("读取 /sys/di/8 失败！\n"), std::string::npos);
}

// A file that cannot be opened ("-1") or read ("-2", a folder) parses as
// that text, also after a good reading: DI '1', DO -1 or -2, AI 0, each
// with its message and in the snapshot.
TEST_F(SampledBoard, AnUnreadableFileReadsAsItsFailureText) {
    for (const char* f : {"/sys/di0", "/sys/di1"}) tree_.Write(f, "0");
    for (const char* f : {"/sys/do0", "/sys/do1"}) tree_.Write(f, "1");
    for (const char* f : {"/sys/ai0", "/sys/ai1"}) tree_.Write(f, "2.5");
    Load(R"({"DI":[{"index":0,"dev":"/sys/di0"},{"index":1,"dev":"/sys/di1"}],
             "DO":[{"index":0,"dev":"/sys/do0"},{"index":1,"dev":"/sys/do1"}],
             "AI":[{"index":0,"dev":"/sys/ai0"},{"index":1,"dev":"/sys/ai1"}]})");
    CoutCapture cap;
    // A good pass comes first, so the checks after the second pass prove that a failure replaces
    // the old value and does not keep it.
    hal_.SampleAll();
    EXPECT_EQ(hal_.GetChannelSnapshot(),
              "{\"AI\":{\"0\":2.5,\"1\":2.5},\"DI\":{\"0\":48,\"1\":48},\"DO\":{\"0\":1,\"1\":1}}\n");
    for (const char* f : {"/sys/di0", "/sys/do0", "/sys/ai0"}) tree_.Remove(f);
    // The file has to go before the write, since a folder of the same name is created in its
    // place.
    for (const char* f : {"/sys/di1", "/sys/do1", "/sys/ai1"}) {
        tree_.Remove(f);
        tree_.Write(std::string(f) + "/x", "");  // a folder opens but does not read
    }
    hal_.SampleAll();
    EXPECT_EQ(hal_.GetDI(0), '1');
    EXPECT_EQ(hal_.GetDI(1), '1');
    // A DO keeps the failure number itself, so the two kinds of failure can be told apart; a DI
    // only sees a number other than zero, and an AI turns negative numbers into 0.
    EXPECT_EQ(hal_.GetDO(0), -1);
    EXPECT_EQ(hal_.GetDO(1), -2);
    EXPECT_EQ(hal_.GetAI(0), 0.0f);
    EXPECT_EQ(hal_.GetAI(1), 0.0f);
    EXPECT_EQ(hal_.GetChannelSnapshot(),
              "{\"AI\":{\"0\":0.0,\"1\":0.0},\"DI\":{\"0\":49,\"1\":49},\"DO\":{\"0\":-1,\"1\":-2}}\n");
    for (const char* f : {"/sys/di0", "/sys/do0", "/sys/ai0"})
        EXPECT_NE(cap.str().find(std::string("读取 ") + f + " 失败！\n"), std::string::npos) << f;
}

TEST_F(SampledBoard, AiTable) {
    struct Case {
        const char* content;
        float want;
    };
    // The leading number counts and the rest is ignored, so "2.5V" is 2.5; exponents and leading
    // blanks are accepted. Negative values become 0, which is also why the failure texts "-1" and
    // "-2" read as 0.
    const Case cases[] = {{"12.5\n", 12.5f}, {"-3.2", 0.0f},   {"0", 0.0f},       {"abc", 0.0f},
                          {"2.5V", 2.5f},    {"1e3", 1000.0f}, {"  7.25", 7.25f}, {"-0", 0.0f}};
    std::string json = "{\"AI\":[";
    for (size_t i = 0; i < std::size(cases); ++i) {
        json += (i ? "," : "") + std::string("{\"index\":") + std::to_string(i) + ",\"dev\":\"/sys/ai/" +
                std::to_string(i) + "\"}";
        tree_.Write("/sys/ai/" + std::to_string(i), cases[i].content);
    }
    Load(json + "]}");
    EXPECT_EQ(hal_.ReadAllAI(), 0);
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_FLOAT_EQ(hal_.GetAI(static_cast<int>(i)), cases[i].want) << i;
}

TEST_F(SampledBoard, DiPassReadsDoStatesAndLogs) {
    tree_.Write("/sys/di0", "1\n");
    tree_.Write("/sys/do0", "1\n");
    tree_.Write("/sys/do1", "0");
    tree_.Write("/sys/ai0", "3.5");
    Load(R"({"DI":[{"index":0,"dev":"/sys/di0"}],
             "DO":[{"index":0,"dev":"/sys/do0"},{"index":1,"dev":"/sys/do1"}],
             "AI":[{"index":0,"dev":"/sys/ai0"}]})");
    // The log switch is shared by the whole process, so its earlier state is saved and put back
    // for the tests that follow.
    bool saved = trq::LogOn(trq::LogTopic::kBoard);
    trq::SetLogOn(trq::LogTopic::kBoard, true);
    CoutCapture cap;
    hal_.SampleAll();
    trq::SetLogOn(trq::LogTopic::kBoard, saved);
    EXPECT_EQ(hal_.GetDO(0), 1);
    EXPECT_EQ(hal_.GetDO(1), 0);
    // Comparing the whole output pins the order DI, DO, AI and shows that nothing else is printed.
    // The DI value is logged as the code of its character, 49 for '1', while a DO is logged as a
    // plain number.
    EXPECT_EQ(cap.str(), "DI:0 Value:49\nDO:0 Value:1\nDO:1 Value:0\nAI:0 Value:3.5\n");
}

TEST_F(SampledBoard, SnapshotForm) {
    // Index 10 is there to show how the snapshot orders its keys.
    for (int i : {0, 1, 2, 10}) tree_.Write("/sys/di" + std::to_string(i), i == 1 ? "0" : "1");
    tree_.Write("/sys/ai0", "12.5");
    tree_.Write("/sys/ai3", "0.25");
    tree_.Write("/sys/do0", "1");
    Load(R"({"DI":[{"index":0,"dev":"/sys/di0"},{"index":1,"dev":"/sys/di1"},{"index":2,"dev":"/sys/di2"},
                   {"index":10,"dev":"/sys/di10"}],
             "AI":[{"index":0,"dev":"/sys/ai0"},{"index":3,"dev":"/sys/ai3"}],
             "DO":[{"index":0,"dev":"/sys/do0"}]})");
    EXPECT_EQ(hal_.GetChannelSnapshot(), "{\"AI\":{},\"DI\":{},\"DO\":{}}\n");  // nothing sampled yet
    hal_.SampleAll();
    // Keys are sorted as text, which puts "10" before "2". Gaps are not filled: AI 1 and 2 do not
    // appear. DI values are character codes, 49 for '1' and 48 for '0'.
    EXPECT_EQ(
        hal_.GetChannelSnapshot(),
        "{\"AI\":{\"0\":12.5,\"3\":0.25},\"DI\":{\"0\":49,\"1\":48,\"10\":49,\"2\":49},\"DO\":{\"0\":1}}\n");
}

TEST_F(SampledBoard, SysfsValueReads) {
    // The explicit length of 8 keeps the zero byte and the text behind it; without it the string
    // would end at the zero byte.
    tree_.Write("/sys/v", std::string("12\n\0rest", 8));
    tree_.Write("/sys/big", std::string(5000, '7'));
    CoutCapture cap;
    // The value stops at the first zero byte, but its newline is kept.
    EXPECT_EQ(hal_.ReadSysfsValue("/sys/v"), "12\n");
    // One read takes at most 4096 bytes, so the rest of a longer file is dropped.
    EXPECT_EQ(hal_.ReadSysfsValue("/sys/big").size(), 4096u);
    EXPECT_EQ(hal_.ReadSysfsValue("/sys/none"), "-1");
    tree_.Write("/sys/dir/x", "");
    EXPECT_EQ(hal_.ReadSysfsValue("/sys/dir"), "-2");  // a folder opens but does not read
    EXPECT_NE(cap.str().find("读取 /sys/none 失败！\n"), std::string::npos);
}

// ---- DO writes

TEST_F(SampledBoard, WriteDO) {
    // gpio99 is deliberately not created, so DO 5 is configured but cannot be written.
    tree_.MakeGpio(44, "0");
    tree_.MakeGpio(45, "0");
    Load(
        R"({"DO":[{"index":0,"dev":"/sys/class/gpio/gpio44/value"},{"index":1,"dev":"/sys/class/gpio/gpio45/value"},
                   {"index":5,"dev":"/sys/class/gpio/gpio99/value"}]})");
    CoutCapture cap;
    // The result tells three outcomes apart: 0 for written, -1 for an index that is not configured
    // and 1 for a file that could not be written.
    EXPECT_EQ(hal_.WriteDO(1, '1'), 0);
    EXPECT_EQ(tree_.Read("/sys/class/gpio/gpio45/value"), "1");
    EXPECT_EQ(tree_.Read("/sys/class/gpio/gpio44/value"), "0");
    EXPECT_EQ(hal_.WriteDO(7, '1'), -1);
    EXPECT_EQ(hal_.WriteDO(-1, '1'), -1);
    EXPECT_EQ(hal_.WriteDO(5, '1'), 1);  // the file is missing
    // A failed write must not leave a new file behind, which a plain create-and-write would do.
    EXPECT_FALSE(tree_.Exists("/sys/class/gpio/gpio99/value"));
    // The write does not touch the DO state; the next pass reads it back.
    EXPECT_EQ(hal_.GetDO(1), -1);
    hal_.ReadAllDO();
    EXPECT_EQ(hal_.GetDO(1), 1);
}

TEST_F(SampledBoard, RelayGpioOnlyForTheBoardsOwnOutputs) {
    tree_.MakeGpio(45, "0");
    tree_.MakeGpio(12, "0");
    Load(R"({"DO":[{"index":0,"dev":"/sys/class/gpio/gpio45/value"}],
             "DI":[{"index":0,"dev":"/sys/class/gpio/gpio12/value"}]})");
    CoutCapture cap;
    // The argument is the GPIO number found in the output's path, not the DO index: 45 belongs to
    // DO 0.
    EXPECT_EQ(hal_.WriteRelayGpio(45, '1'), 0);
    EXPECT_EQ(tree_.Read("/sys/class/gpio/gpio45/value"), "1");
    EXPECT_EQ(hal_.WriteRelayGpio(12, '1'), -1);  // an input, not an output
    // The sign must count: -45 is not accepted as 45.
    EXPECT_EQ(hal_.WriteRelayGpio(-45, '1'), -1);
    EXPECT_EQ(hal_.WriteRelayGpio(46, '1'), -1);
    // The refused call must also leave the input's file unchanged, not only answer -1.
    EXPECT_EQ(tree_.Read("/sys/class/gpio/gpio12/value"), "0");
    EXPECT_NE(cap.str().find("GPIO 12 is not a DO of this board"), std::string::npos);
}

TEST(FsuBaseHAL, HooksAnswerZero) {
    FsuBaseHAL hal(TestHalEnv());
    unsigned char b = 0;
    // These calls need no configured port: the plain HAL answers 0 even though nothing was loaded.
    EXPECT_EQ(hal.SetupPort(0, 9600, 8, 1, 0), 0);
    EXPECT_EQ(hal.PortReserved(), 0);
    EXPECT_EQ(hal.WritePort(0, &b, 1), 0);
    EXPECT_EQ(FsuBaseHAL("kiv", TestHalEnv()).board_name, "kiv");
}

// Every HAL writes through the GPIO writer it is handed; one without is
// refused when it is made.
TEST(FsuBaseHAL, RequiresTheGpioWriter) {
    // A default environment carries no GPIO writer, which is what the constructors below must
    // reject.
    const BoardHalEnv none;
    // The braces matter: as a statement, FsuBaseHAL(none) would declare a variable called none and
    // not pass it to the constructor.
    EXPECT_THROW(FsuBaseHAL{none}, std::invalid_argument);
    EXPECT_THROW(FsuBaseHAL("kiv", none), std::invalid_argument);
    EXPECT_THROW(HUXRX4400HAL{none}, std::invalid_argument);
    I2cBus bus(BoardRoot(), "/dev/i2c-9");
    EXPECT_THROW(PavroHAL(bus, none), std::invalid_argument);
    // The refused HAL must not leave the bus open.
    EXPECT_FALSE(bus.IsOpen());
}

// ---- The sampler's layout

TEST(SampleLayout, ByBoardRevision) {
    struct Case {
        int revision;
        bool sampled, has_ai, climate;
        int di6, di7, ai6, ai7;
        double span6;
        int temperature, humidity;  // HAL indexes of the climate pair
    };
    // Revision 7 is the only one here that is not sampled, 6 and 11 have no AI, and 10 and 13 have
    // the climate pair. Only 13 moves indexes: DI 6 and 7 to 100 and 101, AI 6 and 7 to 200 and
    // 202, and the climate pair to 100 and 101. DI and AI are separate index spaces, so 100 and
    // 101 may appear in both.
    const Case cases[] = {
        {1, true, true, false, 6, 7, 6, 7, 5, 8, 9},          {7, false, true, false, 6, 7, 6, 7, 5, 8, 9},
        {6, true, false, false, 6, 7, 6, 7, 5, 8, 9},         {11, true, false, false, 6, 7, 6, 7, 5, 8, 9},
        {10, true, true, true, 6, 7, 6, 7, 60, 8, 9},         {13, true, true, true, 100, 101, 200, 202, 60, 100, 101},
    };
    for (const auto& c : cases) {
        const SampleLayout l = SampleLayoutOfRevision(c.revision);
        SCOPED_TRACE(c.revision);
        EXPECT_EQ(l.sampled, c.sampled);
        EXPECT_EQ(l.has_ai, c.has_ai);
        EXPECT_EQ(l.climate, c.climate);
        EXPECT_EQ(l.di[6], c.di6);
        EXPECT_EQ(l.di[7], c.di7);
        // DI 11 keeps its own index in each of these revisions, so the move in 13 does not spill
        // over to the channels behind it.
        EXPECT_EQ(l.di[11], 11);
        EXPECT_EQ(l.ai[6].index, c.ai6);
        EXPECT_EQ(l.ai[7].index, c.ai7);
        EXPECT_EQ(l.ai[6].span, c.span6);
        EXPECT_EQ(l.ai[7].span, c.span6);
        // AI 5 keeps the span of 5 even where channels 6 and 7 change to 60.
        EXPECT_EQ(l.ai[5].span, 5);
        EXPECT_EQ(l.climate_ai[0].index, c.temperature);
        EXPECT_EQ(l.climate_ai[1].index, c.humidity);
        // Temperature over -40..80, humidity over 0..100.
        EXPECT_EQ(l.climate_ai[0].offset, 40);
        // The span is the width of the temperature range, 80 - (-40) = 120, and the offset of 40
        // above accounts for its low end.
        EXPECT_EQ(l.climate_ai[0].span, 120);
        EXPECT_EQ(l.climate_ai[1].span, 100);
    }
}

TEST(SampleLayout, TheHalAnswersTheRevisionItIsHanded) {
    struct Case {
        int board_version;
        int di6;
        bool climate;
    };
    // The three cases differ in at least one checked field: 13 and 10 both have climate and are
    // told apart by DI 6, while 10 and 1 share DI 6 and differ in climate.
    const Case cases[] = {{13, 100, true}, {10, 6, true}, {1, 6, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.board_version);
        const BoardHalEnv env = TestHalEnv(c.board_version);
        FsuBaseHAL hal(env);
        EXPECT_EQ(hal.SamplingLayout().di[6], c.di6);
        EXPECT_EQ(hal.SamplingLayout().climate, c.climate);
        // The constructor that takes a name must pass the revision on just like the plain one.
        FsuBaseHAL named("kiv", env);
        EXPECT_EQ(named.SamplingLayout().di[6], c.di6);
    }
    EXPECT_EQ(FsuBaseHAL(TestHalEnv()).SamplingLayout().di[6], 6);  // the option's default revision, 1
}

// Sampling on two threads while others read: run under the sanitizers.
TEST_F(SampledBoard, ConcurrentSamplingAndReads) {
    // Each file holds the same content for the whole test, so a reader can only meet "not sampled
    // yet" or that one value.
    std::string json = "{\"DI\":[";
    for (int i = 0; i < 12; ++i) {
        json += (i ? "," : "") + std::string("{\"index\":") + std::to_string(i) + ",\"dev\":\"/sys/di" +
                std::to_string(i) + "\"}";
        tree_.Write("/sys/di" + std::to_string(i), "1");
    }
    json += "],\"AI\":[";
    for (int i = 0; i < 8; ++i) {
        json += (i ? "," : "") + std::string("{\"index\":") + std::to_string(i) + ",\"dev\":\"/sys/ai" +
                std::to_string(i) + "\"}";
        tree_.Write("/sys/ai" + std::to_string(i), "1.5");
    }
    // The configuration is loaded before the first thread starts, so only sampling and reading run
    // side by side.
    Load(json + "]}");
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([this, &stop] {
            while (!stop) {
                for (int i = 0; i < 12; ++i) {
                    int8_t v = hal_.GetDI(i);
                    // -1 is seen until the first DI pass stores a value; anything else would be a
                    // state the sampler never meant to show.
                    EXPECT_TRUE(v == -1 || v == '1');
                }
                float a = hal_.GetAI(3);
                // AI 3 follows the same rule, with -1.0 before its first pass and 1.5 after it.
                EXPECT_TRUE(a == -1.0f || a == 1.5f);
                EXPECT_FALSE(hal_.GetChannelSnapshot().empty());
            }
        });
    }
    // DI and AI passes run on separate threads, so they also overlap each other and not only the
    // readers.
    std::thread di([this] {
        for (int i = 0; i < 50; ++i) hal_.ReadAllDI();
    });
    std::thread ai([this] {
        for (int i = 0; i < 50; ++i) hal_.ReadAllAI();
    });
    // The samplers are joined before stop is set, so the readers keep going for as long as
    // sampling lasts.
    di.join();
    ai.join();
    stop = true;
    // The readers hold a reference to the local stop flag, so they must end before the test
    // returns; a std::thread destroyed while joinable would also end the process.
    for (auto& t : readers) t.join();
    EXPECT_EQ(hal_.GetDI(11), '1');
}

}  // namespace
}  // namespace trq::test
