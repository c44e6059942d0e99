// A line's device calls, on the stepped line rig: where each runs, what the
// line does with a call whose code throws, never returns or cannot get a
// thread, and what ending the line waits for. What device code does wrong
// costs only its device: the line goes on with the others.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/CallThread.h"
#include "core/DeviceLock.h"
#include "core/LineCall.h"
#include "core/LineLoop.h"
#include "core/LineLoops.h"
#include "tests/core/LineRig.h"

namespace {

using namespace std::chrono_literals;
using trq::test::ms;
using trq::test::Scripted;
using LineCallsTest = trq::test::LineRig;

// Device code that stops until the test lets it go (a vendor library that
// hangs). While it waits it is no work of the line's: the stepped clock moves.
// It goes only once every call thread has left its code: a given-up call's
// thread may still be waking when the case ends.
class Hang {
  public:
    explicit Hang(trq::test::SteppedClock& clock) : clock_(clock) {}
    ~Hang() {
        Release();
        std::unique_lock<std::mutex> lk(mu_);
        left_.wait(lk, [this] { return inside_ == 0; });
    }
    Scripted::Op Op() {
        return [this](Scripted&) {
            std::unique_lock<std::mutex> lk(mu_);
            if (open_) return;
            ++entered_;
            ++inside_;
            clock_.Working(-1);
            cv_.wait(lk, [this] { return open_; });
            --inside_;
            left_.notify_all();
        };
    }
    // The code goes on, counted back among the line's work first.
    void Release() {
        std::lock_guard<std::mutex> lk(mu_);
        if (open_) return;
        open_ = true;
        for (int i = 0; i < entered_; ++i) clock_.Working(1);
        cv_.notify_all();
    }

  private:
    trq::test::SteppedClock& clock_;
    std::mutex mu_;
    std::condition_variable cv_, left_;
    bool open_ = false;  // mu_
    int entered_ = 0;    // mu_
    int inside_ = 0;     // mu_: threads in the code now
};

// The thread each of a device's calls ran on, in order.
class Threads {
  public:
    Scripted::Op Note() {
        return [this](Scripted&) {
            std::lock_guard<std::mutex> lk(mu_);
            ids_.push_back(std::this_thread::get_id());
        };
    }
    std::vector<std::thread::id> Ids() {
        std::lock_guard<std::mutex> lk(mu_);
        return ids_;
    }

