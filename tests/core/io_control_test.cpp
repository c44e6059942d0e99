// The device manager's I/O control with small recording devices: the real
// manager, its strand on two sample-loop threads, and a frozen monotonic
// clock, which is also the lines' time: the caller's pauses return at once
// and are recorded, so each case states exactly how long the caller would
// have waited. A case brings the line into its state through the line's own
// requests (a refresh tick, a queued command, a claim, a chunk received),
// moving the clock on for their ages, and reads the line's state as a job
// of the line's loop.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include "core/LineLoop.h"
#include "tests/core/LineState.h"
#include "tests/core/ManagerFixture.h"
#include "tests/core/NetworkPeers.h"
#include "tests/core/PluginFixture.h"
#include "tests/support/SteppedClock.h"
#include "vdevice/TRQPluginDevices.h"
#include "vdevice/TRQSPDevice.h"

namespace {

using namespace std::chrono_literals;
using us = std::chrono::microseconds;

// What every device saw, in order: "ioctl <id> <code> <input>" and
// "reset <id>".
struct Events {
    std::mutex mu;
    std::vector<std::string> lines;
    void Add(const std::string& s) {
        std::lock_guard<std::mutex> lk(mu);
        lines.push_back(s);
    }
    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> lk(mu);
        return std::move(lines);
    }
};

// A device's scripted answers per code: the result and the output int.
struct Script {
    std::map<int, std::deque<std::pair<int, int>>> answers;
    std::pair<int, int> fallback{0, 0};
    std::pair<int, int> Next(int code) {
        auto& q = answers[code];
        if (q.empty()) return fallback;
        auto a = q.front();
        if (q.size() > 1) q.pop_front();  // the last answer repeats
        return a;
    }
};

template <typename Base>
class Recording : public Base {
  public:
    Recording(unsigned id, Events& events) : events_(events) { this->Init({}, id, Json::Value()); }
    int DeviceIoControl(int code, const void* in, int in_len, void* out, int out_len, int&) override {
        events_.Add("ioctl " + std::to_string(this->DataId()) + " " + std::to_string(code) + " " +
                    std::string(static_cast<const char*>(in ? in : ""), in ? in_len : 0));
        if (before_answer) before_answer();
        auto [r, o] = script.Next(code);
        if (out && out_len >= 4) std::memcpy(out, &o, 4);
        return r;
    }
    void Reset() override {
        events_.Add("reset " + std::to_string(this->DataId()));
        Base::Reset();
    }
    int LoadFromBuffer(const char*, int) override { return 0; }
    Script script;
    std::function<void()> before_answer;  // on the device's call, before it answers

  private:
    Events& events_;
};

class RecordingDi : public Recording<TRQDIDevice> {
  public:
    using Recording::Recording;
    int UpdateDiState(char, bool) override { return 0; }
};
class RecordingSocket : public Recording<TRQSocketDevice> {
  public:
    using Recording::Recording;
    int Poll() override { return 0; }
};
// A serial device with nothing to ask in the chain's turns but the requests
// a case gives it; each of those awaits an answer.
class RecordingSp : public Recording<TRQSPDevice> {
  public:
    using Recording::Recording;
    int RefreshStatus() override {
        TRQSPDevice::RefreshStatus();
        if (requests == 0) return 0;
        --requests;
        return 1;
    }
    std::atomic<int> requests{0};
};

// A command of the device as the I/O control queues it to the line,
// answered `answer` at once: 2 (busy) leaves nothing on the line, any other
// answer the exchange awaiting the device's reply.
SerialLine::Request AnsweredCommand(std::shared_ptr<TRQSPDevice> device, int answer,
                                    std::function<void(int)> done) {
    SerialLine::Request r;
    r.device = std::move(device);
    r.command = true;
    r.call = [answer] { return answer; };
    r.refused = [](int res) { return res == 2; };
    r.done = std::move(done);
    return r;
}

// A monotonic clock that stands still but for the ages a case gives an
// exchange or a claim: the caller's pauses return at once and are kept,
// with a hook that runs after each one (what happens on the line meanwhile).
class FrozenClock {
  public:
    FrozenClock() {
        trq::SetTimeHooks({[this] { return Now(); }, [this](us d) { Slept(d); }});
    }
    ~FrozenClock() { trq::SetTimeHooks({}); }
    trq::MonoClock::time_point Now() const { return trq::MonoClock::time_point(us(now_us_.load())); }
    void Advance(us d) { now_us_ += d.count(); }
    std::vector<us> Sleeps() {
        std::lock_guard<std::mutex> lk(mu_);
        return sleeps_;
    }
    std::function<void(std::size_t)> after_sleep;  // set before the call under test

