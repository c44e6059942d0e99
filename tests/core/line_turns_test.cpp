// One serial line on a stepped simulated clock over a fake port (LineRig):
// events go in (refresh ticks, chunks, queued commands, an I/O-control
// caller's jobs) and the turns, port writes and pauses come out, each at its
// simulated time. Devices make their port operations the way the device
// manager's port slots do: through the call the line is making (LineCall),
// which waits where an operation must.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/Pause.h"
#include "tests/core/LineRig.h"

namespace {

using namespace std::chrono_literals;
using trq::test::ms;
using trq::test::Scripted;
using LineTurns = trq::test::LineRig;

// A tick that finds the chain's request still in its pause leaves it alone,
// whatever the device's time-out (0 counts every check as late); the request
// goes out at the end of the pause, and only then does the next device get
// a turn. A caller's idle wait at its last attempt waits for such a request
// too, and never resets a device whose request is not out yet.
TEST_F(LineTurns, ARequestInItsPauseIsNeitherTimedOutNorResetNorJoinedByAnother) {
    SerialLine& line = Line(0, {1, 2});
    owner.timeouts[1] = 0;
    line.Tick();
    At(20ms);
    line.Tick();
    At(30ms);
    EXPECT_EQ(TryClear(line, SerialLine::kLastIdleAttempt), SerialLine::Idle::kWait);
    At(900ms);
    EXPECT_EQ(log.Of("write"), (std::vector<std::string>{"50 write 1 q"}));
    EXPECT_EQ(log.Of("miss"), std::vector<std::string>{});
    EXPECT_EQ(log.Of("reset"), std::vector<std::string>{});
    // Once out, the request's time-out of 0 makes the next check a miss.
    line.Tick();
    At(1000ms);
    EXPECT_EQ(log.Of("miss"), (std::vector<std::string>{"900 miss 1"}));
    EXPECT_EQ(log.Of("write"), (std::vector<std::string>{"50 write 1 q", "950 write 2 q"}));
}

// A queued command whose exchange is taken away during its pause is not
// dropped: it goes back to the front of the queue and is answered. Here the
// start's first request of a device built while the line runs (a composite
// device) takes it, and ends at once with nothing to ask.
TEST_F(LineTurns, ACommandWhoseExchangeIsClearedInItsPauseIsStillAnswered) {
    SerialLine& line = Line(0, {1, 2, 3});
    devices[3]->request = {};
    std::vector<int> answers;
    for (unsigned id : {1u, 2u}) {
        SerialLine::Request r;
        r.device = devices[id];
        r.command = true;
        r.call = [d = devices[id]] {
            int ret = 0;
            return d->DeviceIoControl(6, nullptr, 0, nullptr, 0, ret);
        };
        r.refused = [](int) { return true; };  // leaves the line at once
        r.done = [&answers](int result) { answers.push_back(result); };
        line.Enqueue(std::move(r));
    }
    At(10ms);
    line.StartFirst(devices[3], false);
    clock.RunFor(io, 0ms);
    const auto e = Outstanding(line);
    EXPECT_TRUE(!e || e->id != 3u);  // device 3 had nothing to ask
    At(3000ms);
    EXPECT_EQ(answers, (std::vector<int>{0, 0}));
}

struct PauseCase {
    const char* name;
    std::vector<Scripted::Op> request;
    std::vector<std::string> writes;  // "time write id tag" on line 0
};

void PrintTo(const PauseCase& c, std::ostream* os) {
    *os << c.name;
}

class LinePauses : public LineTurns, public ::testing::WithParamInterface<PauseCase> {};

// The pauses a device asks for inside its call are timers of its own line:
// its operations keep their order and lengths, and a device on another line
// keeps its chain meanwhile: each answered 10 ms after its request, the next
// request 750 ms after the last (200 ms the answer to a chained request is
// held, 500 ms, 50 ms). No thread sleeps.
TEST_P(LinePauses, APauseOnOneLineDelaysNoOtherLine) {
    SerialLine& slow = Line(0, {1});
    SerialLine& other = Line(1, {70, 71, 72, 73, 74, 75});
    devices[1]->request = GetParam().request;
    slow.Tick();
    other.Tick();
    const std::vector<int> writes = {50, 610, 1360, 2110, 2860, 3610};
    std::vector<std::string> expected;
    for (std::size_t k = 0; k < writes.size(); ++k) {
        expected.push_back(std::to_string(writes[k]) + " write " + std::to_string(70 + k) + " q");
        At(ms(writes[k] + 10));
        Chunk(other);
    }
    At(3700ms);
    EXPECT_EQ(log.Of("write 1"), GetParam().writes);
    EXPECT_EQ(log.Of("write 7"), expected);
    EXPECT_EQ(clock.Sleeps(), std::vector<std::chrono::microseconds>{});
}

INSTANTIATE_TEST_SUITE_P(
    Requests, LinePauses,
    ::testing::Values(
        // A relay pulse: the delay between the two outputs is the device's.
        PauseCase{"RelayPulse",
                  {Scripted::Do(2, '1'), Scripted::Delay(3000), Scripted::Do(2, '0'), Scripted::Write("q")},
                  {"1550 write 1 q"}},
        // Address byte, pause, frame: the second write waits the delay and its own 50 ms.
        PauseCase{"FrameWithDelays",
                  {Scripted::Write("a"), Scripted::Delay(150), Scripted::Write("b"), Scripted::Delay(150),
                   Scripted::Write("c")},
                  {"50 write 1 a", "175 write 1 b", "300 write 1 c"}},
        // Two writes in a row: the second one waits its 50 ms.
        PauseCase{
            "TwoWrites", {Scripted::Write("a"), Scripted::Write("b")}, {"50 write 1 a", "100 write 1 b"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LineTurns, ARelayPulseKeepsItsOrderAndLength) {
    SerialLine& line = Line(0, {1});
    devices[1]->request = {Scripted::Do(2, '1'), Scripted::Delay(3000), Scripted::Do(2, '0'),
                           Scripted::Write("q")};
    line.Tick();
    At(2000ms);
    EXPECT_EQ(log.Of("do"), (std::vector<std::string>{"50 do 2=1", "1550 do 2=0"}));
}

// Chunks that come while a device's call is suspended in a pause wait for
// the call, and reach the device in order once its request is out.
TEST_F(LineTurns, ChunksDuringASuspendedCallReachTheDeviceAfterIt) {
    SerialLine& line = Line(0, {1});
    devices[1]->request = {Scripted::Write("a"), Scripted::Delay(1000), Scripted::Write("b")};
    devices[1]->on_answer = {Scripted::Write("next")};
    line.Tick();
    At(100ms);
    Chunk(line);
    At(400ms);
    EXPECT_EQ(log.Count("chunk 1"), 0);
    At(700ms);
    EXPECT_EQ(log.Of("chunk"), (std::vector<std::string>{"600 chunk 1"}));
    EXPECT_EQ(log.Of("write"),
              (std::vector<std::string>{"50 write 1 a", "600 write 1 b", "650 write 1 next"}));
}

// A silent device whose exchanges an I/O-control caller's idle wait resets
// (older than 2 s, a caller every few seconds) counts a miss each time it
// has been silent for its time-out since it was first asked, so its fifth
// miss in a row reports its communication failure about when its time-outs
// would have; a device that was answering when reset counts none.
TEST_F(LineTurns, ResetsByTheIdleWaitCountMissesAsTheTimeOutWouldHave) {
    struct Case {
        int timeout;               // seconds
        std::chrono::seconds age;  // of each exchange when reset
        int resets;                // 3 s apart, and the pause before each request
        int misses, failures;
    };
    const Case cases[] = {{2, 3s, 5, 5, 1}, {10, 2s, 3, 0, 0}, {10, 2s, 8, 2, 0}, {10, 3s, 20, 5, 1}};
    unsigned id = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(id);
        SerialLine& line = Line(static_cast<int>(id), {id});
        owner.timeouts[id] = c.timeout;
        for (int k = 0; k < c.resets; ++k) {
            if (k > 0) clock.RunFor(io, 3s - c.age);
            Asked(line);
            clock.RunFor(io, c.age);
            EXPECT_EQ(TryClear(line, 0), SerialLine::Idle::kFree);
        }
        const std::string name = std::to_string(id);
        EXPECT_EQ(log.Count("reset " + name), c.resets);
        EXPECT_EQ(log.Count("miss " + name), c.misses);
        EXPECT_EQ(log.Count("fail " + name), c.failures);
        ++id;
    }

    SerialLine& line = Line(0, {9});
    owner.timeouts[9] = 1;
    devices[9]->on_answer = {Scripted::Write("more")};  // still answering when reset
    Asked(line);
    Chunk(line);
    clock.RunFor(io, 2500ms);
    EXPECT_EQ(TryClear(line, 0), SerialLine::Idle::kFree);
    EXPECT_EQ(log.Count("reset 9"), 1);
    EXPECT_EQ(log.Count("miss 9"), 0);
}

// A caller waiting for the line free is told by the line when its idle
// steps would have found it free: at once on a free line, when the exchange
// is answered, when it turns stale (reset then); an exchange still young at
// the last step (19 steps of 200 ms) is reset then and the caller told 2 s
// later. Times from the caller's start, in ms.
TEST_F(LineTurns, ACallerWaitingForTheLineIsToldWhenItIsFree) {
    using Idle = SerialLine::Idle;
    struct Case {
        const char* name;
        bool asked;  // the device's poll is out when the caller starts
        ms at;       // when meanwhile runs
        std::function<void(SerialLine&, unsigned)> meanwhile;
        long long told_at;
        Idle idle;
        std::vector<long long> resets;
    };
    const Case cases[] = {
        {"a free line: at once", false, 0ms, nullptr, 0, Idle::kFree, {}},
        {"the exchange answered at 700 ms: then",
         true,
         700ms,
         [this](SerialLine& line, unsigned) { Chunk(line); },
         700,
         Idle::kFree,
         {}},
        {"the exchange turns stale at 2 s: reset then", true, 0ms, nullptr, 2000, Idle::kFree, {2000}},
        {"the exchange kept young by a report: reset at the last step, told 2 s later",
         true,
         1900ms,
         [](SerialLine& line, unsigned id) { line.Reported(id); },
         5800,
         Idle::kCutShort,
         {3800}},
    };
    int key = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const unsigned id = 100 + key;
        SerialLine& line = Line(key++, {id});
        if (c.asked) Asked(line);
        const auto start = clock.Elapsed();
        std::optional<int> told;
        long long told_at = -1;
        line.OnLine([&](SerialLine& l) {
            l.ClaimJob(id);
            l.WhenFree([&](int r) {
                told = r;
                told_at = std::chrono::duration_cast<ms>(clock.Elapsed() - start).count();
            });
        });
        clock.RunFor(io, c.at);
        if (c.meanwhile) c.meanwhile(line, id);
        clock.RunFor(io, 8s - c.at);
        EXPECT_EQ(told, static_cast<int>(c.idle));
        EXPECT_EQ(told_at, c.told_at);
        std::vector<long long> resets;
        for (const auto& [at, what] : log.Lines())
            if (what == "reset " + std::to_string(id))
                resets.push_back(at - std::chrono::duration_cast<ms>(start).count());
        EXPECT_EQ(resets, c.resets);
    }
}

// A caller still waiting for the line when the line ends its calls (its
// manager going) hears it refused there and then: the stop's own check of
// the waiting callers may never run, as no job of the line runs after that.
TEST_F(LineTurns, ACallerWaitingForTheLineWhenItsCallsEndHearsItRefused) {
    SerialLine& line = Line(0, {100});
    Asked(line);
    std::optional<int> told;
    line.OnLine([&](SerialLine& l) {
        l.ClaimJob(100);
        l.WhenFree([&](int r) { told = r; });
    });
    clock.RunFor(io, 500ms);
    ASSERT_FALSE(told);  // a young exchange: the caller waits
    line.Stop();
    line.EndCalls();
    EXPECT_EQ(told, -1);
}

// An I/O-control caller as the device manager's I/O control makes one, on
// the simulated clock: it claims the line, is told by the line when it is
// free (at most 19 idle steps of 200 ms, then 2 s after an exchange reset
// for it) and queues its command to the line.
class Commander {
  public:
    explicit Commander(SerialLine& line) : line_(line) {}
    void Command(const SerialLine::DevicePtr& device) {
        line_.OnLine([this, device](SerialLine& l) {
            l.ClaimJob(device->DataId());
            l.WhenFree([this, device](int) { Send(device); });
        });
    }
    int sent = 0;

  private:
    void Send(const SerialLine::DevicePtr& device) {
        SerialLine::Request r;
        r.device = device;
        r.command = true;
        r.call = [device] {
            int ret = 0;
            return device->DeviceIoControl(6, nullptr, 0, nullptr, 0, ret);
        };
        r.refused = [](int) { return false; };
        line_.Enqueue(std::move(r));
        ++sent;
    }

    SerialLine& line_;
};

// Three devices on a line, the third silent, which the I/O control commands
// every 3 s for a minute while the refresh cycle ticks every 5 s. Commands
// and the chain take turns: each exchange a command cut short or replaced
// ends that device's turn, and the chain's turns still come while commands
// wait, so the first device is polled about once every three commands.
TEST_F(LineTurns, CommandsToASilentDeviceNeverStarveTheChain) {
    SerialLine& line = Line(0, {1, 2, 3});
    for (unsigned id : {1u, 2u})
        devices[id]->request = {Scripted::Write("q"), [this, &line](Scripted&) {
                                    trq::AfterPause(io.get_executor(), 20ms, [&line] {
                                        const unsigned char byte = 0x55;
                                        line.Received(&byte, 1);
                                    });
                                }};
    devices[3]->command = {Scripted::Write("cmd")};
    Commander caller(line);
    line.Tick();
    At(1500ms);  // devices 1 and 2 have answered; 3 awaits its poll's answer
    for (int k = 0; k < 20; ++k) {
        const auto start = std::chrono::milliseconds(1500 + 3000 * k);
        if (k % 2 == 0) line.Tick();  // every 6 s, near the refresh cycle's 5 s
        caller.Command(devices[3]);
        At(start + 3000ms);
    }
    EXPECT_EQ(caller.sent, 20);
    EXPECT_GE(log.Count("write 1 q"), 20 / 3);
    EXPECT_GE(log.Count("write 2 q"), 20 / 3);
    EXPECT_GE(log.Count("write 3 cmd"), 18);
}

}  // namespace

namespace {

// A device whose code throws costs only that exchange: the line says which
// device threw and what, counts the device's miss (the fifth in a row fails
// its communication), and goes on: the next round's request goes out and its
// answer reaches the device.
TEST_F(LineTurns, ADeviceCallThatThrowsIsTheDevicesMissAndTheLineGoesOn) {
    SerialLine& line = Line(0, {1});
    auto& dev = *devices[1];
    bool fail = true;
    dev.on_answer = {[&fail](Scripted&) {
        if (fail) throw std::runtime_error("device failure");
    }};
    trq::test::OutputCapture capture;
    for (int round = 0; round < 6; ++round) {
        Asked(line);
        Chunk(line);
        clock.RunFor(io, 1s);
    }
    fail = false;
    Asked(line);
    Chunk(line);
    clock.RunFor(io, 1s);
    const std::string out = capture.Stop();
    EXPECT_EQ(
        trq::test::CountIn(out,
                           "DriverManager device call threw: data_id:1 model:m1 plugin:p.so call:process "
                           "what:device failure\n"),
        6);
    EXPECT_EQ(log.Count("miss 1"), 6);
    EXPECT_EQ(log.Count("fail 1"), 2);  // the fifth miss and the sixth
    EXPECT_EQ(log.Count("chunk 1"), 7);
    EXPECT_EQ(log.Count("write 1 q"), 7);
}

}  // namespace