  private:
    std::mutex mu_;
    std::vector<std::thread::id> ids_;
};

// A call whose code runs past its bound is given up, once, with one line
// naming the device and how many call threads were given up: the line goes
// on with its other devices.
TEST_F(LineCallsTest, ACallPastItsBoundIsGivenUpAndTheLineGoesOn) {
    LineSettings settings;
    settings.call_timeout = 3s;
    SerialLine& line = Line(0, {1, 2}, true, settings);
    owner.timeouts[1] = 1;
    Hang hang(clock);
    devices[1]->request = {Scripted::Write("q"), hang.Op()};
    trq::test::OutputCapture capture;
    line.Tick();
    At(3000ms);
    EXPECT_EQ(log.Count("ask 2"), 0);  // within its bound the call holds the line
    At(3100ms);
    EXPECT_EQ(log.Of("ask"), (std::vector<std::string>{"50 ask 1", "3100 ask 2"}));
    EXPECT_EQ(log.Of("end 1"), (std::vector<std::string>{"3050 end 1"}));  // the port's claim goes back
    Chunk(line);
    At(3200ms);
    const std::string out = capture.Stop();
    EXPECT_EQ(log.Count("chunk 2"), 1);
    EXPECT_EQ(log.Of("miss"), (std::vector<std::string>{"3050 miss 1"}));
    EXPECT_EQ(owner.given_up, 1);
    EXPECT_EQ(trq::test::CountIn(
                  out,
                  "DriverManager device call given up: data_id:1 model:m1 plugin:p.so call:RefreshStatus "
                  "after 3 s; call threads given up: 1 on port 0, 1 in all\n"),
              1);
    hang.Release();
}

// An answer's processing ends its exchange as its code returns, however late
// the line's loop takes the news (a port's own loop takes it at its next
// wake-up, by the end of the round's pause at the latest): the linkage texts
// follow the code at once, and the round's pause counts from its return.
TEST_F(LineCallsTest, AnAnswersProcessingEndsItsExchangeAsItsCodeReturns) {
    owner.log_linkage = true;
    SerialLine& line = Line(0, {1, 2});
    Asked(line);
    At(100ms);
    Chunk(line);
    At(1000ms);
    EXPECT_EQ(log.Of("linkage"), (std::vector<std::string>{"100 linkage 1"}));
    EXPECT_EQ(log.Of("write"), (std::vector<std::string>{"50 write 1 q", "650 write 2 q"}));
}

// What waits for an answer's processing to end (a result query of another
// device, a caller waiting for the line free) has the line hear of its end
// as soon as its code returns, not at the loop's next wake-up.
TEST_F(LineCallsTest, WhatWaitsForAnAnswersProcessingGoesOnAsItsCodeReturns) {
    struct Case {
        const char* name;
        std::function<void(SerialLine&, std::function<void()>)> wait;  // done once it went on
    };
    const Case cases[] = {
        {"a result query",
         [this](SerialLine& line, std::function<void()> done) {
             line.OnLine([this, done](SerialLine& l) {
                 l.Query(
                     devices[2], [] { return 7; },
                     [done](int r) {
                         EXPECT_EQ(r, 7);
                         done();
                     });
             });
         }},
        {"a caller waiting for the line free",
         [](SerialLine& line, std::function<void()> done) {
             line.OnLine([done](SerialLine& l) {
                 l.ClaimJob(1);
                 l.WhenFree([done](int r) {
                     EXPECT_EQ(r, static_cast<int>(SerialLine::Idle::kFree));
                     done();
                 });
             });
         }},
    };
    int key = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = clock.Elapsed();
        auto since = [&] { return std::chrono::duration_cast<ms>(clock.Elapsed() - start).count(); };
        SerialLine& line = Line(key++, {1, 2});
        Hang hang(clock);
        devices[1]->on_answer = {hang.Op()};
        devices[1]->answer_result = 0;
        Asked(line);
        clock.RunFor(io, 50ms);
        Chunk(line);  // its processing hangs from 100 ms
        clock.RunFor(io, 100ms);
        long long went_on = -1;
        c.wait(line, [&] { went_on = since(); });
        clock.RunFor(io, 100ms);
        hang.Release();  // returns at 300 ms
        clock.RunFor(io, 0ms);
        clock.RunFor(io, 500ms);
        EXPECT_EQ(went_on, 300);
        line.Stop();
        clock.RunFor(io, 2s);
    }
}

// A query that came while the device's request call ran waits behind it and
// behind the answer's processing that follows: the line hears of that end
// at once too.
TEST_F(LineCallsTest, AQueryWaitingBehindTheRequestDoesNotWaitForTheRoundsPause) {
    SerialLine& line = Line(0, {1, 2});
    Hang hang(clock);
    devices[1]->request = {Scripted::Write("q"), hang.Op()};
    line.Tick();
    At(100ms);
    Chunk(line);  // waits behind the request call
    long long queried = -1;
    line.OnLine([&](SerialLine& l) {
        l.Query(
            devices[2], [] { return 7; },
            [&](int r) {
                EXPECT_EQ(r, 7);
                queried = std::chrono::duration_cast<ms>(clock.Elapsed()).count();
            });
    });
    At(200ms);
    hang.Release();
    clock.RunFor(io, 0ms);
    At(1000ms);
    EXPECT_EQ(log.Of("chunk"), (std::vector<std::string>{"200 chunk 1"}));
    EXPECT_EQ(queried, 200);
}

// The linkage texts refreshed on the call's thread after an answer's
// processing are the line's work: ending the line's calls waits for them,
// however long past its bound for the device's code, so the line's owner
// never goes while they run.
TEST_F(LineCallsTest, EndingTheLineWaitsForTheLinkageRefreshAfterAnAnswer) {
    LineSettings settings;
    settings.end_wait = 50ms;
    SerialLine& line = Line(0, {1}, true, settings);
    std::promise<void> entered;
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::atomic<bool> refreshing{false};
    owner.on_linkage = [&](unsigned) {
        refreshing = true;
        clock.Working(-1);  // blocked on purpose: the clock may move
        entered.set_value();
        std::unique_lock<std::mutex> lk(mu);
        cv.wait(lk, [&] { return open; });
        refreshing = false;
    };
    Asked(line);
    Chunk(line);
    entered.get_future().wait();
    bool refreshing_at_end = true;
    std::thread ender([&] {
        line.EndCalls();
        refreshing_at_end = refreshing.load();
    });
    std::this_thread::sleep_for(200ms);  // well past end_wait: the end waits either way
    {
        std::lock_guard<std::mutex> lk(mu);
        clock.Working(1);
        open = true;
    }
    cv.notify_all();
    ender.join();
    EXPECT_FALSE(refreshing_at_end);
}

