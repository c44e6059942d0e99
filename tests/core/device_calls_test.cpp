// A device call that must wait, made through the real device manager and its
// port slots on a stepped simulated clock: the line runs on a loop of the
// clock's (a strand of the sample loop, which the test drives), the device's
// code on the line's call thread, and an I/O-control caller waits on a thread
// of its own. A device's operations are logged with their time since the
// call began and with what each slot answered, so a case states when each
// one really happened and what it returned.
#include <atomic>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

#include "hal/FsuBaseHAL.h"
#include "tests/core/ManagerFixture.h"
#include "tests/core/PluginFixture.h"
#include "tests/hal/HalEnv.h"
#include "tests/support/PtyPair.h"
#include "tests/support/SteppedClock.h"
#include "vdevice/TRQSPDevice.h"

namespace {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;
using trq::test::SteppedClock;

// A board whose DI 1 reads '1' from the moment the test sets.
class TimedDiBoard : public FsuBaseHAL {
  public:
    explicit TimedDiBoard(const SteppedClock& clock) : FsuBaseHAL(trq::test::TestHalEnv()), clock_(clock) {}
    int8_t GetDI(int index) override { return index == 0 && clock_.Elapsed() >= di_on_at ? '1' : '0'; }
    std::chrono::microseconds di_on_at = std::chrono::hours(1);

  private:
    const SteppedClock& clock_;
};

// A serial device whose command (code 2), result query (code 3) and poll
// run a script of slot calls; each call is logged as "<ms> <what>=<answer>",
// the time counted from the first call of the script.
class ScriptedSlots : public TRQSPDevice {
  public:
    using Op = std::function<std::string(ScriptedSlots&)>;
    ScriptedSlots(SteppedClock& clock, std::vector<std::string>& log) : clock_(clock), log_(log) {}

    int RefreshStatus() override {
        TRQSPDevice::RefreshStatus();
        ++asked;
        Run(poll);
        return poll.empty() ? 0 : 1;
    }
    int process(unsigned char*, unsigned) override { return 0; }
    int DeviceIoControl(int code, const void*, int, void*, int, int&) override {
        Run(code == 2 ? command : query);
        return 0;
    }
    int LoadFromBuffer(const char*, int) override { return 0; }

    static Op Do(int channel, char value) {
        return [=](ScriptedSlots& d) {
            return "do" + std::to_string(channel) + "=" + std::to_string(d.SendDoData(channel - 1, value));
        };
    }
    static Op Delay(int n) {
        return [=](ScriptedSlots& d) { return "delay=" + std::to_string(d.SendDelayData(n)); };
    }
    static Op Di(int channel) {
        return [=](ScriptedSlots& d) {
            return "di" + std::to_string(channel) + "=" + std::to_string(d.ReadDi(channel - 1));
        };
    }
    static Op Write() {
        return [](ScriptedSlots& d) {
            const unsigned char byte = 0x42;
            return "write=" + std::to_string(d.SendData(&byte, 1));
        };
    }
    // Blocks on something outside the line (a lock of the device's own)
    // until `open` is ready; the clock may move meanwhile.
    static Op Blocked(std::shared_future<void> open) {
        return [open](ScriptedSlots& d) {
            d.clock_.Working(-1);
            open.wait();
            d.clock_.Working(1);
            return std::string("blocked");
        };
    }
    static Op Throw() {
        return [](ScriptedSlots&) -> std::string { throw std::runtime_error("the device's code failed"); };
    }
    static Op Send(EnumParity parity, std::vector<unsigned char> bytes) {
        return [=](ScriptedSlots& d) {
            return "send=" + std::to_string(
                                 d.SendParityData(bytes.data(), static_cast<unsigned>(bytes.size()), parity));
        };
    }

    std::vector<Op> command, query, poll;
    int asked = 0;

  private:
    void Run(const std::vector<Op>& ops) {
        start_ = clock_.Elapsed();
        for (const Op& op : ops) {
            const std::string what = op(*this);
            log_.push_back(std::to_string(std::chrono::duration_cast<ms>(clock_.Elapsed() - start_).count()) +
                           " " + what);
        }
    }