  private:
    void Slept(us d) {
        std::size_t n;
        {
            std::lock_guard<std::mutex> lk(mu_);
            sleeps_.push_back(d);
            n = sleeps_.size();
        }
        if (after_sleep) after_sleep(n);
    }
    std::atomic<long long> now_us_{5'000'000'000};
    std::mutex mu_;
    std::vector<us> sleeps_;
};

std::vector<us> Repeat(us d, int n, std::vector<us> tail = {}) {
    std::vector<us> v(static_cast<std::size_t>(n), d);
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
}

// Devices 11, 12 and 13 on local port 1 (port key 0), in that order.
class IoControl : public trq::test::ManagerTest {
  protected:
    void SetUp() override {
        ManagerTest::SetUp();
        // Each line on a strand of the sample loop with the frozen clock's
        // time: an exchange or a claim is as old as the case made it, while
        // the line's pauses (before a write, after an answer) take their
        // real time.
        line_loop = [this](int) { return MakeStrandLoop(sample, [this] { return clock.Now(); }); };
        Make();
        for (unsigned id : {11u, 12u, 13u}) sp[id] = AddSerial(id, 1);
    }
    void TearDown() override {
        loops_.reset();
        ManagerTest::TearDown();
    }
    // The tables are complete: the loop starts and I/O control is allowed.
    void Ready() {
        Peer().SetReady(true);
        loops_ = std::make_unique<trq::test::LoopThreads>(sample, 2);
    }

    std::shared_ptr<RecordingSp> AddSerial(unsigned id, int port) {
        auto d = std::make_shared<RecordingSp>(id, events);
        EnterSerialDevice(id, port, d);
        return d;
    }
    // A DI device on a channel, with a row of that kind and port.
    std::shared_ptr<RecordingDi> AddDi(unsigned id, int kind, int port, int channel) {
        auto d = std::make_shared<RecordingDi>(id, events);
        Peer().EnterRow(MakeRow(id, kind, port));
        Peer().AddDiDevice(channel, d);
        return d;
    }
    std::shared_ptr<RecordingSocket> AddSocket(unsigned id, int port) {
        auto d = std::make_shared<RecordingSocket>(id, events);
        Peer().EnterRow(MakeRow(id, 4, port));
        Peer().AddSocketDevice(d);
        return d;
    }

    SerialLine& Line(int key = 0) { return *trq::test::DriverManagerPeer(*manager).Devices().LineOf(key); }
    SerialLine& LineOfDevice(unsigned id) {
        return *trq::test::DriverManagerPeer(*manager).Devices().LineOfDevice(id);
    }
    bool IsPolling(unsigned id) { return trq::test::Awaits(LineOfDevice(id), id); }
    unsigned Claimant(int key) { return trq::test::Claimant(Line(key)); }
    template <typename F>
    auto Read(SerialLine& line, F read) {
        return trq::test::ReadLine(line, read);
    }

    // The line of device id is free: nothing outstanding, no pause after an
    // answer, no call in progress (what makes a result query's write one in
    // a turn of its own).
    bool Free(unsigned id) {
        return Read(LineOfDevice(id), [](SerialLine& l) { return trq::test::NothingUnderWay(l); });
    }
    // The chain's poll of the device, its request out `age` ago: a refresh
    // tick on the free line runs the chain, in which only this device asks.
    void Polling(unsigned id, us age) {
        SerialLine& line = LineOfDevice(id);
        sp[id]->requests = 1;
        ASSERT_TRUE(trq::test::WaitFor([&] {
            const auto e = trq::test::Outstanding(line);
            if (e && e->id == id && !e->starting) return true;
            if (Free(id)) line.Tick();  // the chain has ended: the next refresh cycle
            return false;
        }));
        clock.Advance(age);
    }
    // A command of the device in the line's turn, answered at once.
    void LineCommand(unsigned id, int answer) {
        std::promise<int> done;
        LineOfDevice(id).Enqueue(AnsweredCommand(sp[id], answer, [&done](int res) { done.set_value(res); }));
        done.get_future().wait();
    }
    // The device's claim of the port, made `age` ago.
    void Claim(int key, unsigned id, us age) {
        EXPECT_EQ(Read(Line(key), [id](SerialLine& l) { return l.ClaimJob(id); }), SerialLine::kClaimNew);
        clock.Advance(age);
    }
    // A chunk received on the line (port key 0).
    void Answer() {
        const unsigned char byte = 0x55;
        Line().Received(&byte, 1);
    }
    // Every exchange outstanding on line 0 is answered, and the pause after
    // the answer has passed (a new claim forgets the line's interruption).
    void ClearLine() {
        std::optional<std::uint64_t> answered;
        ASSERT_TRUE(trq::test::WaitFor([&] {
            const auto e = trq::test::Outstanding(Line());
            if (e && !e->starting && answered != e->serial) {
                answered = e->serial;
                Answer();
            }
            return Free(11);
        }));
    }