// While a given-up call's code has not returned its device is not called:
// each of its turns is a miss (the fifth fails its communication; it is not
// reset, its code still runs). Once the code returns, its result is dropped
// with one line and the device is asked again from then on.
TEST_F(LineCallsTest, AStuckDevicesTurnsAreMissesUntilItsCodeReturns) {
    LineSettings settings;
    settings.call_timeout = 3s;
    SerialLine& line = Line(0, {1}, true, settings);
    owner.timeouts[1] = 1;
    Hang hang(clock);
    devices[1]->request = {Scripted::Write("q"), hang.Op()};
    trq::test::OutputCapture capture;
    line.Tick();
    for (int k = 0; k < 5; ++k) {
        At(ms(4000 + 1000 * k));
        line.Tick();
    }
    At(8100ms);
    EXPECT_EQ(log.Count("ask 1"), 1);
    EXPECT_EQ(log.Count("miss 1"), 6);
    EXPECT_EQ(log.Of("fail"), (std::vector<std::string>{"7050 fail 1", "8050 fail 1"}));
    EXPECT_EQ(log.Count("reset 1"), 0);
    hang.Release();
    clock.RunFor(io, 0ms);
    At(9000ms);
    line.Tick();
    At(9100ms);
    const std::string out = capture.Stop();
    EXPECT_EQ(log.Count("ask 1"), 2);
    EXPECT_EQ(owner.given_up, 1);
    EXPECT_EQ(
        trq::test::CountIn(out,
                           "DriverManager device call returned late: data_id:1 call:RefreshStatus after 8 s; "
                           "its result is dropped\n"),
        1);
}

// Time a call spends waiting on its line (a pause, its write's turn) is not
// its code's: a call that pauses longer than its bound in all is not given up.
TEST_F(LineCallsTest, TimeACallWaitsOnTheLineIsNotCountedAgainstItsBound) {
    LineSettings settings;
    settings.call_timeout = 3s;
    SerialLine& line = Line(0, {1}, true, settings);
    owner.timeouts[1] = 1;
    devices[1]->request = {Scripted::Write("a"), Scripted::Delay(4000), Scripted::Write("b"),
                           Scripted::Delay(4000), Scripted::Write("c")};
    line.Tick();
    At(5000ms);
    EXPECT_EQ(log.Of("write"),
              (std::vector<std::string>{"50 write 1 a", "2100 write 1 b", "4150 write 1 c"}));
    EXPECT_EQ(owner.given_up, 0);
}

// A call thread the system cannot make is said once; each turn meanwhile is
// its device's miss, and the next turn tries again: once a thread is made,
// the line polls again.
TEST_F(LineCallsTest, ACallThreadThatCannotBeMadeIsSaidOnceAndTriedAgain) {
    std::atomic<int> refusals{3};
    LineSettings settings;
    settings.make_thread = [&refusals](std::size_t stack, std::string* why) -> std::shared_ptr<CallThread> {
        if (refusals.fetch_sub(1) > 0) {
            *why = "Resource temporarily unavailable";
            return nullptr;
        }
        return CallThread::Make(stack, why);
    };
    SerialLine& line = Line(0, {1}, true, settings);
    trq::test::OutputCapture capture;
    for (int k = 0; k < 4; ++k) {
        line.Tick();
        At(ms(1000 * (k + 1)));
    }
    const std::string out = capture.Stop();
    EXPECT_EQ(
        trq::test::CountIn(
            out, "DriverManager cannot make a call thread for port 0: Resource temporarily unavailable\n"),
        1);
    EXPECT_EQ(log.Count("miss 1"), 3);
    EXPECT_EQ(log.Of("write"), (std::vector<std::string>{"3050 write 1 q"}));
}