    SteppedClock& clock_;
    std::vector<std::string>& log_;
    std::chrono::microseconds start_{};
};

// Devices 11 (the called one) and 12 (its neighbour, silent when polled) on
// local port 1, whose line runs on the clock; the board's DO writes fail.
class DeviceCalls : public trq::test::ManagerTest {
  protected:
    void SetUp() override {
        ManagerTest::SetUp();
        board_hal = &hal_;
        board.SetDoResult(-2);
        line_loop = [this](int) { return clock.LineLoopOn(sample); };
        Make();
        for (unsigned id : {11u, 12u}) {
            dev[id] = std::make_shared<ScriptedSlots>(clock, id == 11 ? log : neighbour_log);
            dev[id]->Init(std::weak_ptr<TRQController>(manager), id, Json::Value());
            EnterSerialDevice(id, 1, dev[id], "scripted");
        }
        dev[12]->poll = {ScriptedSlots::Write()};
        Peer().SetReady(true);
    }
    SerialLine& Line() { return *Peer().Devices().LineOf(0); }
    // read(line) as a job of the line, run now on the sample loop.
    template <typename F>
    auto Read(F read) -> decltype(read(Line())) {
        std::optional<decltype(read(Line()))> result;
        Line().OnLine([&](SerialLine& l) { result = read(l); });
        clock.RunFor(sample, 0ms);
        EXPECT_TRUE(result.has_value()) << "the line's loop did not run the read";
        return result.value_or(decltype(read(Line())){});
    }
    std::optional<SerialLine::Exchange> Outstanding() {
        return Read([](SerialLine& l) { return l.Schedule().Outstanding(); });
    }
    bool Awaits(unsigned id) {
        const auto e = Outstanding();
        return e && e->id == id;
    }
    // No exchange outstanding, no pause after one, no call in progress or
    // waiting for a turn: a query's write would take the line at once.
    bool NothingUnderWay() {
        return Read([](SerialLine& l) {
            return l.Schedule().Quiet() && !l.Calls().Holding() && !l.Calls().AnyParked();
        });
    }
    // Drives the sample loop, `step` of simulated time at a time, until done
    // holds; the caller's thread is given real time to make its requests, as
    // much as a loaded machine needs. False when done never held.
    bool DriveUntil(const std::function<bool()>& done, ms step) {
        const auto limit = std::chrono::steady_clock::now() + 60s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > limit) return false;
            clock.RunFor(sample, step);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }
    // Makes an I/O-control call on a thread of its own and drives the sample
    // loop until it has returned.
    int Call(unsigned id, int code) {
        auto result =
            std::async(std::launch::async, [&] { return manager->DeviceIoControlInt(id, code, ""); });
        const bool answered =
            DriveUntil([&] { return result.wait_for(0ms) == std::future_status::ready; }, 1ms);
        EXPECT_TRUE(answered);
        if (!answered) manager->Stop();  // the waiting caller gets its answer
        while (result.wait_for(0ms) != std::future_status::ready) clock.RunFor(sample, 1ms);
        return result.get();
    }
    // What the line awaits is answered, and the pause after it passes.
    void ClearLine() {
        if (!Outstanding()) return;
        const unsigned char byte = 0x55;
        Line().Received(&byte, 1);
        clock.RunFor(sample, 600ms);
        ASSERT_TRUE(NothingUnderWay());
    }
    // Every byte written to the port so far, in order.
    std::string Written() const {
        std::string bytes;
        for (const auto& e : ops.Events(trq::test::RecordingSerialOps::Kind::kWrite)) bytes += e.bytes;
        return bytes;
    }
    // The neighbour's poll is out and awaits an answer that never comes.
    void NeighbourPolled() {
        dev[11]->poll = {};
        Line().Tick();
        clock.RunFor(sample, 110ms);  // 11 has nothing to ask; 12's request goes out 50 ms after
        const auto e = Outstanding();
        ASSERT_TRUE(e && e->id == 12u && !e->starting);
    }

    SteppedClock clock;
    TimedDiBoard hal_{clock};
    std::vector<std::string> log, neighbour_log;
    std::map<unsigned, std::shared_ptr<ScriptedSlots>> dev;
};

