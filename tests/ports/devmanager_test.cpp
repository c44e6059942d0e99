// DevManager: DI debounce, AI scaling and the report rules over a scripted
// board and a simulated clock (the passes are called directly; the loop is
// never run unless a test runs it), the sampler texts, and the port
// operations with the sp_monitor skip list.
#include "base/LogTopics.h"
#include "ports/DevManager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "tests/ports/PortFakes.h"
#include "tests/support/PortFixture.h"
#include "tests/support/PtyPair.h"
#include "tests/support/SimClock.h"

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::Not;
using trq::test::FakeBoard;
using trq::test::PtyPair;
using trq::test::RecordingBridge;
using trq::test::RecordingSerialOps;
using trq::test::RecordingSink;
using trq::test::RecordingView;
using trq::test::SimClock;

namespace {

class DevManagerTest : public trq::test::PortFixture {
  protected:
    DevManagerTest() {
        UseSimulatedClock();
        for (int i = 0; i < 12; ++i) board_.SetDI(i, '1');
        for (int i = 0; i < 8; ++i) board_.SetAI(i, 0.0f);
    }

    std::unique_ptr<DevManager> Make() { return std::make_unique<DevManager>(io_, ManagerEnv()); }
    // The board revision the manager is handed, and the board's layout.
    void Revision(int board_version) {
        options_.board_version = board_version;
        board_.SetRevision(board_version);
    }

