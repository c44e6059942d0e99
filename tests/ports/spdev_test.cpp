// SPDev over a pseudo-terminal pair: the data path on the line, the receive
// path to the listeners and the device core, the terminal settings each open
// and parity mode asks for (checked at the recording layer, since a pty
// carries no parity), and the failure paths.
#include "base/LogTopics.h"
#include "ports/SPDev.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "tests/ports/PortFakes.h"
#include "tests/support/DescriptorsTaken.h"
#include "tests/support/PortFixture.h"
#include "tests/support/ProcessRunner.h"
#include "tests/support/PtyPair.h"
#include "tests/support/SimClock.h"
#include "tests/support/SteppedClock.h"

using trq::test::FakeBoard;
using trq::test::PtyPair;
using trq::test::RecordingBridge;
using trq::test::RecordingSerialOps;
using trq::test::RecordingSink;
using trq::test::RecordingView;
using trq::test::SimClock;
using Kind = RecordingSerialOps::Kind;
using ::testing::HasSubstr;

namespace {

std::string Bytes(std::initializer_list<int> v) {
    std::string s;
    for (int b : v) s += static_cast<char>(b);
    return s;
}

const unsigned char* U(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

std::string ParityName(const termios& t) {
    if ((t.c_cflag & PARENB) == 0) return "none";
    if (t.c_cflag & CMSPAR) return (t.c_cflag & PARODD) ? "mark" : "space";
    return (t.c_cflag & PARODD) ? "odd" : "even";
}

std::string Hex(const std::string& bytes) {
    static const char d[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// "mark W:0102", "even/D W:01": settings applied (with /D when after the
// output drained) and bytes written, in order.
std::string Trace(const std::vector<RecordingSerialOps::Event>& events) {
    std::string out;
    for (const auto& e : events) {
        std::string item;
        if (e.kind == Kind::kSetAttr) {
            item = ParityName(e.attr) + (e.when == TCSADRAIN ? "/D" : "");
        } else if (e.kind == Kind::kWrite) {
            item = "W:" + Hex(e.bytes);
        } else {
            continue;
        }
        if (!out.empty()) out += ' ';
        out += item;
    }
    return out;
}

class SPDevTest : public trq::test::PortFixture {
  protected:
    void SetUp() override {
        board_.SetNode(0, pty_.slavePath());
        RunLoop(2);
    }

    void TearDown() override {
        if (port_) port_->close();
        port_.reset();
        PortFixture::TearDown();
    }

    std::shared_ptr<SPDev> MakePort(int index = 0) {
        return std::make_shared<SPDev>(io_, index, PortEnv(index));
    }

    std::shared_ptr<SPDev> port_;
};

TEST_F(SPDevTest, WrittenBytesArriveInOrderOnTheLine) {
    UseSimulatedClock();
    port_ = MakePort();
    ASSERT_EQ(port_->open(9600, 8, 1), 1);
    const std::string a = Bytes({0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD});
    const std::string b = Bytes({0x7E, 0x32, 0x30, 0x0D});
    const std::string c(300, '\x55');
    EXPECT_EQ(port_->Write(U(a), static_cast<int>(a.size()), 0), 1);
    EXPECT_EQ(port_->Write(U(b), static_cast<int>(b.size()), 1), 1);
    EXPECT_EQ(port_->Write(U(c), static_cast<int>(c.size()), 2), 1);
    EXPECT_EQ(pty_.ReadMaster(a.size() + b.size() + c.size()), a + b + c);
}

TEST_F(SPDevTest, WriteCopiesToBothListenersBeforeTheBytesGoOut) {
    UseSimulatedClock();
    port_ = MakePort();
    auto bridge = std::make_shared<RecordingBridge>();
    auto view = std::make_shared<RecordingView>();
    port_->SetBridge(bridge);
    port_->SetLiveView(view);
    ASSERT_EQ(port_->open(9600, 8, 1), 1);
    ops_.Clear();

    testing::internal::CaptureStdout();
    EXPECT_EQ(port_->Write(U(Bytes({0x01, 0x0A, 0xFF})), 3, 0), 1);
    const std::string out = testing::internal::GetCapturedStdout();

    ASSERT_EQ(bridge->Chunks().size(), 1u);
    EXPECT_EQ(bridge->Chunks()[0].first, Bytes({0x01, 0x0A, 0xFF}));
    ASSERT_EQ(view->Texts().size(), 1u);
    const std::string text = view->Texts()[0].first;
    EXPECT_TRUE(trq::test::IsStampedText(text, " SEND: 01 0A FF ")) << text;
    EXPECT_THAT(out, HasSubstr("before spdev send:" + text + "\n"));
    const auto writes = ops_.Events(Kind::kWrite);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_LT(bridge->Chunks()[0].second, view->Texts()[0].second);
    EXPECT_LT(view->Texts()[0].second, writes[0].seq);
}

class SPDevReceiveTest : public SPDevTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SPDevReceiveTest, ChunkGoesToBridgeThenLiveViewThenDeviceCore) {
    const bool sync = GetParam();
    if (sync) {
        options_.sp_sync = {0};  // real time: the reader thread waits on the line
    } else {
        UseSimulatedClock();
    }
    port_ = MakePort();
    EXPECT_EQ(port_->sync_mode(), sync);
    auto bridge = std::make_shared<RecordingBridge>();
    auto view = std::make_shared<RecordingView>();
    port_->SetBridge(bridge);
    port_->SetLiveView(view);
    ASSERT_EQ(port_->open(9600, 8, 1), 1);

    pty_.WriteMaster(Bytes({0x01, 0x02, 0x0A}));
    ASSERT_EQ(sink_->WaitBytes(0, 3), Bytes({0x01, 0x02, 0x0A}));
    const auto chunks = sink_->Chunks();
    ASSERT_EQ(chunks.size(), 1u);
    ASSERT_EQ(bridge->Chunks().size(), 1u);
    ASSERT_EQ(view->Texts().size(), 1u);
    EXPECT_EQ(bridge->Chunks()[0].first, Bytes({0x01, 0x02, 0x0A}));
    EXPECT_EQ(view->Texts()[0].first, "RECV: 01 02 0A ");
    EXPECT_LT(bridge->Chunks()[0].second, view->Texts()[0].second);
    EXPECT_LT(view->Texts()[0].second, chunks[0].seq);

    // A bridge that has gone and a cleared live view: the core still gets it.
    bridge.reset();
    port_->ClearLiveView();
    pty_.WriteMaster("xyz");
    EXPECT_EQ(sink_->WaitBytes(0, 6), Bytes({0x01, 0x02, 0x0A}) + "xyz");
    EXPECT_EQ(view->Texts().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(ReadModes, SPDevReceiveTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Sync" : "Async"; });

struct ParityCase {
    const char* name;
    int board_version;
    std::vector<std::pair<int, std::string>> writes;  // (parity, bytes)
    const char* trace;
};

class SPDevParityTest : public SPDevTest, public ::testing::WithParamInterface<ParityCase> {};

TEST_P(SPDevParityTest, SettingsAndBytesFollowTheParityMode) {
    const ParityCase& c = GetParam();
    UseSimulatedClock();
    options_.board_version = c.board_version;
    port_ = MakePort();
    ASSERT_EQ(port_->open(9600, 8, 1), 1);
    ops_.Clear();
    std::string sent;
    for (const auto& w : c.writes) {
        EXPECT_EQ(port_->Write(U(w.second), static_cast<int>(w.second.size()), w.first), 1);
        sent += w.second;
    }
    EXPECT_EQ(Trace(ops_.Events()), c.trace);
    EXPECT_EQ(pty_.ReadMaster(sent.size()), sent);
}

// The timed form of the same writes (a caller on an event loop) gives the
// same settings and bytes.
TEST_P(SPDevParityTest, TimedWritesGiveTheSameSettingsAndBytes) {
    const ParityCase& c = GetParam();
    UseSimulatedClock();
    options_.board_version = c.board_version;
    port_ = MakePort();
    ASSERT_EQ(port_->open(9600, 8, 1), 1);
    sim_->Advance(std::chrono::milliseconds(50));  // past the open's pause
    ops_.Clear();
    std::string sent;
    for (const auto& w : c.writes) {
        std::promise<int> done;
        port_->WriteTimed(std::vector<unsigned char>(w.second.begin(), w.second.end()), w.first,
                          io_.get_executor(), [&done](int r) { done.set_value(r); });
        EXPECT_EQ(done.get_future().get(), 1);
        sent += w.second;
    }
    EXPECT_EQ(Trace(ops_.Events()), c.trace);
    EXPECT_EQ(pty_.ReadMaster(sent.size()), sent);
}

// Every switch of parity waits until what was written before it has gone
// out (/D), so the frame before keeps its own settings.
INSTANTIATE_TEST_SUITE_P(
    Table, SPDevParityTest,
    ::testing::Values(
        ParityCase{"StickMarkOnBoard10", 10, {{3, Bytes({0x01, 0x02})}}, "mark/D W:0102"},
        ParityCase{"StickSpaceOnBoard10", 10, {{4, Bytes({0x01})}}, "space/D W:01"},
        ParityCase{"EvenAfterMarkLeavesNoStickParity", 10, {{3, "\x01"}, {1, "\x02"}}, "mark/D W:01 even/D W:02"},
        ParityCase{"Odd", 10, {{2, "\x05"}}, "odd/D W:05"},
        ParityCase{"SameParityTwiceSwitchesOnce", 10, {{1, "\x01"}, {1, "\x02"}}, "even/D W:01 W:02"},
        ParityCase{"UnknownParityWritesWithout", 10, {{1, "\x01"}, {5, "\x02"}}, "even/D W:01 none/D W:02"},
        ParityCase{"NoneAtFirstSwitchesNothing", 1, {{0, "\x01"}}, "W:01"},
        ParityCase{"EmulatedMarkPerByteOnBoard11", 11, {{3, Bytes({0x01, 0x02})}}, "even/D W:01 even/D W:02"},
        ParityCase{"EmulatedMarkOfEvenByte", 11, {{3, "\x03"}}, "odd/D W:03"},
        ParityCase{"EmulatedSpaceOfEvenByte", 11, {{4, "\x03"}}, "even/D W:03"},
        ParityCase{"EmulatedSpaceOfOddByte", 11, {{4, "\x07"}}, "odd/D W:07"},
        ParityCase{"NoneAfterEmulatedMark", 11, {{3, "\x01"}, {0, "\x02"}}, "even/D W:01 none/D W:02"},
        ParityCase{"EvenOnBoard11IsOrdinary", 11, {{1, Bytes({0x01, 0x02})}}, "even/D W:0102"},
        ParityCase{"EmulatedWriteOfNothingTouchesNothing", 11, {{3, ""}}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SPDevTest, EmulatedParityBytesAreFramedBy10MsPausesAndTwoLines) {
    UseSimulatedClock();
    options_.board_version = 11;
    port_ = MakePort();
    ASSERT_EQ(port_->open(9600, 8, 1), 1);
    ops_.Clear();
    testing::internal::CaptureStdout();
    EXPECT_EQ(port_->Write(U(Bytes({0x01, 0x02})), 2, 3), 1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "SPDEv::Write 0 parity:3 2\nSPDEv::Write 0 parity:3 3\n"
              "SPDEv::Write 0 parity:3 2\nSPDEv::Write 0 parity:3 3\n");
    const auto events = ops_.Events();
    ASSERT_EQ(events.size(), 4u);  // set, write, set, write
    using std::chrono::milliseconds;
    EXPECT_EQ(events[1].at - events[0].at, milliseconds(10));
    EXPECT_EQ(events[2].at - events[1].at, milliseconds(10));
    EXPECT_EQ(events[3].at - events[2].at, milliseconds(10));
    EXPECT_EQ(events[0].attr.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
}

// The open itself does not wait: its 50 ms pause is waited by what comes
// inside it, so the first write after an open waits that pause and then its
// own.
TEST_F(SPDevTest, EveryWriteWaits50MsFirst) {
    UseSimulatedClock();
    port_ = MakePort();
    const auto opened = sim_->Elapsed();
    ASSERT_EQ(port_->open(9600, 8, 1), 1);
    EXPECT_EQ(sim_->Elapsed() - opened, std::chrono::milliseconds(0));
    EXPECT_EQ(port_->Write(U("a"), 1, 0), 1);
    EXPECT_EQ(sim_->Elapsed() - opened, std::chrono::milliseconds(100));
    const auto before = sim_->Elapsed();
    EXPECT_EQ(port_->Write(U("a"), 1, 0), 1);
    EXPECT_EQ(sim_->Elapsed() - before, std::chrono::milliseconds(50));
    port_->Delay(7);
    EXPECT_EQ(sim_->Elapsed() - before, std::chrono::microseconds(53500));
}

struct OpenCase {
    int baud, char_size, stop_bits;
    speed_t speed;
    tcflag_t size;
    bool two_stop;
};

class SPDevOpenTest : public SPDevTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(SPDevOpenTest, OpenAppliesRateSizeStopBitsAndNoParityOrFlowControl) {
    const OpenCase& c = GetParam();
    UseSimulatedClock();
    port_ = MakePort();
    ASSERT_EQ(port_->open(c.baud, c.char_size, c.stop_bits), 1);
    EXPECT_TRUE(port_->IsOpen());
    EXPECT_EQ(port_->GetBaudRate(), c.baud);
    const auto events = ops_.Events();
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[0].kind, Kind::kOpen);
    EXPECT_EQ(events[0].bytes, pty_.slavePath());
    EXPECT_EQ(events[1].kind, Kind::kFlush);
    EXPECT_EQ(events[1].when, TCIOFLUSH);
    ASSERT_EQ(events[2].kind, Kind::kSetAttr);
    const termios& t = events[2].attr;
    EXPECT_EQ(cfgetospeed(&t), c.speed);
    EXPECT_EQ(cfgetispeed(&t), c.speed);
    EXPECT_EQ(t.c_cflag & CSIZE, c.size);
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.two_stop);
    EXPECT_EQ(t.c_cflag & (PARENB | PARODD | CMSPAR | CRTSCTS), 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF), 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, SPDevOpenTest,
                         ::testing::Values(OpenCase{9600, 8, 1, B9600, CS8, false},
                                           OpenCase{19200, 7, 2, B19200, CS7, true},
                                           OpenCase{2400, 5, 1, B2400, CS5, false},
                                           OpenCase{115200, 6, 2, B115200, CS6, true}));

TEST_F(SPDevTest, OpenAtTheSameRateChangesNothingAndAnotherRateReopens) {
    UseSimulatedClock();
    port_ = MakePort();
    ASSERT_EQ(port_->open(9600, 8, 1), 1);
    ops_.Clear();
    EXPECT_EQ(port_->open(9600, 7, 2), 1);
    EXPECT_TRUE(ops_.Events().empty());

    EXPECT_EQ(port_->open(19200, 8, 1), 1);
    const auto events = ops_.Events();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].kind, Kind::kClose);
    EXPECT_EQ(events[1].kind, Kind::kOpen);
    EXPECT_EQ(events[2].kind, Kind::kFlush);
    ASSERT_EQ(events[3].kind, Kind::kSetAttr);
    EXPECT_EQ(cfgetospeed(&events[3].attr), static_cast<speed_t>(B19200));
    EXPECT_EQ(port_->Write(U("ok"), 2, 0), 1);
    EXPECT_EQ(pty_.ReadMaster(2), "ok");
}

struct BadOpenCase {
    int baud, char_size, stop_bits;
    const char* reason;
};

class SPDevBadOpenTest : public SPDevTest, public ::testing::WithParamInterface<BadOpenCase> {};

TEST_P(SPDevBadOpenTest, FailsLeavesThePortClosedAndSaysWhy) {
    const BadOpenCase& c = GetParam();
    UseSimulatedClock();
    trq::SetLogOn(trq::LogTopic::kSerial, true);
    port_ = MakePort();
    testing::internal::CaptureStdout();
    EXPECT_EQ(port_->open(c.baud, c.char_size, c.stop_bits), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr(std::string("in SPDev open dc failed ") + c.reason + "\n"));
    EXPECT_FALSE(port_->IsOpen());
    const auto opens = ops_.Events(Kind::kOpen);
    const auto closes = ops_.Events(Kind::kClose);
    ASSERT_EQ(opens.size(), 1u);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].fd, opens[0].fd);
    // The next open tries again.
    EXPECT_EQ(port_->open(9600, 8, 1), 1);
    EXPECT_TRUE(port_->IsOpen());
}

INSTANTIATE_TEST_SUITE_P(Table, SPDevBadOpenTest,
                         ::testing::Values(BadOpenCase{12345, 8, 1, "Invalid argument"},
                                           BadOpenCase{9600, 8, 3, "Operation not supported"},
                                           BadOpenCase{9600, 9, 1, "invalid character_size value"},
                                           BadOpenCase{9600, 4, 1, "invalid character_size value"}));

TEST_F(SPDevTest, MissingNodeFailsAndALaterOpenSucceedsOnceItExists) {
    UseSimulatedClock();
    trq::test::TempDir dir;
    const std::string node = dir.path() + "/ttyLate";
    board_.SetNode(0, node);
    port_ = MakePort();
    EXPECT_EQ(port_->device_node(), node);
    EXPECT_EQ(port_->open(9600, 8, 1), 0);
    EXPECT_FALSE(port_->IsOpen());
    EXPECT_EQ(port_->Write(U("lost"), 4, 0), 0);  // reopen fails too

    ASSERT_EQ(symlink(pty_.slavePath().c_str(), node.c_str()), 0);
    EXPECT_EQ(port_->open(9600, 8, 1), 1);
    EXPECT_EQ(port_->Write(U("late"), 4, 0), 1);
    EXPECT_EQ(pty_.ReadMaster(4), "late");
}

TEST_F(SPDevTest, PortWithoutNodeFailsToOpen) {
    UseSimulatedClock();
    port_ = MakePort(5);  // the board has no port 5
    EXPECT_EQ(port_->device_node(), "");
    EXPECT_EQ(port_->open(9600, 8, 1), 0);
    EXPECT_FALSE(port_->IsOpen());
}

TEST_F(SPDevTest, WriteToANeverOpenedPortOpensAt115200With8N1) {
    UseSimulatedClock();
    port_ = MakePort();
    EXPECT_EQ(port_->Write(U("hi"), 2, 0), 1);
    EXPECT_EQ(pty_.ReadMaster(2), "hi");
    const auto sets = ops_.Events(Kind::kSetAttr);
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(cfgetospeed(&sets[0].attr), static_cast<speed_t>(B115200));
    EXPECT_EQ(sets[0].attr.c_cflag & (CSIZE | CSTOPB | PARENB), static_cast<tcflag_t>(CS8));
}

TEST_F(SPDevTest, WriteToAClosedPortReopensAtTheLastRate) {
    UseSimulatedClock();
    port_ = MakePort();
    ASSERT_EQ(port_->open(4800, 7, 2), 1);
    port_->close();
    EXPECT_FALSE(port_->IsOpen());
    ops_.Clear();
    EXPECT_EQ(port_->Write(U("again"), 5, 0), 1);
    EXPECT_TRUE(port_->IsOpen());
    const auto sets = ops_.Events(Kind::kSetAttr);
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(cfgetospeed(&sets[0].attr), static_cast<speed_t>(B4800));
    EXPECT_EQ(sets[0].attr.c_cflag & (CSIZE | CSTOPB), static_cast<tcflag_t>(CS8));
    EXPECT_EQ(pty_.ReadMaster(5), "again");
}

TEST_F(SPDevTest, FailedAndPartialWritesAreReportedAsFailed) {
    UseSimulatedClock();
    trq::SetLogOn(trq::LogTopic::kSerial, true);
    port_ = MakePort();
    ASSERT_EQ(port_->open(9600, 8, 1), 1);

    ops_.FailWrites(1, EIO);
    testing::internal::CaptureStdout();
    EXPECT_EQ(port_->Write(U("abcd"), 4, 0), 0);
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("Port 0 Write Data Error\n"));

    ops_.FailWrites(2, EIO, 2);  // two bytes go out, then the line fails
    EXPECT_EQ(port_->Write(U("efgh"), 4, 0), 0);

    port_->close();
    options_.board_version = 11;  // the per-byte path
    port_ = MakePort();
    ASSERT_EQ(port_->open(9600, 8, 1), 1);
    ops_.FailWrites(1, EIO);
    EXPECT_EQ(port_->Write(U("i"), 1, 3), 0);

    options_.sp_sync = {1};  // the plain write of a synchronous port above board 10
    board_.SetNode(1, pty_.slavePath());
    auto sync_port = MakePort(1);
    ASSERT_EQ(sync_port->open(9600, 8, 1), 1);
    ops_.FailWrites(1, EIO);
    EXPECT_EQ(sync_port->Write(U("j"), 1, 0), 0);
    EXPECT_EQ(sync_port->Write(U("k"), 1, 0), 1);
    sync_port->close();
}

TEST_F(SPDevTest, ReadErrorIsLoggedAndReceptionResumesAtTheNextWriteOrOpen) {
    UseSimulatedClock();
    trq::SetLogOn(trq::LogTopic::kSerial, true);
    port_ = MakePort();
    ASSERT_EQ(port_->open(9600, 8, 1), 1);

    testing::internal::CaptureStdout();
    ops_.FailReads(1, EIO);
    pty_.WriteMaster("A");
    // The failed read ends the chain: "A" stays unread meanwhile.
    for (int i = 0; i < 1000 && ops_.PendingReadFailures() > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(sink_->Chunks().empty());
    EXPECT_EQ(port_->Write(U("q"), 1, 0), 1);
    EXPECT_EQ(sink_->WaitBytes(0, 1), "A");
    EXPECT_THAT(testing::internal::GetCapturedStdout(),
                HasSubstr("0 SPDev read failed Input/output error\n"));

    ops_.FailReads(1, EIO);
    pty_.WriteMaster("B");
    for (int i = 0; i < 1000 && ops_.PendingReadFailures() > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(sink_->WaitBytes(0, 2, std::chrono::milliseconds(0)), "A");
    EXPECT_EQ(port_->open(9600, 8, 1), 1);  // same rate: restarts reception only
    EXPECT_EQ(sink_->WaitBytes(0, 2), "AB");
}

// While it lives: a clock the test moves, and the timed pauses armed
// meanwhile (each runs at once and moves the clock by its length).
struct PauseClock {
    PauseClock() { Install(); }
    ~PauseClock() { Uninstall(); }
    static inline std::atomic<long long> now_us{1'000'000'000};
    static inline std::mutex mutex;
    static inline std::vector<std::chrono::microseconds> timers;
    static void Install() {
        std::lock_guard<std::mutex> lk(mutex);
        timers.clear();
        trq::SetTimeHooks(
            {[] { return trq::MonoClock::time_point(std::chrono::microseconds(now_us.load())); }, nullptr});
        trq::SetTimerHook([](std::chrono::microseconds d) {
            std::lock_guard<std::mutex> lk(mutex);
            timers.push_back(d);
            now_us += d.count();
        });
    }
    static void Uninstall() {
        trq::SetTimerHook(nullptr);
        trq::SetTimeHooks({});
    }
    static std::vector<std::chrono::microseconds> Timers() {
        std::lock_guard<std::mutex> lk(mutex);
        return timers;
    }
};

// After a chunk the port pauses 200 ms before it reads again, so the rest of
// an answer arrives whole. Input that comes after the pause is read at once,
// with no timer armed while the port was quiet; input inside it waits out
// what is left of the pause.
TEST_F(SPDevTest, InputInsideThePauseAfterAChunkWaitsItOutAndAQuietPortArmsNoTimer) {
    PauseClock clock;
    port_ = MakePort();
    ASSERT_EQ(port_->open(9600, 8, 1), 1);
    PauseClock::now_us += 50'000;  // past the pause after the open
    pty_.WriteMaster("A");
    ASSERT_EQ(sink_->WaitBytes(0, 1), "A");
    PauseClock::now_us += 300'000;  // quiet for longer than the pause
    pty_.WriteMaster("B");
    ASSERT_EQ(sink_->WaitBytes(0, 2), "AB");
    EXPECT_TRUE(PauseClock::Timers().empty());

    pty_.WriteMaster("C");  // the clock stands still: inside the pause after "B"
    ASSERT_EQ(sink_->WaitBytes(0, 3), "ABC");
    EXPECT_EQ(PauseClock::Timers(), std::vector<std::chrono::microseconds>{std::chrono::milliseconds(200)});
    const auto chunks = sink_->Chunks();
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[2].bytes, "C");
}

// A timed write holds no thread: the rest of an open's pause and the 10 ms
// around each emulated byte are timers, and it returns before the bytes go out.
TEST_F(SPDevTest, TimedWritesWaitOnTimersNotSleeps) {
    PauseClock clock;
    std::atomic<int> sleeps{0};
    trq::SetTimeHooks(
        {[] { return trq::MonoClock::time_point(std::chrono::microseconds(PauseClock::now_us.load())); },
         [&sleeps](std::chrono::microseconds) { ++sleeps; }});
    options_.board_version = 11;
    port_ = MakePort();
    ASSERT_EQ(port_->open(9600, 8, 1), 1);
    const auto opened = trq::MonotonicNow();
    ops_.Clear();
    std::promise<int> done;
    boost::asio::post(io_, [&] {
        port_->WriteTimed({0x01, 0x02}, 3, io_.get_executor(), [&done](int r) { done.set_value(r); });
    });
    EXPECT_EQ(done.get_future().get(), 1);
    EXPECT_EQ(sleeps, 0);
    using std::chrono::milliseconds;
    EXPECT_EQ(PauseClock::Timers(),
              (std::vector<std::chrono::microseconds>{milliseconds(50), milliseconds(10), milliseconds(10),
                                                      milliseconds(10), milliseconds(10)}));
    EXPECT_EQ(Trace(ops_.Events()), "even/D W:01 even/D W:02");
    // The open's pause passes before the first byte's parity is set; then
    // each setting and each byte comes 10 ms after the one before it.
    const auto events = ops_.Events();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].at - opened, milliseconds(50));
    for (std::size_t i = 1; i < events.size(); ++i) EXPECT_EQ(events[i].at - events[i - 1].at, milliseconds(10)) << i;
}

// More than a pseudo-terminal buffers, each byte telling its place.
std::string LargeFrame() {
    std::string bytes(256 * 1024, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 251);
    return bytes;
}

bool WaitUntil(const std::function<bool()>& pred, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A timed write that finds the port full waits for room without holding its
// loop: on one thread of a loop made like the daemon's sample loop
// (concurrency hint 1), a timer armed while the far end reads nothing fires,
// the write still under way; once the far end reads, every byte arrives in
// order and the write reports success.
TEST_F(SPDevTest, ATimedWriteToAFullPortLeavesItsLoopFree) {
    boost::asio::io_context loop(1);
    auto work = boost::asio::make_work_guard(loop);
    std::thread runner([&loop] { loop.run(); });
    port_ = std::make_shared<SPDev>(loop, 0, PortEnv());
    ASSERT_EQ(port_->open(9600, 8, 1), 1);
    const std::string frame = LargeFrame();
    ops_.Clear();
    std::promise<int> done;
    auto result = done.get_future();
    boost::asio::post(loop, [&] {
        port_->WriteTimed(std::vector<unsigned char>(frame.begin(), frame.end()), kParityNone, loop.get_executor(),
                          [&done](int r) { done.set_value(r); });
    });
    // The port has taken what fits: the write has met a full port.
    EXPECT_TRUE(WaitUntil([&] { return !ops_.Events(Kind::kWrite).empty(); }));

    std::promise<void> fired;
    auto timer_fired = fired.get_future();
    boost::asio::steady_timer timer(loop);
    boost::asio::post(loop, [&] {
        timer.expires_after(std::chrono::milliseconds(1));
        timer.async_wait([&fired](const boost::system::error_code&) { fired.set_value(); });
    });
    const bool loop_free = timer_fired.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    const bool still_writing = result.wait_for(std::chrono::seconds(0)) != std::future_status::ready;

    const std::string reached = pty_.ReadMaster(frame.size(), std::chrono::seconds(60));
    const bool finished = result.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(loop_free);
    EXPECT_TRUE(still_writing);
    EXPECT_TRUE(finished);
    if (finished) {
        EXPECT_EQ(result.get(), 1);
    }
    EXPECT_EQ(reached.size(), frame.size());
    EXPECT_TRUE(reached == frame);

    timer_fired.wait_for(std::chrono::seconds(60));
    port_->close();
    port_.reset();
    work.reset();
    loop.stop();
    runner.join();
}

// A write waiting for room whose loop ends under it gives its claim and its
// wait's descriptor back: the next writer writes once the line drains.
TEST_F(SPDevTest, AWriteWaitingForRoomWhoseLoopEndsGivesItsClaimBack) {
    port_ = MakePort();
    ASSERT_EQ(port_->open(9600, 8, 1), 1);
    const long open_before = trq::test::DescriptorsTaken::OpenNow();
    auto loop = std::make_unique<boost::asio::io_context>(1);
    auto work = boost::asio::make_work_guard(*loop);
    std::thread runner([&loop] { loop->run(); });
    const std::string frame = LargeFrame();
    ops_.Clear();
    std::atomic<int> told{0};
    boost::asio::post(*loop, [&] {
        port_->WriteTimed(std::vector<unsigned char>(frame.begin(), frame.end()), kParityNone, loop->get_executor(),
                          [&told](int) { ++told; });
    });
    EXPECT_TRUE(WaitUntil([&] { return !ops_.Events(Kind::kWrite).empty(); }));
    loop->stop();
    runner.join();
    work.reset();
    loop.reset();  // the waiting write goes with its loop
    EXPECT_EQ(trq::test::DescriptorsTaken::OpenNow(), open_before);
    EXPECT_EQ(told, 0);

    std::string taken;
    for (std::string got; !(got = pty_.ReadMaster(frame.size(), std::chrono::milliseconds(200))).empty();) {
        taken += got;
    }
    EXPECT_LT(taken.size(), frame.size());
    EXPECT_TRUE(frame.compare(0, taken.size(), taken) == 0);
    EXPECT_EQ(port_->Write(U("ZZ"), 2, kParityNone), 1);
    EXPECT_EQ(pty_.ReadMaster(2), "ZZ");
}

// A blocking writer that finds the port full waits for room without holding
// the port's lock: input that comes meanwhile is read on the loop and reaches
// the device core, and the frame then goes out whole.
TEST_F(SPDevTest, ABlockingWriteToAFullPortLetsTheLoopReadMeanwhile) {
    port_ = MakePort();
    ASSERT_EQ(port_->open(9600, 8, 1), 1);
    const std::string frame = LargeFrame();
    ops_.Clear();
    std::atomic<int> result{-1};
    std::thread writer([&] { result = port_->Write(U(frame), static_cast<int>(frame.size()), kParityNone); });
    EXPECT_TRUE(WaitUntil([&] { return !ops_.Events(Kind::kWrite).empty(); }));

    pty_.WriteMaster("hello");
    const std::string received = sink_->WaitBytes(0, 5, std::chrono::seconds(30));
    const bool still_writing = result == -1;

    const std::string reached = pty_.ReadMaster(frame.size(), std::chrono::seconds(60));
    writer.join();
    EXPECT_EQ(received, "hello");
    EXPECT_TRUE(still_writing);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(reached.size(), frame.size());
    EXPECT_TRUE(reached == frame);
}

// A frame part holds the port's write claim from its first byte to its last,
// its pauses included: another writer that comes in the middle of an emulated
// space frame (a blocking one on its own thread, or a timed one on the loop)
// writes after the frame's last byte, and its parity switch waits until that
// byte has gone out. The loop runs on a stepped clock in the test's thread.
class SPDevClaimTest : public trq::test::PortFixture, public ::testing::WithParamInterface<bool> {
  protected:
    // The other writer: "ZZ" timed on the loop, or blocking on a thread of
    // its own (returned) that waits for the claim meanwhile.
    std::thread StartOtherWriter(SPDev& port, std::atomic<int>& result) {
        if (GetParam()) {
            port.WriteTimed({0x5A, 0x5A}, kParityNone, io_.get_executor(), [&result](int r) { result = r; });
            return {};
        }
        std::thread other([&port, &result] { result = port.Write(U("ZZ"), 2, kParityNone); });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return other;
    }
};

TEST_P(SPDevClaimTest, AnotherWriterWaitsForTheWholeFrame) {
    const bool timed_other = GetParam();
    trq::test::SteppedClock clock;
    options_.board_version = 11;
    board_.SetNode(0, pty_.slavePath());
    auto port = std::make_shared<SPDev>(io_, 0, PortEnv());
    ASSERT_EQ(port->open(9600, 8, 1), 1);
    clock.RunFor(io_, std::chrono::milliseconds(50));  // past the open's pause
    ops_.Clear();
    std::vector<unsigned char> frame;
    for (unsigned char b = 0xA0; b <= 0xA9; ++b) frame.push_back(b);
    int frame_result = -1;
    std::atomic<int> other_result{-1};
    port->WriteTimed(frame, kParitySpace, io_.get_executor(), [&](int r) { frame_result = r; });
    clock.RunFor(io_, std::chrono::milliseconds(45));  // two bytes are out
    std::thread other = StartOtherWriter(*port, other_result);
    clock.RunFor(io_, std::chrono::seconds(1));
    if (other.joinable()) other.join();
    clock.RunFor(io_, std::chrono::milliseconds(0));
    EXPECT_EQ(frame_result, 1);
    EXPECT_EQ(other_result, 1);

    std::string stream;
    std::size_t last_frame_byte = 0, switch_to_none = 0;
    const auto events = ops_.Events();
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i].kind == Kind::kWrite) {
            stream += events[i].bytes;
            if (events[i].bytes == "\xA9") last_frame_byte = i;
        }
        if (events[i].kind == Kind::kSetAttr && !(events[i].attr.c_cflag & PARENB)) {
            switch_to_none = i;
            EXPECT_EQ(events[i].when, TCSADRAIN);
        }
    }
    EXPECT_EQ(Hex(stream), "A0A1A2A3A4A5A6A7A8A95A5A");
    EXPECT_GT(switch_to_none, last_frame_byte);
    if (timed_other) {
        EXPECT_EQ(clock.Sleeps(), std::vector<std::chrono::microseconds>{});  // no thread slept
    }
    port->close();
}