// Every slot inside a call answers what happened, when the device's code
// reaches it: a DO written after a pause is written then, with the board's
// answer (a failed write is 0); a DI read after the call's own pauses sees
// the board as it is then.
TEST_F(DeviceCalls, EachSlotAnswersWhatHappenedWhenTheCallReachesIt) {
    struct Case {
        const char* name;
        int code;
        bool neighbour_holds_line;
        std::vector<ScriptedSlots::Op> ops;
        std::vector<std::string> log;
    };
    const std::vector<Case> cases = {
        {"a command: DO, a 1 s pause, DO, DI",
         2,
         false,
         {ScriptedSlots::Do(1, '1'), ScriptedSlots::Delay(2000), ScriptedSlots::Do(1, '0'),
          ScriptedSlots::Di(1)},
         {"0 do1=0", "1000 delay=1", "1000 do1=0", "1000 di1=1"}},
        {"a result query while the neighbour's poll holds the line",
         3,
         true,
         {ScriptedSlots::Do(2, '1'), ScriptedSlots::Delay(600), ScriptedSlots::Do(2, '0')},
         {"0 do2=0", "300 delay=1", "300 do2=0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        ClearLine();
        if (c.neighbour_holds_line) NeighbourPolled();
        (c.code == 2 ? dev[11]->command : dev[11]->query) = c.ops;
        hal_.di_on_at = clock.Elapsed() + 500ms;
        const auto writes = board.do_writes().size();
        EXPECT_EQ(Call(11, c.code), 0);
        EXPECT_EQ(log, c.log);
        EXPECT_EQ(board.do_writes().size(), writes + 2);
        if (c.neighbour_holds_line) {
            EXPECT_TRUE(Awaits(12));  // its poll was left alone
        }
    }
}

// A result query that only pauses and writes DOs takes no turn of the line:
// nothing is left awaiting an answer, and the next turn comes at once.
TEST_F(DeviceCalls, AQueryThatWritesNothingLeavesTheLineFree) {
    dev[11]->query = {ScriptedSlots::Do(1, '1'), ScriptedSlots::Delay(400), ScriptedSlots::Do(1, '0')};
    dev[11]->poll = {ScriptedSlots::Write()};
    EXPECT_EQ(Call(11, 3), 0);
    EXPECT_FALSE(Outstanding());
    EXPECT_TRUE(NothingUnderWay());
    Line().Tick();
    clock.RunFor(sample, 60ms);
    EXPECT_EQ(dev[11]->asked, 1);
    EXPECT_EQ(Peer().MissedPolls(11), 0);
}

// A query that writes while the neighbour's poll holds the line waits for a
// turn of its own: its write goes out once the neighbour's exchange is over,
// its answer reaches it, and the call returns after its write.
TEST_F(DeviceCalls, AQueryWriteOutOfTurnWaitsForATurnOfItsOwn) {
    NeighbourPolled();
    dev[11]->query = {ScriptedSlots::Do(1, '1'), ScriptedSlots::Write(), ScriptedSlots::Do(1, '0')};
    auto result = std::async(std::launch::async, [&] { return manager->DeviceIoControlInt(11, 3, ""); });
    auto answered = [&] { return result.wait_for(0ms) == std::future_status::ready; };
    // The query runs at once, up to its write; the clock stands meanwhile.
    EXPECT_TRUE(DriveUntil([&] { return !log.empty() || answered(); }, 0ms));
    clock.RunFor(sample, 100ms);
    EXPECT_EQ(log, std::vector<std::string>{"0 do1=0"});
    EXPECT_FALSE(answered());
    EXPECT_TRUE(Awaits(12));
    // The neighbour's poll times out; the query's write has the next turn.
    Line().Tick();
    clock.RunFor(sample, 10s);
    Line().Tick();
    const bool done = DriveUntil(answered, 1ms);
    EXPECT_TRUE(done);
    if (!done) manager->Stop();  // the waiting caller gets its answer
    while (!answered()) clock.RunFor(sample, 1ms);
    EXPECT_EQ(result.get(), 0);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[1].substr(log[1].find(' ')), " write=1");
    EXPECT_EQ(log[2].substr(log[2].find(' ')), " do1=0");
    EXPECT_TRUE(Awaits(11));
    EXPECT_EQ(Peer().MissedPolls(12), 1);
}

// A device's frame of parts with pauses between them, as a door's: the
// address with mark parity, 75 ms, the header with space parity, 75 ms, the
// data. Another writer of the port that comes after the first part, a
// bridge's chunk on the sample loop or a central-server write blocking on a
// thread of its own, goes out after the frame's last byte, never inside it.
// The port is a pty; the bytes are read back from the recording serial layer
// in the order they were written.
class DeviceCallsOnBoard11 : public DeviceCalls {
  protected:
    void SetUp() override {
        ports_board_version = 11;  // mark and space emulated byte by byte, 20 ms each
        DeviceCalls::SetUp();
    }
};

TEST_F(DeviceCallsOnBoard11, AnotherWriterInTheMiddleOfAFrameGoesOutAfterIt) {
    trq::test::PtyPair pty;
    board.SetNode(0, pty.slavePath());
    dev[12]->poll = {};
    struct Case {
        const char* name;
        bool blocking;
    };
    for (const Case& c : {Case{"a bridge's chunk on the sample loop", false},
                          Case{"a central-server write on a thread of its own", true}}) {
        SCOPED_TRACE(c.name);
        ClearLine();
        std::atomic<int> other{-1};
        std::atomic<bool> started{false};
        std::thread writer;
        auto other_writer = [&](ScriptedSlots&) {
            if (c.blocking) {
                writer = std::thread(
                    [&] { other = ports->WriteSP(0, reinterpret_cast<const unsigned char*>("ZZ"), 2, 0); });
            } else {
                ports->WriteSPTimed(0, {'Z', 'Z'}, 0, sample.get_executor(), [&](int r) { other = r; });
            }
            started = true;
            return std::string("other");
        };
        dev[11]->poll = {ScriptedSlots::Send(ParityMark, {0x05}),
                         other_writer,
                         ScriptedSlots::Delay(150),
                         ScriptedSlots::Send(ParitySpace, {0xA1, 0xA2}),
                         ScriptedSlots::Delay(150),
                         ScriptedSlots::Send(ParitySpace, {0xD1})};
        ops.Clear();
        Line().Tick();
        EXPECT_TRUE(DriveUntil([&] { return started && other != -1 && Written().size() >= 6; }, 1ms));
        if (writer.joinable()) writer.join();
        EXPECT_EQ(other, 1);
        EXPECT_EQ(Written(), std::string("\x05\xA1\xA2\xD1ZZ"));
    }
}

// The call gives the port's write claim back however it ends: its device
// code returns or throws after a write (the throw is the device's miss, with
// one line naming it, and never reaches the loop), or the line stops while
// the code is still blocked on a lock of its own. A bridge's chunk that comes
// after the call's write goes out then.
TEST_F(DeviceCalls, ACallGivesTheWriteClaimBackOnEveryPath) {
    trq::test::PtyPair pty;
    board.SetNode(0, pty.slavePath());
    dev[12]->poll = {};
    std::promise<void> gate;
    struct Case {
        const char* name;
        std::vector<ScriptedSlots::Op> after_write;
        bool stop_line;
        int threw_lines;
    };
    const std::vector<Case> cases = {
        {"the call returns", {}, false, 0},
        {"the call throws", {ScriptedSlots::Throw()}, false, 1},
        {"the line stops while the call is blocked",
         {ScriptedSlots::Blocked(gate.get_future().share())},
         true,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearLine();
        std::atomic<int> other{-1};
        std::atomic<bool> started{false};
        auto other_writer = [&](ScriptedSlots&) {
            ports->WriteSPTimed(0, {'Z'}, 0, sample.get_executor(), [&](int r) { other = r; });
            started = true;
            return std::string("other");
        };
        dev[11]->poll = {ScriptedSlots::Send(ParityNone, {0x05}), other_writer};
        dev[11]->poll.insert(dev[11]->poll.end(), c.after_write.begin(), c.after_write.end());
        ops.Clear();
        Captured out;
        Line().Tick();
        bool stopped = false;
        auto done = [&] {
            if (c.stop_line && started && !stopped) {
                stopped = true;
                Line().Stop();
            }
            return started && other != -1;
        };
        EXPECT_TRUE(DriveUntil(done, 1ms));
        out.Stop();
        EXPECT_EQ(other, 1);
        EXPECT_EQ(Written(), "\x05Z");
        EXPECT_EQ(Count(out.out,
                        "DriverManager device call threw: data_id:11 model:scripted plugin:built-in "
                        "call:RefreshStatus what:the device's code failed\n"),
                  c.threw_lines);
        if (c.stop_line) {
            // Once its lock is let go the blocked code returns, and the line's
            // end finds every call's code returned.
            gate.set_value();
            EXPECT_TRUE(Line().EndCalls());
            break;  // the last case: the line takes no more turns
        }
    }
}

}  // namespace