// One thread serves the line's calls one after the other; a result query
// parked for a turn keeps its thread while the line's next call runs on
// another, and that spare thread goes back once the line no longer needs it.
TEST_F(LineCallsTest, AParkedCallKeepsItsThreadAndTheSpareOneGoesBack) {
    std::atomic<int> made{0};
    LineSettings settings;
    settings.make_thread = [&made](std::size_t stack, std::string* why) {
        ++made;
        return CallThread::Make(stack, why);
    };
    SerialLine& line = Line(0, {1, 2}, true, settings);
    Threads polls, queries;
    devices[1]->request = {polls.Note(), Scripted::Write("q")};
    devices[2]->request = {polls.Note(), Scripted::Write("q")};
    devices[2]->command = {queries.Note(), Scripted::Write("r")};
    line.Tick();
    At(100ms);  // device 1's exchange holds the line
    std::optional<int> answer;
    line.OnLine([&](SerialLine& l) {
        l.Query(
            devices[2],
            [d = devices[2]] {
                int ret = 0;
                return d->DeviceIoControl(7, nullptr, 0, nullptr, 0, ret);
            },
            [&](int r) { answer = r; });
    });
    At(200ms);
    EXPECT_FALSE(answer);  // parked for a turn of its own
    Chunk(line);           // device 1 answers: the query's turn comes after the pause
    At(1000ms);
    EXPECT_EQ(answer, 0);
    EXPECT_EQ(log.Of("write 2"), (std::vector<std::string>{"750 write 2 r"}));
    Chunk(line);  // the query's answer
    At(3000ms);
    for (int round = 0; round < 3; ++round) {
        line.Tick();
        At(ms(3050 + 1000 * round));
        Chunk(line);
        At(ms(3700 + 1000 * round));
        Chunk(line);
        At(ms(4000 + 1000 * round));
    }
    // The parked query kept the first thread; the calls meanwhile and every
    // call after it ran on a second one, and no third was made.
    EXPECT_EQ(made.load(), 2);
    const auto ids = polls.Ids();
    ASSERT_GE(ids.size(), 4u);
    ASSERT_EQ(queries.Ids().size(), 1u);
    EXPECT_EQ(queries.Ids()[0], ids[0]);
    EXPECT_EQ(std::set<std::thread::id>(ids.begin() + 1, ids.end()).size(), 1u);
    EXPECT_NE(ids[1], ids[0]);
}