    // One pass, one simulated second after the last.
    void Di(DevManager& m) {
        sim_->Advance(seconds(1));
        m.sample_di();
    }
    void Ai(DevManager& m) {
        sim_->Advance(seconds(1));
        m.sample_ai();
    }
    size_t ReportCount() const { return sink_->Reports().size(); }
    RecordingSink::Report LastReport() const { return sink_->Reports().back(); }
    // The loop is never run: re-armed timers stay pending.
};

struct DebounceCase {
    const char* name;
    const char* readings;  // DI channel 0, one character per pass
    const char* reports;   // per pass: the reported state of channel 0, or '.' for no report
};

class DebounceTest : public DevManagerTest, public ::testing::WithParamInterface<DebounceCase> {};

TEST_P(DebounceTest, ReportsFollowTheDebouncedState) {
    const DebounceCase& c = GetParam();
    auto m = Make();
    m->Start();  // the AI pass sets the baseline; reports start with the first DI pass
    std::string got;
    for (const char* r = c.readings; *r; ++r) {
        board_.SetDI(0, *r);
        const size_t before = ReportCount();
        Di(*m);
        if (ReportCount() == before) {
            got += '.';
        } else {
            ASSERT_EQ(ReportCount(), before + 1);
            got += LastReport().di[0];
        }
    }
    EXPECT_EQ(got, c.reports);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DebounceTest,
    ::testing::Values(DebounceCase{"ZeroFromTheStartIsReportedOnTheSecondPass", "0000", "10.."},
                      DebounceCase{"OnePassGlitchIsNeverReported", "10111", "1...."},
                      DebounceCase{"TwoDifferingPassesReportInTheSecond", "1100", "1..0"},
                      DebounceCase{"ChangeAndBackIsAcceptedAfterTwoMore", "10011", "1.0.1"},
                      DebounceCase{"NoChangeRepeatsAfterEightSeconds", "1111111111", "1.......1."}),
    [](const auto& info) { return std::string(info.param.name); });

struct ScaleCase {
    const char* name;
    int board_version;
    int channel;     // AI channel in the report
    int source;      // HAL index the channel reads
    float first;     // reading of the baseline pass
    float second;    // reading of the pass under test
    int expected;    // scaled value reported
    bool text_line;  // the pass's text shows the channel
};

class ScaleTest : public DevManagerTest, public ::testing::WithParamInterface<ScaleCase> {};

TEST_P(ScaleTest, ReadingIsScaledClampedOrSkipped) {
    const ScaleCase& c = GetParam();
    Revision(c.board_version);
    board_.SetAI(c.channel, 1.0f);  // the channel has a reading of its own
    board_.SetAI(c.source, c.first);
    auto view = std::make_shared<RecordingView>();
    auto m = Make();
    m->SetLiveView(100, view);
    m->Start();
    Di(*m);
    board_.SetAI(c.source, c.second);
    Ai(*m);
    ASSERT_GE(ReportCount(), 1u);
    const auto report = LastReport();
    ASSERT_GT(report.ai.size(), static_cast<size_t>(c.channel));
    EXPECT_EQ(report.ai[c.channel], c.expected);
    const std::string text = view->Texts().back().first;
    const std::string line = "ai[" + std::to_string(c.channel) + "]:" + std::to_string(c.expected) + "\n";
    if (c.text_line) {
        EXPECT_THAT(text, HasSubstr(line));
    } else {
        EXPECT_THAT(text, Not(HasSubstr("ai[" + std::to_string(c.channel) + "]:")));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ScaleTest,
    ::testing::Values(ScaleCase{"HalfRange", 1, 0, 0, 0.0f, 2.5f, 5000, true},
                      ScaleCase{"FullRange", 1, 1, 1, 0.0f, 5.0f, 10000, true},
                      ScaleCase{"NoReadingKeepsThePreviousValue", 1, 2, 2, 2.5f, -1.0f, 5000, false},
                      ScaleCase{"SmallNegativeIsNoReading", 1, 2, 2, 2.5f, -0.5f, 5000, false},
                      ScaleCase{"NaNIsNoReading", 1, 2, 2, 2.5f, std::nanf(""), 5000, false},
                      ScaleCase{"OverRangeClampsInsteadOfWrapping", 1, 3, 3, 0.0f, 40.0f, 65535, true},
                      ScaleCase{"Board10VoltageChannel", 10, 6, 6, 0.0f, 60.0f, 10000, true},
                      ScaleCase{"Board10VoltageChannel7", 10, 7, 7, 0.0f, 30.0f, 5000, true},
                      ScaleCase{"Board10Temperature", 10, 8, 8, 0.0f, 20.0f, 5000, false},
                      ScaleCase{"Board10Humidity", 10, 9, 9, 0.0f, 55.0f, 5500, false},
                      ScaleCase{"Board10TemperatureWithoutReading", 10, 8, 8, 20.0f, -1.0f, 5000, false},
                      ScaleCase{"Board13VoltageFromIndex200", 13, 6, 200, 0.0f, 30.0f, 5000, true},
                      ScaleCase{"Board13VoltageFromIndex202", 13, 7, 202, 0.0f, 60.0f, 10000, true},
                      ScaleCase{"Board13TemperatureIsNeverSkipped", 13, 8, 100, 20.0f, -1.0f, 3250, false},
                      ScaleCase{"Board13TemperatureBelowRangeClamps", 13, 8, 100, 20.0f, -50.0f, 0, false},
                      ScaleCase{"Board13Humidity", 13, 9, 101, 0.0f, 55.0f, 5500, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DevManagerTest, Board10CarriesTemperatureAndHumidityInDiBytes8To11) {
    Revision(10);
    board_.SetAI(8, 20.0f);  // 5000 = 0x1388
    board_.SetAI(9, 55.0f);  // 5500 = 0x157C
    auto m = Make();
    m->Start();
    Di(*m);
    EXPECT_EQ(ReportCount(), 0u);  // no DI report before the first AI report
    Ai(*m);
    ASSERT_EQ(ReportCount(), 1u);
    auto r = LastReport();
    ASSERT_EQ(r.ai.size(), 10u);
    EXPECT_EQ(r.ai[8], 5000);
    EXPECT_EQ(r.ai[9], 5500);
    EXPECT_EQ(r.di.substr(8), std::string("\x88\x13\x7C\x15", 4));
    Di(*m);
    ASSERT_EQ(ReportCount(), 2u);
    r = LastReport();
    EXPECT_EQ(r.ai.size(), 10u);
    EXPECT_EQ(r.di.substr(8), std::string("\x88\x13\x7C\x15", 4));
    EXPECT_EQ(r.di.substr(0, 8), "11111111");
}

// Temperature and humidity ride in the reported frame only: the debounce
// compares DI readings with DI readings, so inputs that do not change are
// reported again only after 8 seconds, not every second pass.
class ExtraChannelBoardTest : public DevManagerTest, public ::testing::WithParamInterface<int> {};

TEST_P(ExtraChannelBoardTest, UnchangedInputsAreReportedOnlyAfterEightSeconds) {
    Revision(GetParam());
    for (int i : {8, 9, 100, 101}) board_.SetAI(i, 30.0f);
    for (int i : {100, 101}) board_.SetDI(i, '1');  // board 13's DI 6 and 7
    auto m = Make();
    m->Start();
    Di(*m);
    Ai(*m);  // the first AI report, which DI reports wait for
    std::string got;
    for (int pass = 0; pass < 10; ++pass) {
        const size_t before = ReportCount();
        Di(*m);
        got += ReportCount() > before ? 'D' : '.';
    }
    EXPECT_EQ(got, "D.......D.");
    const auto r = LastReport();
    EXPECT_EQ(r.di.substr(0, 8), "11111111");
    // 30 degrees: 5833 = 0x16C9; 30 percent: 3000 = 0x0BB8.
    EXPECT_EQ(r.di.substr(8), std::string("\xC9\x16\xB8\x0B", 4));
}

INSTANTIATE_TEST_SUITE_P(Boards, ExtraChannelBoardTest, ::testing::Values(10, 13),
                         [](const auto& info) { return "Board" + std::to_string(info.param); });

TEST_F(DevManagerTest, Board13TakesDi6And7FromIndexes100And101) {
    Revision(13);
    board_.SetDI(100, '0');
    board_.SetDI(101, '1');
    board_.SetDI(6, '1');
    board_.SetDI(7, '0');
    auto m = Make();
    m->Start();
    Di(*m);
    Ai(*m);  // first AI report
    Di(*m);
    Di(*m);
    const auto r = LastReport();
    EXPECT_EQ(r.di[6], '0');
    EXPECT_EQ(r.di[7], '1');
}

// The log_dev lines of an AI pass, in order, on a plain board, on one with
// the climate pair at its own indexes and on one with its own voltage
// inputs and sensor.
struct AiTraceCase {
    int board_version;
    const char* lines;
};

class AiTraceTest : public DevManagerTest, public ::testing::WithParamInterface<AiTraceCase> {};

TEST_P(AiTraceTest, AiPassLogsEveryStageInOrder) {
    Revision(GetParam().board_version);
    trq::SetLogOn(trq::LogTopic::kDevice, true);
    for (int i = 0; i < 8; ++i) board_.SetAI(i, 1.0f);
    board_.SetAI(8, 20.0f);
    board_.SetAI(9, 55.0f);
    board_.SetAI(100, 20.0f);
    board_.SetAI(101, 55.0f);
    board_.SetAI(200, 30.0f);
    board_.SetAI(202, 60.0f);
    auto m = Make();
    m->Start();
    Di(*m);
    testing::internal::CaptureStdout();
    Ai(*m);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), GetParam().lines);
}

#define TRQ_PLAIN_AI(i) "AI[" #i "]'s value is 1\nai_[" #i "]:2000\n"
#define TRQ_PLAIN_AI0_5 TRQ_PLAIN_AI(0) TRQ_PLAIN_AI(1) TRQ_PLAIN_AI(2) TRQ_PLAIN_AI(3) TRQ_PLAIN_AI(4) TRQ_PLAIN_AI(5)

INSTANTIATE_TEST_SUITE_P(
    Boards, AiTraceTest,
    ::testing::Values(
        AiTraceCase{1, "DevManager sample_ai:0\n" TRQ_PLAIN_AI0_5 TRQ_PLAIN_AI(6) TRQ_PLAIN_AI(7)
                       "01 ai_[0]:2000\n1 ai_[0]:2000\n2 ai_[0]:2000\nlast ai send diff 2\n4 ai_[0]:2000\n"},
        AiTraceCase{10, "DevManager sample_ai:0\n" TRQ_PLAIN_AI0_5
                        "AI[6]'s value is 1\nai_[6]:166\nAI[7]'s value is 1\nai_[7]:166\n"
                        "01 ai_[0]:2000\n"
                        "AI[8]'s value is 20\nai_[8]:5000\nAI[9]'s value is 55\nai_[9]:5500\n"
                        "1 ai_[0]:2000\n2 ai_[0]:2000\nlast ai send diff 2\n3 ai_[0]:2000\n"},
        AiTraceCase{13, "DevManager sample_ai:0\n" TRQ_PLAIN_AI0_5
                        "AI[6]'s value is 1\n818PRO Voltage AI[6]'s value is 30\nai_[6]:5000\n"
                        "AI[7]'s value is 1\n818PRO Voltage AI[7]'s value is 60\nai_[7]:10000\n"
                        "01 ai_[0]:2000\n001 ai_[0]:2000\n"
                        "818PRO Tempeature/Humid AI[8]'s value is 20\nth ai_[0]:2000\nai_[8]:5000\n"
                        "818PRO Tempeature/Humid AI[9]'s value is 55\nth ai_[0]:2000\nai_[9]:5500\n"
                        "1 ai_[0]:2000\n2 ai_[0]:2000\nlast ai send diff 2\n3 ai_[0]:2000\n"}),
    [](const auto& info) { return "Board" + std::to_string(info.param.board_version); });

#undef TRQ_PLAIN_AI0_5
#undef TRQ_PLAIN_AI

// The board, not the revision option, decides which channels are read: a
// board answering its own layout is sampled by it on any revision.
TEST_F(DevManagerTest, TheBoardsOwnLayoutDecidesChannelsAndSpans) {
    Revision(1);
    trq::SampleLayout layout = trq::SampleLayoutOfRevision(1);
    layout.di[0] = 40;
    layout.ai[1] = trq::AiSource{41, 0, 10};  // read after the channel's own reading
    layout.climate = true;
    layout.climate_ai[0].index = 42;
    layout.climate_ai[1].index = 43;
    board_.SetLayout(layout);
    board_.SetDI(0, '1');
    board_.SetDI(40, '0');
    board_.SetAI(1, 1.0f);
    board_.SetAI(41, 5.0f);   // 5000 over a 10 V span
    board_.SetAI(42, 20.0f);  // 5000 = 0x1388
    board_.SetAI(43, 55.0f);  // 5500 = 0x157C
    auto m = Make();
    m->Start();
    Di(*m);
    EXPECT_EQ(ReportCount(), 0u);  // the climate pair: DI reports wait for the first AI report
    Di(*m);
    Ai(*m);
    ASSERT_EQ(ReportCount(), 1u);
    const auto r = LastReport();
    ASSERT_EQ(r.ai.size(), 10u);
    EXPECT_EQ(r.ai[1], 5000);
    EXPECT_EQ(r.ai[8], 5000);
    EXPECT_EQ(r.ai[9], 5500);
    EXPECT_EQ(r.di[0], '0');
    EXPECT_EQ(r.di.substr(8), std::string("\x88\x13\x7C\x15", 4));
}

TEST_F(DevManagerTest, AiChangeOf150IsNoReportAnd151Is) {
    board_.SetAI(0, 2.5f);
    auto view = std::make_shared<RecordingView>();
    auto m = Make();
    m->SetLiveView(100, view);
    m->Start();
    Di(*m);
    Ai(*m);
    const size_t base = ReportCount();
    board_.SetAI(0, 2.575f);
    Ai(*m);
    ASSERT_THAT(view->Texts().back().first, HasSubstr("ai[0]:5150\n"));
    EXPECT_EQ(ReportCount(), base);
    board_.SetAI(0, 2.5755f);
    Ai(*m);
    ASSERT_THAT(view->Texts().back().first, HasSubstr("ai[0]:5151\n"));
    ASSERT_EQ(ReportCount(), base + 1);
    EXPECT_EQ(LastReport().ai[0], 5151);
}

TEST_F(DevManagerTest, DiAndAiRepeatEightSecondsAfterTheirOwnLastReport) {
    auto m = Make();
    m->Start();
    std::string kinds;  // which pass reported, second by second
    auto pass = [&](bool di) {
        const size_t before = ReportCount();
        if (di) {
            m->sample_di();
        } else {
            m->sample_ai();
        }
        kinds += ReportCount() > before ? (di ? 'D' : 'A') : '.';
    };
    sim_->Advance(seconds(1));
    pass(true);  // t=1: first DI report
    sim_->Advance(milliseconds(500));
    pass(false);  // t=1.5: first AI report
    for (int t = 2; t <= 10; ++t) {
        sim_->Advance(milliseconds(500));
        pass(true);
        sim_->Advance(milliseconds(500));
        pass(false);
    }
    // DI again at t=9, AI again at t=9.5.
    EXPECT_EQ(kinds,
              "DA"
              ".............."
              "DA"
              "..");
}

TEST_F(DevManagerTest, RefusedReportsAreSentAgain) {
    board_.SetAI(0, 1.0f);
    auto m = Make();
    m->Start();
    sink_->SetResult(0);
    Di(*m);
    Di(*m);
    EXPECT_EQ(ReportCount(), 2u);  // no DI report accepted yet: every pass tries
    sink_->SetResult(1);
    Di(*m);
    Di(*m);
    EXPECT_EQ(ReportCount(), 3u);

    Ai(*m);  // first AI report, accepted
    ASSERT_EQ(ReportCount(), 4u);
    sink_->SetResult(0);
    board_.SetAI(0, 2.0f);
    Ai(*m);
    Ai(*m);
    EXPECT_EQ(ReportCount(), 6u);  // the change is seen again by the next pass
    sink_->SetResult(1);
    Ai(*m);
    Ai(*m);
    EXPECT_EQ(ReportCount(), 7u);
    EXPECT_EQ(LastReport().ai[0], 4000);
}

TEST_F(DevManagerTest, SamplerTextsAreExact) {
    board_.SetDI(3, '0');
    board_.SetDI(11, -1);  // no such input
    board_.SetAI(0, 2.5f);
    board_.SetAI(5, -1.0f);
    auto view = std::make_shared<RecordingView>();
    auto m = Make();
    EXPECT_EQ(m->SetLiveView(100, view), 0);
    m->Start();
    Di(*m);
    const auto texts = view->Texts();
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_TRUE(trq::test::IsStampedText(texts[0].first, " DevManager::sample_ai")) << texts[0].first;
    EXPECT_EQ(texts[1].first, "ai[0]:5000\nai[1]:0\nai[2]:0\nai[3]:0\nai[4]:0\nai[6]:0\nai[7]:0\n");
    EXPECT_TRUE(trq::test::IsStampedText(texts[2].first, " DevManager::sample_di")) << texts[2].first;
    EXPECT_EQ(texts[3].first,
              "di[0]: 49\ndi[1]: 49\ndi[2]: 49\ndi[3]: 48\ndi[4]: 49\ndi[5]: 49\ndi[6]: 49\ndi[7]: 49\n"
              "di[8]: 49\ndi[9]: 49\ndi[10]: 49\ndi[11]: 255\n");
}

TEST_F(DevManagerTest, ASecondSamplerRegistrationReplacesTheFirst) {
    auto first = std::make_shared<RecordingView>();
    auto second = std::make_shared<RecordingView>();
    auto port_view = std::make_shared<RecordingView>();
    auto m = Make();
    m->SetLiveView(100, first);
    Di(*m);
    m->SetLiveView(30, second);
    m->SetLiveView(29, port_view);  // port 29's live view, not the sampler
    Di(*m);
    EXPECT_EQ(first->Texts().size(), 2u);
    EXPECT_EQ(second->Texts().size(), 2u);
    EXPECT_TRUE(port_view->Texts().empty());
    EXPECT_EQ(m->ClearLiveView(100), 0);
    Di(*m);
    EXPECT_EQ(second->Texts().size(), 2u);
    // A session that has gone is skipped, and the pass goes on.
    m->SetLiveView(100, second);
    std::weak_ptr<RecordingView> gone = second;
    second.reset();
    const int reads = board_.di_reads();
    Di(*m);
    EXPECT_TRUE(gone.expired());
    EXPECT_EQ(board_.di_reads(), reads + 1);
    EXPECT_EQ(CacheWrites().size(), 4u);  // every pass refreshed the liveness key
}

TEST_F(DevManagerTest, DiPassKeepsTheLivenessKeyFreshAndSkipsOnAFailedRead) {
    auto m = Make();
    m->Start();
    board_.SetStatus(1, 0);
    testing::internal::CaptureStdout();
    Di(*m);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("DevManager sample_di:1\n"));
    EXPECT_EQ(ReportCount(), 0u);
    board_.SetStatus(0, 0);
    Di(*m);
    EXPECT_EQ(ReportCount(), 1u);
    const auto cache = CacheWrites();
    ASSERT_EQ(cache.size(), 2u);
    for (const auto& w : cache) {
        EXPECT_EQ(w.key, "feed_php_dog");
        EXPECT_EQ(w.value, "trqdevice");
        EXPECT_EQ(w.expiry, 60u);
    }
}

TEST_F(DevManagerTest, FailedAiReadSkipsThePass) {
    board_.SetAI(0, 2.5f);
    board_.SetStatus(0, 1);
    auto m = Make();
    m->Start();  // no baseline: the read failed
    Di(*m);
    EXPECT_EQ(ReportCount(), 0u);
    board_.SetStatus(0, 0);
    Ai(*m);
    Di(*m);
    ASSERT_EQ(ReportCount(), 2u);
    EXPECT_EQ(LastReport().ai[0], 5000);
}

struct StartCase {
    int board_version;
    int ai_reads;    // by Start
    bool di_posted;  // a DI pass waits on the loop
};

class StartTest : public DevManagerTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartTest, StartSamplesByBoardVersion) {
    const StartCase& c = GetParam();
    Revision(c.board_version);
    auto m = Make();
    m->Start();
    EXPECT_EQ(board_.ai_reads(), c.ai_reads);
    io_.poll();  // runs the posted DI pass, not the timers
    EXPECT_EQ(board_.di_reads(), c.di_posted ? 1 : 0);
    EXPECT_EQ(CacheWrites().size(), c.di_posted ? 1u : 0u);
    if (c.board_version == 6 || c.board_version == 11) {
        ASSERT_EQ(ReportCount(), 1u);  // baseline without AIs: the first DI pass reports
        EXPECT_EQ(LastReport().ai, std::vector<unsigned short>(8, 0));
    }
    if (c.board_version == 7) {
        EXPECT_EQ(ReportCount(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, StartTest,
                         ::testing::Values(StartCase{1, 1, true}, StartCase{7, 0, false},
                                           StartCase{6, 0, true}, StartCase{11, 0, true},
                                           StartCase{10, 1, true}),
                         [](const auto& info) { return "Board" + std::to_string(info.param.board_version); });

// The sampler re-arms its timers with the interval the manager was handed:
// at 0 the passes follow one another, at 99 seconds none comes after the
// first.
TEST_F(DevManagerTest, TheSamplerRunsAtTheHandedInterval) {
    struct Case {
        int diai_interval;
        bool repeats;
    };
    for (const Case c : {Case{0, true}, Case{99, false}}) {
        SCOPED_TRACE(c.diai_interval);
        options_.diai_interval = c.diai_interval;
        const int before = board_.di_reads();
        auto m = Make();
        m->Start();
        for (int i = 0; i < 20; ++i) io_.poll_one();
        const int passes = board_.di_reads() - before;
        if (c.repeats) {
            EXPECT_GT(passes, 2);
        } else {
            EXPECT_EQ(passes, 1);
        }
        m.reset();
        io_.restart();
        io_.poll();  // the cancelled timers' handlers
        io_.restart();
    }
}

TEST(DiAiInterval, SecondsUpTo99AndMillisecondsFrom100) {
    EXPECT_EQ(trq::DiAiInterval(1), seconds(1));
    EXPECT_EQ(trq::DiAiInterval(99), seconds(99));
    EXPECT_EQ(trq::DiAiInterval(100), milliseconds(100));
    EXPECT_EQ(trq::DiAiInterval(1000), milliseconds(1000));
    EXPECT_EQ(trq::DiAiInterval(0), milliseconds(0));
}

TEST_F(DevManagerTest, MonitoredPortsAreLeftAloneAndGetNoPortObject) {
    options_.sp_monitor = {2};
    auto m = Make();
    const auto before = sim_->Elapsed();
    EXPECT_EQ(m->OpenSP(2, 9600, 8, 1), 1);
    EXPECT_EQ(m->WriteSP(2, reinterpret_cast<const unsigned char*>("x"), 1, 0), 1);
    EXPECT_EQ(m->CloseSP(2), 1);
    m->DelayData(2, 1000);
    EXPECT_EQ(m->GetBaudRate(2), 0);
    EXPECT_EQ(sim_->Elapsed(), before);
    EXPECT_TRUE(ops_.Events().empty());
    EXPECT_TRUE(board_.node_lookups().empty());
}

TEST_F(DevManagerTest, PortOperationsReachTheLineAndTheRealOpenResult) {
    PtyPair pty;
    board_.SetNode(1, pty.slavePath());
    auto m = Make();
    EXPECT_EQ(m->OpenSP(4, 9600, 8, 1), 0);  // the board has no port 4
    ASSERT_EQ(m->OpenSP(1, 9600, 8, 1), 1);
    EXPECT_EQ(m->GetBaudRate(1), 9600);
    auto bridge = std::make_shared<RecordingBridge>();
    EXPECT_EQ(m->SetBridge(1, bridge), 0);
    EXPECT_EQ(m->WriteSP(1, reinterpret_cast<const unsigned char*>("ping"), 4, 0), 1);
    EXPECT_EQ(pty.ReadMaster(4), "ping");
    ASSERT_EQ(bridge->Chunks().size(), 1u);
    EXPECT_EQ(m->ClearBridge(1), 0);
    const auto before = sim_->Elapsed();
    m->DelayData(1, 10);
    EXPECT_EQ(sim_->Elapsed() - before, std::chrono::microseconds(5000));
    EXPECT_EQ(m->GetSPDev(1), m->GetSPDev(1));
    EXPECT_EQ(m->CloseSP(1), 1);
    EXPECT_FALSE(m->GetSPDev(1)->IsOpen());
}

TEST_F(DevManagerTest, InjectedBytesTakeTheReceivePathWithThePortsLiveView) {
    auto view = std::make_shared<RecordingView>();
    auto m = Make();
    m->SetLiveView(2, view);
    m->InjectRecv(2, reinterpret_cast<const unsigned char*>("\x10\x20"), 2);
    ASSERT_EQ(sink_->Chunks().size(), 1u);
    EXPECT_EQ(sink_->Chunks()[0].port, 2);
    EXPECT_EQ(sink_->Chunks()[0].bytes, "\x10\x20");
    ASSERT_EQ(view->Texts().size(), 1u);
    EXPECT_EQ(view->Texts()[0].first, "RECV: 10 20 ");
}

TEST_F(DevManagerTest, SinkSetAfterThePortsExistStillReceives) {
    DevManager::Env env = ManagerEnv();
    env.sink = nullptr;  // set once the port exists
    DevManager m(io_, env);
    auto port = m.GetSPDev(0);
    m.SetDataSink(sink_);
    m.InjectRecv(0, reinterpret_cast<const unsigned char*>("a"), 1);
    EXPECT_EQ(sink_->Chunks().size(), 1u);
}

TEST_F(DevManagerTest, SetDoPassesTheBoardsResultOn) {
    auto m = Make();
    board_.SetDoResult(0);
    EXPECT_EQ(m->SetDO(2, '1'), 0);
    board_.SetDoResult(-1);
    EXPECT_EQ(m->SetDO(7, '0'), -1);
    const auto writes = board_.do_writes();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0], std::make_pair(2, '1'));
    EXPECT_EQ(writes[1], std::make_pair(7, '0'));
}

}  // namespace