// A holder's writes (a device call's frame in parts) keep the claim between
// them: another writer that comes between two of them goes out after the
// holder's frame ends, and the holder's own later write does not wait for
// the claim it keeps.
TEST_P(SPDevClaimTest, AHoldersWritesKeepTheClaimUntilItsFrameEnds) {
    trq::test::SteppedClock clock;
    board_.SetNode(0, pty_.slavePath());
    auto port = std::make_shared<SPDev>(io_, 0, PortEnv());
    ASSERT_EQ(port->open(9600, 8, 1), 1);
    clock.RunFor(io_, std::chrono::milliseconds(50));  // past the open's pause
    ops_.Clear();
    const int holder = 0;
    std::vector<int> parts;
    std::atomic<int> other_result{-1};
    port->WriteTimed(
        {0x05}, kParityNone, io_.get_executor(), [&](int r) { parts.push_back(r); }, nullptr, &holder);
    clock.RunFor(io_, std::chrono::milliseconds(100));
    std::thread other = StartOtherWriter(*port, other_result);
    clock.RunFor(io_, std::chrono::milliseconds(100));
    port->WriteTimed(
        {0xA1, 0xA2}, kParityNone, io_.get_executor(), [&](int r) { parts.push_back(r); }, nullptr, &holder);
    clock.RunFor(io_, std::chrono::milliseconds(100));
    EXPECT_EQ(parts, (std::vector<int>{1, 1}));
    EXPECT_EQ(other_result, -1);
    port->EndHold(&holder);
    clock.RunFor(io_, std::chrono::seconds(1));
    if (other.joinable()) other.join();
    clock.RunFor(io_, std::chrono::milliseconds(0));
    EXPECT_EQ(other_result, 1);
    std::string stream;
    for (const auto& e : ops_.Events(Kind::kWrite)) stream += e.bytes;
    EXPECT_EQ(Hex(stream), "05A1A25A5A");
    port->close();
}

