// One serial line driven through its owner seam on a stepped simulated
// clock: events go in (refresh ticks, chunks, queued commands, an I/O-control
// caller's jobs) and the turns, port operations and pauses come out, each at
// its simulated time. Devices make their port operations the way the device
// manager's port slots do (SerialLine::Call): the call waits where an
// operation must, suspended on its line.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/Pause.h"
#include "core/SerialLine.h"
#include "tests/support/SteppedClock.h"
#include "vdevice/TRQSPDevice.h"

namespace {

using namespace std::chrono_literals;
using trq::test::SteppedClock;
using ms = std::chrono::milliseconds;

// What happened on the line, with its simulated time in milliseconds:
// "ask 1" (a device was asked for its request), "write 1 a" (a byte went
// out), "do 2=1", "chunk 1" (a chunk reached the device), "reset 2",
// "miss 2", "fail 2", "flush 1".
struct Log {
    const SteppedClock* clock = nullptr;
    std::vector<std::pair<long long, std::string>> lines;
    void Add(const std::string& what) {
        lines.emplace_back(std::chrono::duration_cast<ms>(clock->Elapsed()).count(), what);
    }
    // The events whose text starts with prefix, as "time what".
    std::vector<std::string> Of(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& [at, what] : lines)
            if (what.rfind(prefix, 0) == 0) out.push_back(std::to_string(at) + " " + what);
        return out;
    }
    int Count(const std::string& what) const {
        int n = 0;
        for (const auto& line : lines) n += line.second == what;
        return n;
    }
};

class Owner : public SerialLine::Owner {
  public:
    explicit Owner(Log& log) : log_(log) {}
    int CallDevice(TRQSPDevice&, const std::function<int()>& call) override { return call(); }
    void RefreshLinkage(TRQSPDevice&, bool, bool) override {}
    void Flush(unsigned id) override { log_.Add("flush " + std::to_string(id)); }
    int Timeout(unsigned id) override { return timeouts.count(id) ? timeouts[id] : 10; }
    int Missed(unsigned id) override {
        log_.Add("miss " + std::to_string(id));
        return ++missed[id];
    }
    void CommFailed(unsigned id) override { log_.Add("fail " + std::to_string(id)); }
    std::map<unsigned, int> timeouts, missed;

  private:
    Log& log_;
};

// A device whose request is a script of port operations, made as the port
// slots make them.
class Scripted : public TRQSPDevice {
  public:
    using Op = std::function<void(Scripted&)>;
    Scripted(unsigned id, Log& log, SerialLine& line) : log_(log), line_(line) {
        Init({}, id, Json::Value());
    }

    int RefreshStatus() override {
        log_.Add("ask " + Id());
        for (const Op& op : request) op(*this);
        return request.empty() ? 0 : 1;
    }
    int process(unsigned char*, unsigned) override {
        log_.Add("chunk " + Id());
        for (const Op& op : on_answer) op(*this);
        return on_answer.empty() ? 0 : 1;
    }
    int DeviceIoControl(int, const void*, int, void*, int, int&) override {
        for (const Op& op : command) op(*this);
        return 0;
    }
    void Reset() override { log_.Add("reset " + Id()); }
    int LoadFromBuffer(const char*, int) override { return 0; }

    // As the port slots make them: a write waits for the line's turn and
    // its pause, a delay is a pause of the call, a DO write needs no line.
    static Op Write(const std::string& tag) {
        return [tag](Scripted& d) {
            SerialLine::Call* call = d.line_.CallHere();
            ASSERT_NE(call, nullptr);
            if (call->BeforeWrite()) d.log_.Add("write " + d.Id() + " " + tag);
        };
    }
    // SendDelayData(n): n x 500 microseconds.
    static Op Delay(int n) {
        return [n](Scripted& d) { d.line_.CallHere()->Pause(std::chrono::microseconds(500LL * n)); };
    }
    static Op Do(int channel, char value) {
        return [channel, value](Scripted& d) {
            d.log_.Add("do " + std::to_string(channel) + "=" + value);
        };
    }

    std::vector<Op> request{Write("q")};
    std::vector<Op> on_answer;  // empty: the answer ends the round
    std::vector<Op> command;

  private:
    std::string Id() const { return std::to_string(DataId()); }
    Log& log_;
    SerialLine& line_;  // the port slots ask it for the call in progress
};

class LineTurns : public ::testing::Test {
  protected:
    void SetUp() override { log.clock = &clock; }
    void TearDown() override {
        for (auto& line : lines_) line->Stop();
        clock.RunFor(io, 1s);
    }