// The line's end waits a bounded time for a call whose code does not
// return, and then goes: the call keeps its thread and its device, and what
// it does once its code returns reaches no line.
TEST_F(LineCallsTest, EndingALineWaitsBoundedlyForACallThatNeverReturns) {
    LineSettings settings;
    settings.end_wait = 50ms;
    auto port = std::make_shared<trq::test::RigPort>(log, true);
    auto line = std::make_shared<SerialLine>(owner, clock.LineLoopOn(io), port, 0, settings);
    auto device = std::make_shared<Scripted>(1, log);
    Hang hang(clock);
    device->request = {hang.Op(), Scripted::Write("late")};
    line->Add(device);
    line->Tick();
    At(100ms);
    ASSERT_EQ(log.Count("ask 1"), 1);
    EXPECT_FALSE(line->EndCalls());
    std::weak_ptr<SerialLine> gone = line;
    line.reset();
    EXPECT_TRUE(gone.expired());
    hang.Release();
    clock.RunFor(io, 1s);
    EXPECT_EQ(log.Count("write 1 late"), 0);
    EXPECT_EQ(log.Count("refused 1 late"), 1);
    // The call's thread lets go of the call, and with it of the line's loop
    // (a strand of io), before the case's loop goes.
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (device.use_count() > 1 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    EXPECT_EQ(device.use_count(), 1);
}

// What a call holds goes with its last reference, which may be its
// thread's. The latch the line's end waits on opens only once that is over:
// here the call's device lock takes its time to go, on the call's thread.
struct SlowToGo {
    LineCall::Latch going, open;
    std::atomic<bool> gone{false};
    // When set, whether this latch was already open as the lock went.
    std::shared_ptr<LineCall::Latch> watched;
    std::atomic<bool> watched_open{false};

    // A lock that, once the call lets go of it, waits for `open`.
    std::shared_ptr<DeviceLock> Lock() {
        return std::shared_ptr<DeviceLock>(new DeviceLock, [this](DeviceLock* lock) {
            going.Open();
            if (watched) watched_open = watched->IsOpen();
            open.Wait(std::chrono::steady_clock::now() + 60s);
            delete lock;
            gone = true;
        });
    }
};

// A call of its own, whose end nobody keeps: its thread's reference is the last.
std::shared_ptr<LineCall> LoneCall(boost::asio::io_context& io, std::shared_ptr<DeviceLock> lock) {
    LineCall::Hooks hooks;
    hooks.step = [](const std::shared_ptr<LineCall>&, LineCall::Step) {};
    hooks.ended = [](const std::shared_ptr<LineCall>&, std::chrono::microseconds) {};
    hooks.written = [](const std::shared_ptr<LineCall>&, std::uint64_t, int) {};
    hooks.loop = MakeStrandLoop(io);
    hooks.stopped = std::make_shared<std::atomic<bool>>(false);
    return std::make_shared<LineCall>(
        nullptr, LineCall::What::kRefreshStatus, LineCall::Mode::kHeld,
        LineCall::Guard{std::move(lock), nullptr}, [] { return 0; }, std::move(hooks));
}

TEST(LineCallLetGo, TheLatchOpensOnlyOnceTheCallsLastReferenceHasGoneOnItsThread) {
    boost::asio::io_context io;
    SlowToGo slow;
    auto call = LoneCall(io, slow.Lock());
    const auto latch = call->LetGoLatch();
    std::string why;
    auto thread = CallThread::Make(CallThread::kSmallestStack, &why);
    ASSERT_TRUE(thread) << why;
    thread->Run(LineCall::Job(std::move(call)));
    ASSERT_TRUE(slow.going.Wait(std::chrono::steady_clock::now() + 60s));
    EXPECT_FALSE(latch->IsOpen());
    EXPECT_FALSE(latch->Wait(std::chrono::steady_clock::now() + 20ms));
    slow.open.Open();
    EXPECT_TRUE(latch->Wait(std::chrono::steady_clock::now() + 60s));
    EXPECT_TRUE(slow.gone);
    thread->End();
}

// A job dropped unrun (its thread went first) lets the call go, and then
// opens the latch, on whichever thread drops it.
TEST(LineCallLetGo, AJobDroppedUnrunLetsTheCallGoAndOpensTheLatch) {
    boost::asio::io_context io;
    SlowToGo slow;
    slow.open.Open();
    auto call = LoneCall(io, slow.Lock());
    std::weak_ptr<LineCall> gone = call;
    const auto latch = call->LetGoLatch();
    slow.watched = latch;
    auto job = LineCall::Job(std::move(call));
    auto copy = job;
    job = nullptr;
    EXPECT_FALSE(latch->IsOpen());
    EXPECT_FALSE(gone.expired());
    copy = nullptr;
    EXPECT_TRUE(latch->IsOpen());
    EXPECT_TRUE(gone.expired());
    EXPECT_TRUE(slow.gone);
    EXPECT_FALSE(slow.watched_open);
}

// The last reference to a line dropped in one of its own jobs, on its port's
// own loop: the line goes on that thread, after the job, and the loop thread
// goes on (a sanitizer run shows nothing freed under it).
TEST(LineOnPortLoop, TheLastReferenceDroppedInOneOfItsJobs) {
    trq::test::SteppedClock clock;
    trq::test::RigLog log(clock);
    trq::test::RigOwner owner(log);
    auto loop = PortLoop::Start();
    std::weak_ptr<PortLoop> loop_ref = loop;
    auto line = std::make_shared<SerialLine>(owner, loop, std::make_shared<trq::test::RigPort>(log, true), 0);
    loop.reset();
    std::weak_ptr<SerialLine> gone = line;
    std::promise<void> ran;
    SerialLine& own = *line;
    own.OnLine([held = std::move(line), &ran](SerialLine&) mutable {
        held.reset();
        ran.set_value();
    });
    ASSERT_EQ(ran.get_future().wait_for(30s), std::future_status::ready);
    std::promise<void> after;
    if (auto l = loop_ref.lock()) l->Post([&after] { after.set_value(); });
    ASSERT_EQ(after.get_future().wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(gone.expired());
    if (auto l = loop_ref.lock()) l->End();
}

}  // namespace
