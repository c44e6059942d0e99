// UniBufferDevice<TRQSPDevice, 6000>: how a round ends, how readings are kept
// and what b_mode 3 collects from the settings.
#include <gtest/gtest.h>
#include <json/reader.h>

#include "drivers/UniBufferDevice.h"
#include "tests/support/RecordingController.h"
#include "tests/support/OutputCapture.h"

namespace {

using trq::test::RecordingController;

// Logs its hook and Reset into the controller's call list, so the order of
// the whole round shows in one place.
class BlockDevice : public UniBufferDevice<TRQSPDevice, 6000> {
  public:
    explicit BlockDevice(std::shared_ptr<RecordingController> c) : log(std::move(c)) {}
    // The hook loads the reading during the round, so the block sent next already carries it. With
    // an empty reading LoadFromBuffer is not called and the device keeps what it held.
    void RunCheckThreshold() override {
        log->Note("RunCheckThreshold");
        if (!reading.empty()) LoadFromBuffer(reading.data(), static_cast<int>(reading.size()));
    }
    void Reset() override {
        // Noted before the base runs, so whatever the base Reset records lands after this entry.
        log->Note("Reset");
        UniBufferDevice::Reset();
    }
    std::shared_ptr<RecordingController> log;
    std::string reading;

    using UniBufferDevice::alarm_flag;
    using UniBufferDevice::b_mode;
    using UniBufferDevice::data;
    using UniBufferDevice::data_len;
    using UniBufferDevice::has_data;
    using UniBufferDevice::last_update;
    using UniBufferDevice::nm_alarm_ids;
    using UniBufferDevice::rules;
    using UniBufferDevice::signal_names;
};

struct Fixture : ::testing::Test {
    // Must stay declared before dev, whose initialiser passes it on: members are built in
    // declaration order.
    std::shared_ptr<RecordingController> ctrl = std::make_shared<RecordingController>();
    std::shared_ptr<BlockDevice> dev = std::make_shared<BlockDevice>(ctrl);

    void Init(const std::string& settings_json) {
        Json::Value settings;
        std::istringstream in(settings_json);
        ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &settings, nullptr));
        dev->Init(ctrl, 7, settings);
        // Drops what Init made the controller record, so the expected lists start with the round
        // itself.
        ctrl->Clear();
    }
};

TEST_F(Fixture, RoundDoneSendsThenResetsThenChecksThenSavesHistory) {
    Init("{}");
    dev->reading = "AB";
    dev->rules.push_back(rule_value{false, "temp", "", 30.5f, 1, "", "", 1});
    dev->RoundDone();
    // In the 19 call, 7 is the device id from Init, 6000 the template argument, 4142 is "AB" in
    // hex and 2 its length. The last call still carries 4142,2, so Reset must leave the reading in
    // place for the history.
    const std::vector<std::string> expected = {
        "RunCheckThreshold", "19:7,6000,4142,2,0", "Reset", "1:7,{0,temp,,30.5,1,,,1}", "5:7,,4142,2",
    };
    EXPECT_EQ(ctrl->Texts(), expected);
    EXPECT_TRUE(dev->rules.empty());
    EXPECT_TRUE(dev->alarm_flag);  // the recording controller's batch answers 11
    EXPECT_TRUE(dev->has_data);
    EXPECT_NE(dev->last_update, 0);
}

TEST_F(Fixture, RoundDoneWithoutAlarmStillEmptiesTheRules) {
    // Still records the batch through the base but answers 0 instead of 11, which must leave
    // alarm_flag false.
    struct QuietController final : RecordingController {
        int DoBatchCheckThreshold(unsigned d, const std::vector<rule_value>& r) override {
            RecordingController::DoBatchCheckThreshold(d, r);
            return 0;
        }
    };
    auto quiet = std::make_shared<QuietController>();
    auto d = std::make_shared<BlockDevice>(quiet);
    d->Init(quiet, 9, Json::Value());
    // Even a default rule makes the list non-empty; without it the final check would prove
    // nothing.
    d->rules.push_back(rule_value{});
    d->RoundDone();
    EXPECT_FALSE(d->alarm_flag);
    EXPECT_TRUE(d->rules.empty());
}

TEST_F(Fixture, RoundDoneBeforeAnyReadingReportsAnEmptyBlock) {
    Init("{}");
    dev->RoundDone();
    // Entry 0 is the hook's note, so the block is entry 1. The size check ends the test before a
    // short list is indexed past its end.
    ASSERT_GE(ctrl->Texts().size(), 2u);
    EXPECT_EQ(ctrl->Texts()[1], "19:7,6000,,0,0");
}