INSTANTIATE_TEST_SUITE_P(OtherWriter, SPDevClaimTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "TimedOnTheLoop" : "BlockingOnItsThread"; });

// A listener whose copy fails (out of memory in a bridge or the live view)
// loses that copy only: the write goes out and gives the port's claim back,
// so the next writer, blocking or timed, writes too.
struct ThrowingBridge : SPBridgeListener {
    void SendSPData(const void*, int) override { throw std::bad_alloc(); }
};
struct ThrowingView : LiveViewListener {
    void send(const std::string&) override { throw std::bad_alloc(); }
};

class SPDevFailingListenerTest : public SPDevTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SPDevFailingListenerTest, AWriteGivesTheClaimBackWhenACopyFails) {
    UseSimulatedClock();
    port_ = MakePort();
    auto bridge = std::make_shared<ThrowingBridge>();
    auto view = std::make_shared<ThrowingView>();
    if (GetParam()) {
        port_->SetBridge(bridge);
    } else {
        port_->SetLiveView(view);
    }
    ASSERT_EQ(port_->open(9600, 8, 1), 1);
    EXPECT_EQ(port_->Write(U("AB"), 2, kParityNone), 1);
    // The next writers would wait for ever on a claim never given back.
    auto blocking = std::make_shared<std::promise<int>>();
    auto timed = std::make_shared<std::promise<int>>();
    std::thread([this, blocking] { blocking->set_value(port_->Write(U("CD"), 2, kParityNone)); }).detach();
    boost::asio::post(io_, [this, timed] {
        port_->WriteTimed({'E'}, kParityNone, io_.get_executor(), [timed](int r) { timed->set_value(r); });
    });
    auto b = blocking->get_future();
    auto t = timed->get_future();
    ASSERT_EQ(b.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    ASSERT_EQ(t.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(b.get(), 1);
    EXPECT_EQ(t.get(), 1);
    EXPECT_EQ(pty_.ReadMaster(5).substr(0, 2), "AB");
}

INSTANTIATE_TEST_SUITE_P(Listener, SPDevFailingListenerTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Bridge" : "LiveView"; });

// A blocking writer behind a frame that never ends (its loop no longer
// runs) gives up after the port's claim wait: it writes nothing and fails,
// and the frame keeps the port.
TEST_F(SPDevTest, ABlockingWriterBehindAStalledFrameGivesUp) {
    options_.board_version = 11;
    auto env = PortEnv();
    env.claim_wait = std::chrono::milliseconds(200);
    port_ = std::make_shared<SPDev>(io_, 0, env);
    ASSERT_EQ(port_->open(9600, 8, 1), 1);
    boost::asio::io_context stalled;  // never run: the frame stops after its first step
    port_->WriteTimed(std::vector<unsigned char>(4, 0xA5), kParitySpace, stalled.get_executor(), [](int) {});
    ops_.Clear();
    auto result = std::make_shared<std::promise<int>>();
    std::thread([this, result] { result->set_value(port_->Write(U("ZZ"), 2, kParityNone)); }).detach();
    auto r = result->get_future();
    ASSERT_EQ(r.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(r.get(), 0);
    EXPECT_TRUE(ops_.Events(Kind::kWrite).empty());
}

// A frame whose loop ends under it gives its claim up: a writer that blocks
// takes it over and writes, and a frame queued on that loop is let go with
// it (the leak checker sees nothing it would keep).
TEST_F(SPDevTest, AFrameWhoseLoopEndsGivesItsClaimToTheNextBlockingWriter) {
    options_.board_version = 11;
    port_ = MakePort();
    ASSERT_EQ(port_->open(9600, 8, 1), 1);
    auto loop = std::make_unique<boost::asio::io_context>();
    auto work = boost::asio::make_work_guard(*loop);
    std::thread runner([&loop] { loop->run(); });
    std::atomic<int> queued_done{0};
    ops_.Clear();
    // The frame's first byte holds its loop, so the frame cannot finish
    // however fast or slow the machine is; the loop ends from inside that
    // hold.
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<void> under_way;
    std::atomic<bool> held{false};
    ops_.AfterEachWrite([&, released] {
        if (held.exchange(true)) return;
        boost::asio::post(*loop, [&, released] {
            released.wait();
            loop->stop();
        });
        under_way.set_value();
    });
    boost::asio::post(*loop, [&] {
        port_->WriteTimed(std::vector<unsigned char>(10, 0xA5), kParitySpace, loop->get_executor(), [](int) {});
        port_->WriteTimed({0x01}, kParityNone, loop->get_executor(), [&](int) { ++queued_done; });
    });
    auto frame_started = under_way.get_future();
    EXPECT_EQ(frame_started.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    std::atomic<int> blocking{-1};
    std::thread writer([&] { blocking = port_->Write(U("ZZ"), 2, kParityNone); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the writer waits for the claim (or soon will)
    release.set_value();
    runner.join();
    work.reset();
    loop.reset();  // the frame's pending pause goes with its loop
    writer.join();
    ops_.AfterEachWrite(nullptr);
    EXPECT_EQ(blocking, 1);
    EXPECT_EQ(queued_done, 0);
}

// A frame whose loop ends under it tells every timed writer queued behind it
// that it failed, on that writer's own loop, with none of its bytes written,
// so a line's call or a bridge waiting there goes on; the claim is given
// back, and the next writer writes.
TEST_F(SPDevTest, TimedWritersBehindAFrameWhoseLoopEndsAreToldTheyFailed) {
    options_.board_version = 11;
    port_ = MakePort();
    ASSERT_EQ(port_->open(9600, 8, 1), 1);
    auto stalled =
        std::make_unique<boost::asio::io_context>();  // never run: the frame stops after its first step
    port_->WriteTimed(std::vector<unsigned char>(4, 0xA5), kParitySpace, stalled->get_executor(), [](int) {});
    std::vector<std::future<int>> told;
    for (unsigned char b : {0x01, 0x02}) {
        auto result = std::make_shared<std::promise<int>>();
        told.push_back(result->get_future());
        port_->WriteTimed({b}, kParityNone, io_.get_executor(), [result](int r) { result->set_value(r); });
    }
    ops_.Clear();
    stalled.reset();  // the frame's pending step goes with its loop
    for (auto& t : told) {
        ASSERT_EQ(t.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_EQ(t.get(), 0);
    }
    EXPECT_TRUE(ops_.Events(Kind::kWrite).empty());
    EXPECT_EQ(port_->Write(U("ZZ"), 2, kParityNone), 1);
    EXPECT_EQ(Hex(pty_.ReadMaster(2)), "5A5A");
}

TEST_F(SPDevTest, SyncPortIsNotReadWhileClosedAndTheNextOpenDiscardsPendingInput) {
    options_.sp_sync = {0};
    port_ = MakePort();
    ASSERT_EQ(port_->open(9600, 8, 1), 1);
    port_->close();
    pty_.WriteMaster("stale");
    // The kernel hands what the master wrote to the closed side from a work
    // queue of its own; on a loaded machine (emulated armhf) that can take
    // far longer than the write, and bytes it delivers after the open's
    // flush would be read as new. Time for it, not a bound on the port.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_TRUE(sink_->Chunks().empty());
    ASSERT_EQ(port_->open(9600, 8, 1), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_TRUE(sink_->Chunks().empty());
    pty_.WriteMaster("fresh");
    EXPECT_EQ(sink_->WaitBytes(0, 5), "fresh");
}

TEST_F(SPDevTest, DestroyingASyncPortEndsItsReaderThread) {
    options_.sp_sync = {0};
    port_ = MakePort();
    ASSERT_EQ(port_->open(9600, 8, 1), 1);
    pty_.WriteMaster("one");
    EXPECT_EQ(sink_->WaitBytes(0, 3), "one");
    port_.reset();  // joins the reader
    pty_.WriteMaster("two");
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(sink_->WaitBytes(0, 3, std::chrono::milliseconds(0)), "one");
}

TEST_F(SPDevTest, DebugPortsDumpTheirTrafficWhenTheSerialLogIsOn) {
    UseSimulatedClock();
    trq::SetLogOn(trq::LogTopic::kSerial, true);
    options_.sp_debug = {0};
    port_ = MakePort();
    ASSERT_EQ(port_->open(9600, 8, 1), 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(port_->Write(U(Bytes({0x01, 0xAB})), 2, 1), 1);
    port_->OnData(U(Bytes({0x02, 0x1F})), 2);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("in CMD_DATA port is 0 len is 2, parity:1. data: 1 ab \n"));
    EXPECT_THAT(out, HasSubstr("端口0获取数据是: 2 1f \n"));
}

TEST_F(SPDevTest, ConstructorAnnouncesIndexAndMode) {
    options_.sp_sync = {3};
    board_.SetNode(3, pty_.slavePath());
    testing::internal::CaptureStdout();
    auto a = MakePort(2);
    auto b = MakePort(3);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "dev_index_:2 sync_mode_:0\ndev_index_:3 sync_mode_:1\n");
}

}  // namespace