    // What the line's call threads did has reached the line: no device call
    // is in progress or parked there. The caller's pauses return at once, so
    // a case starts only from there.
    void Settled() {
        ASSERT_TRUE(trq::test::WaitFor([&] {
            return Read(Line(), [](SerialLine& l) { return !l.Calls().Holding() && !l.Calls().AnyParked(); });
        }));
    }

    int Call(unsigned id, int code, const std::string& in = "", int* out_int = nullptr) {
        int out = 0, ret = 0;
        const int r =
            manager->DeviceIoControl(id, code, in.data(), static_cast<int>(in.size()), &out, 4, ret);
        if (out_int) *out_int = out;
        return r;
    }
    // Runs fn where ex runs its jobs and returns its result.
    template <typename Executor>
    static int RunOn(const Executor& ex, std::function<int()> fn) {
        std::packaged_task<int()> task(std::move(fn));
        auto result = task.get_future();
        boost::asio::post(ex, [&task] { task(); });
        return result.get();
    }
    // Runs fn on the strand, or (strand false) on a bare sample-loop thread.
    int OnSampleLoop(bool on_strand, std::function<int()> fn) {
        if (on_strand) return RunOn(Peer().ManagerStrand(), std::move(fn));
        return RunOn(sample.get_executor(), std::move(fn));
    }

    FrozenClock clock;
    Events events;
    std::map<unsigned, std::shared_ptr<RecordingSp>> sp;