TEST_F(Fixture, SameLengthReusesTheVectorOtherLengthReplacesIt) {
    dev->LoadFromBuffer("abc", 3);
    // Copies the pointer, not the bytes: three bytes over three are written in place, so this
    // holder sees "abc" turn into "xyz", while four bytes get a new vector.
    auto first = dev->data;
    dev->LoadFromBuffer("xyz", 3);
    EXPECT_EQ(dev->data, first);
    EXPECT_EQ(std::string(first->begin(), first->end()), "xyz");
    dev->LoadFromBuffer("long", 4);
    EXPECT_NE(dev->data, first);
    EXPECT_EQ(std::string(first->begin(), first->end()), "xyz");  // the holder keeps its bytes
    EXPECT_EQ(dev->data_len, 4);
}

// A reading of length 0 counts as received: the call returns 1 and data points to an empty vector
// instead of staying null.
TEST_F(Fixture, EmptyReadingStillMarksData) {
    EXPECT_EQ(dev->LoadFromBuffer("", 0), 1);
    EXPECT_TRUE(dev->has_data);
    EXPECT_NE(dev->last_update, 0);
    EXPECT_EQ(dev->data_len, 0);
    EXPECT_TRUE(dev->data->empty());
}

// Text is read up to its first non-digit, so "2x" gives 2 and "x" gives 0, not the default. A
// null, a missing key or an appSetting that is no object gives the default 1.
TEST_F(Fixture, BModeIsReadFromNumberOrText) {
    const std::pair<const char*, int> cases[] = {
        {R"({"appSetting":{"b_mode":3}})", 3},
        {R"({"appSetting":{"b_mode":"3"}})", 3},
        {R"({"appSetting":{"b_mode":"2x"}})", 2},
        {R"({"appSetting":{"b_mode":"x"}})", 0},
        {R"({"appSetting":{"b_mode":null}})", 1},
        {R"({"appSetting":5})", 1},
        {R"({"appSetting":{}})", 1},
    };
    for (const auto& [json, mode] : cases) {
        // A new device per case, so a mode left by the previous case cannot pass for the default.
        dev = std::make_shared<BlockDevice>(ctrl);
        Init(json);
        EXPECT_EQ(dev->b_mode, mode) << json;
    }
}

// Each entry becomes NMAlarmID;ID;SignalNumber; with numbers turned into text and missing fields
// left empty, so "b" gives ";I;;". An entry that is no object, like "c", is not stored.
TEST_F(Fixture, BMode3CollectsIdentities) {
    trq::test::OutputCapture capture;
    Init(R"({"appSetting":{"b_mode":"3"},"thresholdSetting":{
        "a":{"NMAlarmID":"N1","ID":2,"SignalNumber":"3","SignalName":"门磁"},
        "b":{"ID":"I"},
        "c":7}})");
    const std::string out = capture.Out();
    EXPECT_EQ(dev->nm_alarm_ids.at("a"), "N1;2;3;");
    EXPECT_EQ(dev->nm_alarm_ids.at("b"), ";I;;");
    EXPECT_EQ(dev->nm_alarm_ids.count("c"), 0u);
    EXPECT_EQ(dev->signal_names.at("a"), "门磁");
    EXPECT_EQ(dev->signal_names.count("b"), 0u);
    // jsoncpp walks object keys in sorted order, which fixes the sequence a, b, c. A missing
    // SignalName prints no message.
    EXPECT_EQ(out,
              "here 1\nhere 2\nhere a\ntessary:a:N1;2;3; level:0 value:0\n"
              "here b\n7 NMAlarmID is missing\n7 SignalNumber is missing\ntessary:b:;I;; level:0 value:0\n"
              "here c\n");
}

TEST_F(Fixture, OtherModesPrintAndCollectNothing) {
    for (const char* mode : {"1", "2"}) {
        dev = std::make_shared<BlockDevice>(ctrl);
        trq::test::OutputCapture capture;
        // The section holds an entry that mode 3 would collect, so the empty results come from the
        // mode alone.
        Init(std::string(R"({"appSetting":{"b_mode":)") + mode + R"(},"thresholdSetting":{"a":{"ID":1}}})");
        EXPECT_EQ(capture.Out(), "");
        EXPECT_TRUE(dev->nm_alarm_ids.empty());
    }
}

}  // namespace