    // A line (port key) with devices of the given ids, in poll order.
    SerialLine& Line(int key, std::vector<unsigned> ids) {
        lines_.push_back(std::make_shared<SerialLine>(owner, io, key));
        for (unsigned id : ids) {
            devices[id] = std::make_shared<Scripted>(id, log, *lines_.back());
            lines_.back()->Add(devices[id]);
        }
        return *lines_.back();
    }
    // Runs a caller's attempt to clear the line on its strand now; its result.
    std::optional<SerialLine::Idle> TryClear(SerialLine& line, int attempt) {
        std::optional<SerialLine::Idle> result;
        boost::asio::post(line.LineStrand(), [&] { result = line.TryClearLine(attempt); });
        clock.RunFor(io, 0ms);
        return result;
    }
    void Chunk(SerialLine& line) {
        const unsigned char byte = 0x55;
        line.Received(&byte, 1);
        clock.RunFor(io, 0ms);
    }
    void At(ms t) { clock.RunUntil(io, 1'000'000'000 + std::chrono::microseconds(t).count()); }
    // A refresh tick on a free line of one device: its request is out once
    // the pause before a write has passed.
    void Asked(SerialLine& line) {
        line.Tick();
        clock.RunFor(io, 50ms);
        const auto e = line.Outstanding();
        ASSERT_TRUE(e && !e->starting);
    }

    // The clock's timers left armed hold strands of the loop: they go first.
    boost::asio::io_context io;
    SteppedClock clock;
    Log log;
    Owner owner{log};
    std::map<unsigned, std::shared_ptr<Scripted>> devices;

  private:
    std::vector<std::shared_ptr<SerialLine>> lines_;
};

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
    ASSERT_FALSE(line.Outstanding());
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
        {"the exchange answered at 700 ms: then", true, 700ms,
         [this](SerialLine& line, unsigned) { Chunk(line); }, 700, Idle::kFree, {}},
        {"the exchange turns stale at 2 s: reset then", true, 0ms, nullptr, 2000, Idle::kFree, {2000}},
        {"the exchange kept young by a report: reset at the last step, told 2 s later", true, 1900ms,
         [](SerialLine& line, unsigned id) { line.Reported(id); }, 5800, Idle::kCutShort, {3800}},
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
        boost::asio::post(line.LineStrand(), [&] {
            line.ClaimJob(id);
            line.WhenFree([&](int r) {
                told = r;
                told_at = std::chrono::duration_cast<ms>(clock.Elapsed() - start).count();
            });
        });
        clock.RunFor(io, c.at);
        if (c.meanwhile) c.meanwhile(line, id);
        clock.RunFor(io, 8s - c.at);
        EXPECT_EQ(told, static_cast<int>(c.idle));
        EXPECT_EQ(told_at, c.told_at);
        EXPECT_EQ(line.CallersWaitingForFree(), 0);
        std::vector<long long> resets;
        for (const auto& [at, what] : log.lines)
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
    boost::asio::post(line.LineStrand(), [&] {
        line.ClaimJob(100);
        line.WhenFree([&](int r) { told = r; });
    });
    clock.RunFor(io, 500ms);
    ASSERT_FALSE(told);  // a young exchange: the caller waits
    line.Stop();
    line.EndCalls();
    EXPECT_EQ(told, -1);
    EXPECT_EQ(line.CallersWaitingForFree(), 0);
}

// An I/O-control caller as the device manager's I/O control makes one, on
// the simulated clock: it claims the line, is told by the line when it is
// free (at most 19 idle steps of 200 ms, then 2 s after an exchange reset
// for it) and queues its command to the line.
class Commander {
  public:
    explicit Commander(SerialLine& line) : line_(line) {}
    void Command(const SerialLine::DevicePtr& device) {
        boost::asio::post(line_.LineStrand(), [this, device] {
            line_.ClaimJob(device->DataId());
            line_.WhenFree([this, device](int) { Send(device); });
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

// A device whose code throws ends its call and leaves the line as the call's
// end would; the failure goes on to the loop, and what waits behind a later
// call of the line still runs: here the answer that comes while the next
// round's request is in its pause.
TEST_F(LineTurns, AFailedDeviceCallStopsNothingThatWaitsBehindALaterCall) {
    SerialLine& line = Line(0, {1});
    auto& dev = *devices[1];
    dev.request = {Scripted::Write("q"), Scripted::Delay(40)};
    bool fail = true;
    dev.on_answer = {[&fail](Scripted&) {
        if (fail) throw std::runtime_error("device failure");
    }};
    int failures = 0;
    auto run = [&](ms d) {
        const auto until = clock.Elapsed() + d;
        while (clock.Elapsed() < until) {
            try {
                clock.RunFor(io, 1ms);
            } catch (const std::runtime_error&) {
                ++failures;
            }
        }
    };
    for (int round = 0; round < 2; ++round) {
        line.Tick();
        run(60ms);  // the write is out; the call waits in its 20 ms pause
        const unsigned char byte = 0x55;
        line.Received(&byte, 1);
        run(1s);
        fail = false;
    }
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(log.Count("chunk 1"), 2);
}

}  // namespace