  private:
    std::unique_ptr<trq::test::LoopThreads> loops_;
};

// A neighbour's young claim is waited for in the caller's own idle steps
// until the neighbour's command has run and given it back.
TEST_F(IoControl, ANeighboursYoungClaimIsWaitedForUntilItsCommandRuns) {
    Ready();
    Claim(0, 12, 0us);
    Settled();
    clock.after_sleep = [&](std::size_t n) {
        if (n == 2) LineCommand(12, 2);  // the device is busy: nothing stays on the line
    };
    EXPECT_EQ(Call(11, 2, "p"), 0);
    clock.after_sleep = nullptr;
    EXPECT_EQ(clock.Sleeps(), Repeat(200ms, 2));
    EXPECT_EQ(events.Take(), (std::vector<std::string>{"ioctl 11 2 p"}));
    EXPECT_TRUE(IsPolling(11));
    EXPECT_EQ(Claimant(0), 0u);
}

// A claim that another device keeps confirming is never taken over: the
// command gives up with -1 and the device is not called.
TEST_F(IoControl, ANeighbourClaimThatNeverEndsIsRefused) {
    Ready();
    Claim(0, 12, 0us);
    Captured out;
    EXPECT_EQ(Call(11, 2), -1);
    out.Stop();
    EXPECT_EQ(clock.Sleeps(), Repeat(200ms, 20));
    EXPECT_TRUE(events.Take().empty());
    EXPECT_EQ(Claimant(0), 12u);
    EXPECT_EQ(Count(out.out, "refused: the port stays claimed by another device"), 1);
}

// A command the device could not write leaves no exchange behind, so the
// retry a moment later does not wait for it.
TEST_F(IoControl, ABusyCommandLeavesNoExchangeBehind) {
    Ready();
    for (auto answer : {std::pair<int, int>{2, 0}, {0, 2}, {-2, 0}}) {
        sp[11]->script.answers[4] = {answer};
        manager->DeviceIoControlInt(11, 4, "");
        EXPECT_FALSE(IsPolling(11)) << answer.first << "/" << answer.second;
    }
    sp[11]->script.answers[4] = {{1, 0}};
    EXPECT_EQ(Call(11, 4), 1);
    EXPECT_TRUE(IsPolling(11));
    EXPECT_TRUE(clock.Sleeps().empty());
}

TEST_F(IoControl, ResultsForDevicesThatAreMissingOrOfOtherKinds) {
    Peer().EnterRow(MakeRow(20, 2, 5));  // port 5 has no serial device
    Peer().EnterRow(MakeRow(21, 2, 1));  // port 1 has devices, not this one
    Peer().EnterRow(MakeRow(22, 3, 1));  // a kind without I/O control
    Peer().EnterRow(MakeRow(23, 0, 9));  // no DI device on channel 9
    auto di = AddDi(24, 0, 3, 3);
    AddDi(25, 1, 3, 4);  // no AI device on channel 3
    auto socket = AddSocket(26, 7000);
    sp[11]->script.answers[5] = {{-7, 0}};
    EXPECT_EQ(Call(11, 2), -1);  // before the devices are built
    Ready();
    EXPECT_EQ(Call(99, 2), -3);
    EXPECT_EQ(Call(20, 2), -5);
    EXPECT_EQ(Call(21, 2), -3);
    EXPECT_EQ(Call(22, 2), -3);
    EXPECT_EQ(Call(23, 2), -5);
    EXPECT_EQ(Call(25, 2), -5);
    EXPECT_EQ(Call(11, 5), -7);
    // DI and socket devices are called on the caller's thread and answer 0
    // whatever they returned; their output passes through.
    di->script.fallback = {-2, 42};
    socket->script.fallback = {-2, 43};
    int out = 0;
    EXPECT_EQ(Call(24, 2, "x", &out), 0);
    EXPECT_EQ(out, 42);
    Captured printed;
    EXPECT_EQ(Call(26, 6, "y", &out), 0);
    printed.Stop();
    EXPECT_EQ(out, 43);
    EXPECT_EQ(printed.out, "DriverManager::DeviceIoControl Socket Data_id:26 ioControlCode:6\n");
    EXPECT_EQ(events.Take(), (std::vector<std::string>{"ioctl 11 5 ", "ioctl 24 2 x", "ioctl 26 6 y"}));
}

// The caller's read of what a device handed out runs once, right after the
// device's answer and inside the same locked call, for serial and direct
// devices alike; a device that is not found runs nothing.
TEST_F(IoControl, LockedCallReadsTheDevicesAnswerBeforeReturning) {
    auto di = AddDi(24, 0, 3, 3);
    Ready();
    sp[11]->script.answers[803] = {{0, 41}};
    di->script.fallback = {0, 42};
    for (const auto& [id, want] : std::vector<std::pair<unsigned, int>>{{11, 41}, {24, 42}, {99, -1}}) {
        int out = 0, ret = 0, seen = -1, runs = 0;
        const int r = manager->DeviceIoControlLocked(id, 803, nullptr, 0, &out, 4, ret, [&] {
            seen = out;
            ++runs;
        });
        EXPECT_EQ(seen, want) << id;
        EXPECT_EQ(runs, want < 0 ? 0 : 1) << id;
        EXPECT_EQ(r, want < 0 ? -3 : 0) << id;
    }
    EXPECT_EQ(events.Take(), (std::vector<std::string>{"ioctl 11 803 ", "ioctl 24 803 "}));
}

TEST_F(IoControl, WaitPollsForTheResult) {
    struct Case {
        const char* name;
        int action;
        std::vector<std::pair<int, int>> command, query;  // answers (result, output)
        int polls;
        int result;
        int commands, queries;
    };
    const Case cases[] = {
        {"odd action, answer 0", 7, {{0, 0}}, {}, 50, 1, 1, 0},
        {"odd action, negative answer", 7, {{-4, 0}}, {}, 50, -4, 1, 0},
        {"result after three queries", 2, {{0, 0}}, {{0, -1}, {0, -1}, {0, 5}}, 50, 5, 1, 3},
        {"no result within 50 polls", 2, {{0, 0}}, {{0, -1}}, 50, -1, 1, 50},
        {"polls capped at 600", 2, {{0, 0}}, {{0, -1}}, 5000, -1, 1, 600},
        {"no polls: the command's answer", 2, {{0, 9}}, {}, 0, 9, 1, 0},
        {"busy as the result, then written", 2, {{2, 0}, {0, 0}}, {{0, 1}}, 50, 1, 2, 1},
        {"busy in the output, then written", 2, {{0, 2}, {0, 0}}, {{0, 1}}, 50, 1, 2, 1},
        {"busy, then refused", 2, {{2, 0}, {-2, 0}}, {}, 50, -2, 2, 0},
        {"a negative command answer", 2, {{-3, 0}}, {}, 50, -3, 1, 0},
    };
    Ready();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto& script = sp[13]->script;
        script.answers.clear();
        ClearLine();  // the previous case's command
        script.answers[c.action] = {c.command.begin(), c.command.end()};
        script.answers[c.action + 1] = {c.query.begin(), c.query.end()};
        const auto before = clock.Sleeps().size();
        EXPECT_EQ(manager->DeviceIoControlWait(13, c.action, "reg", c.polls), c.result);
        const auto seen = events.Take();
        EXPECT_EQ(std::count(seen.begin(), seen.end(), "ioctl 13 " + std::to_string(c.action) + " reg"),
                  c.commands);
        EXPECT_EQ(std::count(seen.begin(), seen.end(), "ioctl 13 " + std::to_string(c.action + 1) + " "),
                  c.queries);
        EXPECT_EQ(seen.size(), static_cast<std::size_t>(c.commands + c.queries));
        const auto sleeps = clock.Sleeps();
        const std::vector<us> expected = Repeat(200ms, c.commands - 1, Repeat(100ms, c.queries));
        EXPECT_EQ(std::vector<us>(sleeps.begin() + static_cast<long>(before), sleeps.end()), expected);
    }
    EXPECT_EQ(manager->DeviceIoControlWait(99, 2, "", 5), -3);
    Peer().SetReady(false);
    EXPECT_EQ(manager->DeviceIoControlWait(13, 2, "", 5), -1);
}

// A caller on the sample loop (a strand, linkage, DI/AI delivery) never
// pauses and never waits for the line: its serial requests are queued and
// answered 0 at once, and reach the devices one turn at a time once the
// neighbour's exchange is over; a negative answer is printed when it comes.
TEST_F(IoControl, CallersOnTheSampleLoopAreNeverBlocked) {
    auto di = AddDi(24, 0, 3, 3);
    for (unsigned id : {11u, 13u}) sp[id]->script.answers[2] = {{-2, 0}};
    Ready();
    Captured out;
    Polling(12, 0us);  // the line awaits the neighbour's answer
    EXPECT_EQ(OnSampleLoop(true, [&] { return Call(11, 2, "a"); }), 0);
    EXPECT_EQ(OnSampleLoop(false, [&] { return Call(13, 3, "b"); }), 0);
    EXPECT_EQ(OnSampleLoop(true, [&] { return manager->DeviceIoControlWait(13, 3, "", 1); }), -1);
    // A DI device still answers on the caller's thread.
    EXPECT_EQ(OnSampleLoop(false, [&] { return Call(24, 2); }), 0);
    // Both sample-loop threads busy calling at once: each is answered.
    std::packaged_task<int()> a([&] { return Call(11, 2, "c"); }), b([&] { return Call(13, 2, "c"); });
    std::promise<void> both;
    std::atomic<int> arrived{0};
    auto gate = both.get_future().share();
    for (auto* t : {&a, &b})
        boost::asio::post(sample, [t, &arrived, &both, gate] {
            if (++arrived == 2) both.set_value();
            gate.wait();
            (*t)();
        });
    EXPECT_EQ(a.get_future().get(), 0);
    EXPECT_EQ(b.get_future().get(), 0);
    EXPECT_EQ(Claimant(0), 0u);
    EXPECT_EQ(events.Take(), (std::vector<std::string>{"ioctl 24 2 "}));  // the line is busy
    // The neighbour's answer ends its exchange: the queue reaches the devices in order.
    Answer();
    std::vector<std::string> seen;
    for (int i = 0; i < 1000 && seen.size() < 4; ++i) {
        for (auto& e : events.Take()) seen.push_back(e);
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 2),
              (std::vector<std::string>{"ioctl 11 2 a", "ioctl 13 3 b"}));
    EXPECT_EQ(std::set<std::string>(seen.begin() + 2, seen.end()),
              (std::set<std::string>{"ioctl 11 2 c", "ioctl 13 2 c"}));
    out.Stop();
    EXPECT_TRUE(clock.Sleeps().empty());
    EXPECT_EQ(Count(out.out, "refused: the device answered -2"), 3);
    EXPECT_EQ(Count(out.out, "refused: result polling cannot pause the sample loop"), 1);
}

TEST_F(IoControl, LockSpPortLocksThePortKeyOfTheDevicesRow) {
    AddSerial(31, 10005);
    AddSerial(32, 3);
    Ready();
    Captured out;
    manager->LockSpPort(31, true);
    manager->LockSpPort(32, true);
    manager->LockSpPort(32, false);
    manager->LockSpPort(99, true);
    out.Stop();
    auto locked = [this](int key) {
        return Read(Line(key), [](SerialLine& l) { return l.Schedule().Locked(); });
    };
    EXPECT_TRUE(locked(10005));
    EXPECT_FALSE(locked(2));
    EXPECT_EQ(out.out,
              "DriverManager::LockSpPort data_id:31 action:1\ndev is not null port:10005\n"
              "DriverManager::LockSpPort data_id:32 action:1\ndev is not null port:3\n"
              "DriverManager::LockSpPort data_id:32 action:0\ndev is not null port:3\n"
              "DriverManager::LockSpPort data_id:99 action:1\ndev is null\n");
}

// Code 999 reaches every device row in ascending data_id; rows without a
// device are passed over.
TEST_F(IoControl, ThresholdChangeReachesEveryDeviceInDataIdOrder) {
    AddDi(5, 0, 2, 2);
    AddSocket(40, 7000);
    Peer().EnterRow(MakeRow(7, 3, 1));
    Ready();
    Polling(12, 0us);  // 999 is odd: no claim, no wait
    Captured quiet;
    EXPECT_EQ(manager->NotifyThresholdChanged(), 0);
    EXPECT_EQ(events.Take(), (std::vector<std::string>{"ioctl 5 999 ", "ioctl 11 999 ", "ioctl 12 999 ",
                                                       "ioctl 13 999 ", "ioctl 40 999 "}));
    EXPECT_TRUE(clock.Sleeps().empty());
}

// A caller whose job the line never answers, because the device's call does
// not end or because no loop runs the line's strand, is refused (-1) once
// its bound has passed (the device's answer time-out plus the wait margin,
// both made short here) and says so once, never left waiting; it starts
// nothing more on the line, and an answer the device gives later stays with
// the line, out of the caller's buffers.
struct Unanswered {
    const char* name;
    int code;
    bool loop_runs;  // false: the hand-over to the line never comes
};

void PrintTo(const Unanswered& u, std::ostream* os) {
    *os << u.name;
}

class IoControlUnanswered : public IoControl, public ::testing::WithParamInterface<Unanswered> {};

TEST_P(IoControlUnanswered, TheCallerIsRefusedAfterItsBound) {
    const Unanswered& c = GetParam();
    Peer().SetPollTimeout(11, 0);
    Peer().SetIoWaitMargin(100ms);
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    sp[11]->script.answers[c.code] = {{1, 77}};
    sp[11]->before_answer = [opened] { opened.wait(); };
    if (c.loop_runs) {
        Ready();
    } else {
        Peer().SetReady(true);
    }
    Captured out;
    std::int32_t answer = 0;
    int ret = 0;
    const auto asked = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration waited{};
    auto caller = std::async(std::launch::async, [&] {
        const int r =
            manager->DeviceIoControl(11, c.code, "", 0, &answer, static_cast<int>(sizeof answer), ret);
        waited = std::chrono::steady_clock::now() - asked;
        return r;
    });
    EXPECT_EQ(caller.wait_for(60s), std::future_status::ready);
    gate.set_value();  // the device answers late
    if (!c.loop_runs) Ready();
    const int r = caller.get();
    Settled();
    out.Stop();
    EXPECT_EQ(r, -1);
    EXPECT_GE(waited, 100ms);
    EXPECT_EQ(answer, 0);
    EXPECT_EQ(Count(out.out, "DriverManager I/O control job unanswered after 100 ms"), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, IoControlUnanswered,
                         ::testing::Values(Unanswered{"CommandWhoseCallNeverEnds", 2, true},
                                           Unanswered{"QueryWhoseCallNeverEnds", 3, true},
                                           Unanswered{"QueryWithNoLoop", 3, false},
                                           Unanswered{"CommandWithNoLoop", 2, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The I/O-control caller's thread as the stepped cases watch it: the jobs it
// hands the line's loop (counted when handed over and when run) and whether
// it sleeps in a wait (its state as the kernel shows it). Once every job it
// handed over has run and it sleeps, it waits for the line's answer: only
// the test's thread runs the line's jobs, so it sleeps on until the test
// runs the one that answers it. A caller on its way between two requests
// is runnable, even the moment after it was answered.
class CallerWatch {
  public:
    // On the caller's thread, before its I/O control.
    void Enter() {
        state_->thread = std::this_thread::get_id();
        state_->tid = static_cast<long>(::syscall(SYS_gettid));
    }
    void Leave() { state_->tid = 0; }
    // The job as the line's loop takes it: one of the caller's is counted.
    std::function<void()> Taken(std::function<void()> job) {
        if (std::this_thread::get_id() != state_->thread.load()) return job;
        ++state_->handed;
        return [state = state_, job = std::move(job)] {
            ++state->ran;
            job();
        };
    }
    // The caller waits for the line: it sleeps, and all it handed over has
    // run (read in that order: a sleeping caller hands over nothing more
    // until the test runs the line's jobs again).
    bool Waiting() const {
        const long tid = state_->tid.load();
        if (tid == 0 || !Sleeps(tid)) return false;
        return state_->ran.load() == state_->handed.load();
    }

  private:
    static bool Sleeps(long tid) {
        std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
        std::string line;
        std::getline(stat, line);
        const auto name_end = line.rfind(')');
        return name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] == 'S';
    }
    struct State {
        std::atomic<std::thread::id> thread{};
        std::atomic<long> tid{0};
        std::atomic<int> handed{0}, ran{0};
    };
    const std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A line's loop on the stepped clock whose jobs from the caller's thread
// the watch counts.
class WatchedLoop final : public LineLoop {
  public:
    WatchedLoop(std::shared_ptr<LineLoop> inner, CallerWatch& watch)
        : inner_(std::move(inner)), watch_(watch) {}
    TimePoint Now() const override { return inner_->Now(); }
    void Post(std::function<void()> job) override { inner_->Post(watch_.Taken(std::move(job))); }
    void After(std::chrono::microseconds d, std::function<void()> job) override {
        inner_->After(d, std::move(job));
    }
    void Watch(std::chrono::microseconds d, std::function<void()> job) override {
        inner_->Watch(d, std::move(job));
    }
    void PostWithin(std::chrono::microseconds slack, std::function<void()> job) override {
        inner_->PostWithin(slack, watch_.Taken(std::move(job)));
    }
    bool RunsHere() const override { return inner_->RunsHere(); }
    boost::asio::any_io_executor Executor() override { return inner_->Executor(); }
    void Working(int delta) override { inner_->Working(delta); }

  private:
    const std::shared_ptr<LineLoop> inner_;
    CallerWatch& watch_;
};

// The manager on the stepped clock, its sample loop run by the test: the
// line's pauses, the caller's wait for the line free included, fall due in
// simulated time, so each case states when the command reached the device.
// The clock moves only while the caller waits on the line (for the line
// free, or its command's turn), never while its thread is on its way
// between two requests.
class IoControlStepped : public trq::test::ManagerTest {
  protected:
    void SetUp() override {
        ManagerTest::SetUp();
        line_loop = [this](int) -> std::shared_ptr<LineLoop> {
            return std::make_shared<WatchedLoop>(clock.LineLoopOn(sample), watch);
        };
        Make();
        for (unsigned id : {11u, 12u, 13u}) {
            sp[id] = std::make_shared<RecordingSp>(id, events);
            EnterSerialDevice(id, 1, sp[id]);
        }
        Peer().SetReady(true);
    }

    SerialLine& Line() { return *Peer().Devices().LineOf(0); }
    void Run(us d = 0us) { clock.RunFor(sample, d); }
    bool RunUntil(const std::function<bool()>& cond) {
        for (int i = 0; i < 60000 && !cond(); ++i) Run(1ms);
        return cond();
    }
    // read(line) as a job of the line, the loop run here.
    template <typename F>
    auto Read(F read) {
        return trq::test::ReadLineRun(Line(), read, [this] { Run(); });
    }
    std::optional<LineSchedule::Exchange> Outstanding() {
        return Read([](SerialLine& l) { return l.Schedule().Outstanding(); });
    }
    bool Awaits(unsigned id) {
        const auto e = Outstanding();
        return e && e->id == id;
    }
    // The chain's poll of the device, its request out `age` ago.
    void Polling(unsigned id, us age) {
        sp[id]->requests = 1;
        Line().Tick();
        ASSERT_TRUE(RunUntil([&] {
            const auto e = Outstanding();
            return e && e->id == id && !e->starting;
        }));
        const auto since = std::chrono::duration_cast<us>(Outstanding()->since.time_since_epoch());
        clock.RunUntil(sample, (since + age).count());
    }
    // A command of the device in the line's turn, answered at once.
    void LineCommand(unsigned id, int answer) {
        std::optional<int> done;
        Line().Enqueue(AnsweredCommand(sp[id], answer, [&done](int res) { done = res; }));
        ASSERT_TRUE(RunUntil([&] { return done.has_value(); }));
    }
    void Claim(unsigned id, us age) {
        EXPECT_EQ(Read([id](SerialLine& l) { return l.ClaimJob(id); }), SerialLine::kClaimNew);
        Run(age);
    }
    void Answer() {
        const unsigned char byte = 0x55;
        Line().Received(&byte, 1);
        Run();
    }
    // Every exchange answered and the pause after it passed.
    void ClearLine() {
        ASSERT_TRUE(RunUntil([&] {
            const auto e = Outstanding();
            if (e && !e->starting) Answer();
            return Read([](SerialLine& l) { return trq::test::NothingUnderWay(l); });
        }));
    }

    struct Sent {
        int result = 0;
        std::optional<us> reached;  // when the device got the I/O control, from the call
    };
    // The caller's I/O control on a thread of its own; meanwhile runs `at`
    // after the call started, while the caller waits. The clock moves while
    // the caller waits for the line, to the next pause due (or to `at`).
    Sent Command(unsigned id, int code, us at, const std::function<void()>& meanwhile) {
        Sent sent;
        std::mutex m;
        const us start = clock.Elapsed();
        sp[id]->before_answer = [&] {
            std::lock_guard<std::mutex> lk(m);
            sent.reached = clock.Elapsed() - start;
        };
        auto caller = std::async(std::launch::async, [&] {
            watch.Enter();
            std::int32_t out = 0;
            int ret = 0;
            const int r = manager->DeviceIoControl(id, code, "p", 1, &out, 4, ret);
            watch.Leave();
            return r;
        });
        bool pending = static_cast<bool>(meanwhile);
        const auto limit = std::chrono::steady_clock::now() + 60s;
        while (caller.wait_for(0ms) != std::future_status::ready) {
            Run();
            if (pending && clock.Elapsed() - start >= at) {
                pending = false;
                meanwhile();
            } else if (watch.Waiting()) {
                us to = clock.Elapsed() + 1ms;  // nothing armed: a step, the limit below stands guard
                if (const auto due = clock.NextDue()) to = std::max(*due, clock.Elapsed());
                if (pending) to = std::min(to, start + at);
                Run(to - clock.Elapsed());
            } else {
                std::this_thread::sleep_for(100us);
            }
            if (std::chrono::steady_clock::now() > limit) {
                ADD_FAILURE() << "the caller never returned";
                manager->Stop();
                limit_hit_ = true;
                break;
            }
        }
        sent.result = caller.get();
        sp[id]->before_answer = nullptr;
        return sent;
    }

    trq::test::SteppedClock clock;
    CallerWatch watch;
    Events events;
    std::map<unsigned, std::shared_ptr<RecordingSp>> sp;
    bool limit_hit_ = false;
};

// A command's wait for the port, case by case: when it reached the device
// (the caller's wait for the line, then the pause before its write), what
// the devices saw and what is left of the poll state. The line tells the
// caller when it is free, with the waits the caller's idle steps gave.
TEST_F(IoControlStepped, CommandsWaitForThePortAsTheClaimAndExchangesRequire) {
    constexpr us kWritePause = 50ms;
    struct Case {
        const char* name;
        std::function<void()> arrange;
        us at;  // when meanwhile runs, from the call
        std::function<void()> meanwhile;
        int code;
        us waited;  // the caller's wait for the line
        std::vector<std::string> events;
        bool caller_polling;  // the command's exchange is outstanding
        bool neighbour_polling;
        int missed = 0;  // neighbours' polls counted missed: reset unanswered past their time-out
    };
    const Case cases[] = {
        {"an odd code skips the claim and the wait",
         [&] { Polling(12, 0us); },
         0us,
         nullptr,
         3,
         0us,
         {"ioctl 11 3 p"},
         false,
         true},
        {"a free port", [] {}, 0us, nullptr, 2, 0us, {"ioctl 11 2 p"}, true, false},
        {"a young exchange whose answer is cut short on the third idle step, then one step",
         [&] { LineCommand(11, 0); },  // the caller's earlier command, unanswered
         600ms,
         [&] {
             Answer();
             EXPECT_TRUE(Read([](SerialLine& l) { return l.Schedule().Interrupted(); }));
         },
         2,
         800ms,
         {"ioctl 11 2 p"},
         true,
         false},
        {"an exchange still young at attempt 19 (a report kept it so) is reset, then 2 s pass",
         [&] {
             Peer().SetPollTimeout(13, 1);  // reset unanswered after its time-out's worth
             Polling(13, 0us);
         },
         1900ms,
         [&] {
             Line().Reported(13);
             Run();
         },
         2,
         19 * 200ms + 2s,
         {"reset 13", "ioctl 11 2 p"},
         true,
         false,
         0},  // it reported: no miss
        {"an exchange that turns stale while the caller waits is reset then",
         [&] {
             Peer().SetPollTimeout(12, 1);
             Polling(12, 1s);
         },
         0us,
         nullptr,
         2,
         1s,
         {"reset 12", "ioctl 11 2 p"},
         true,
         false,
         1},
        {"a stale exchange is reset at once",
         [&] {
             Peer().SetPollTimeout(12, 1);
             Polling(12, 2s);
         },
         0us,
         nullptr,
         2,
         0us,
         {"reset 12", "ioctl 11 2 p"},
         true,
         false,
         1},
        {"a silent device's exchange past 2 s is reset at once, well within its 10 s time-out, no miss",
         [&] {
             Peer().SetPollTimeout(12, 10);
             Polling(12, 3s);
         },
         0us,
         nullptr,
         2,
         0us,
         {"reset 12", "ioctl 11 2 p"},
         true,
         false,
         0},
        {"the claim holder's second command does not wait, its first still outstanding",
         [&] {
             LineCommand(11, 0);
             Claim(11, 1s);
         },
         0us,
         nullptr,
         2,
         0us,
         {"ioctl 11 2 p"},
         true,
         false},
        {"an aged claim of a neighbour is taken",
         [&] { Claim(12, 3s); },
         0us,
         nullptr,
         2,
         0us,
         {"ioctl 11 2 p"},
         true,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        events.Take();
        const int missed = Peer().MissedPolls(12) + Peer().MissedPolls(13);
        const Sent sent = Command(11, c.code, c.at, c.meanwhile);
        if (limit_hit_) return;
        EXPECT_EQ(sent.result, 0);
        ASSERT_TRUE(sent.reached);
        EXPECT_EQ(*sent.reached, c.waited + (c.code % 2 == 0 ? kWritePause : 0us));
        EXPECT_EQ(events.Take(), c.events);
        EXPECT_EQ(Awaits(11), c.caller_polling);
        EXPECT_EQ(Awaits(12) || Awaits(13), c.neighbour_polling);
        EXPECT_EQ(Peer().MissedPolls(12) + Peer().MissedPolls(13) - missed, c.missed);
        EXPECT_EQ(Read([](SerialLine& l) { return l.Schedule().Claimant(); }),
                  0u);                        // the run job gave the claim back
        EXPECT_TRUE(clock.Sleeps().empty());  // no thread slept
        ClearLine();
    }
}

}  // namespace
