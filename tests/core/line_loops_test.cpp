// A local port's own loop and the thread that runs it (PortLoop): the
// loop's handlers and its thread's deadlines run there, and a line on it
// makes its device calls on threads of its own, so a device call that does
// not return holds up neither the loop's handlers (the port's reads, its
// bridge and live view) nor the line's own timers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/LineLoops.h"
#include "core/SerialLine.h"
#include "tests/core/LineRig.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What happened, in order, from any thread; waits are bounded only against
// a hung run.
class Events {
  public:
    void Add(const std::string& what) {
        std::lock_guard<std::mutex> lk(mu_);
        events_.push_back(what);
        threads_.push_back(std::this_thread::get_id());
        in_loop_.push_back(PortLoop::InPortLoop());
        cv_.notify_all();
    }
    bool WaitFor(std::size_t n) {
        std::unique_lock<std::mutex> lk(mu_);
        return cv_.wait_for(lk, 60s, [&] { return events_.size() >= n; });
    }
    std::vector<std::string> All() const {
        std::lock_guard<std::mutex> lk(mu_);
        return events_;
    }
    std::vector<std::thread::id> Threads() const {
        std::lock_guard<std::mutex> lk(mu_);
        return threads_;
    }
    std::vector<bool> InLoop() const {
        std::lock_guard<std::mutex> lk(mu_);
        return in_loop_;
    }

  private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> events_;
    std::vector<std::thread::id> threads_;
    std::vector<bool> in_loop_;
};

class PortLoopTest : public ::testing::Test {
  protected:
    void TearDown() override { loop->End(); }
    // job on the loop; waits until it has run.
    void OnLoop(std::function<void()> job) {
        std::promise<void> ran;
        loop->Post([&] {
            job();
            ran.set_value();
        });
        ASSERT_EQ(ran.get_future().wait_for(60s), std::future_status::ready);
    }

    std::shared_ptr<PortLoop> loop = PortLoop::Start();
    Events events;
};

// The deadlines run in their order (ties in the order set), on the loop's
// thread, as its handlers, and none before its time. A pause of 0 is a job
// posted at once: where it falls among the deadlines depends on how late the
// loop comes back to them (a loaded machine can make all of them due).
TEST_F(PortLoopTest, DeadlinesRunInOrderOnTheLoopsThread) {
    std::vector<Clock::time_point> due;
    OnLoop([&] {
        const auto now = Clock::now();
        for (auto [tag, d] : std::vector<std::pair<std::string, std::chrono::milliseconds>>{
                 {"c", 30ms}, {"a", 10ms}, {"b", 10ms}, {"d", 0ms}}) {
            due.push_back(now + d);
            loop->After(d, [this, tag = tag, at = now + d] {
                events.Add(tag);
                EXPECT_GE(Clock::now(), at) << tag;
            });
        }
    });
    ASSERT_TRUE(events.WaitFor(4));
    std::vector<std::string> timed = events.All();
    const auto posted = std::find(timed.begin(), timed.end(), "d");
    ASSERT_NE(posted, timed.end());
    timed.erase(posted);
    EXPECT_EQ(timed, (std::vector<std::string>{"a", "b", "c"}));
    const auto threads = events.Threads();
    for (const auto& t : threads) EXPECT_EQ(t, threads[0]);
    EXPECT_NE(threads[0], std::this_thread::get_id());
    for (bool in : events.InLoop()) EXPECT_TRUE(in);
    EXPECT_FALSE(PortLoop::InPortLoop());
}

// A job posted from another thread runs on the loop's thread; RunsHere
// tells the loop's own thread from any other.
TEST_F(PortLoopTest, JobsFromOtherThreadsRunOnTheLoop) {
    bool here = false;
    OnLoop([&] { here = loop->RunsHere(); });
    EXPECT_TRUE(here);
    EXPECT_FALSE(loop->RunsHere());
    std::thread other([&] { loop->Post([this] { events.Add("posted"); }); });
    other.join();
    ASSERT_TRUE(events.WaitFor(1));
    EXPECT_EQ(events.InLoop(), std::vector<bool>{true});
}

// A job posted from another thread within a slack is a deadline that has
// just passed: it runs before the deadlines set for later, and a loop that
// would wait longer than the slack (or for its events alone) is woken for it.
TEST(PortLoopWithin, AJobPostedWithinASlackRunsBeforeLaterDeadlines) {
    struct Case {
        const char* name;
        std::optional<std::chrono::milliseconds> deadline;  // set by a job first
        std::chrono::milliseconds slack;
        std::vector<std::string> expected;  // once "posted" has run
    };
    const Case cases[] = {
        {"no deadline", std::nullopt, 500ms, {"posted"}},
        {"deadline beyond the slack", 60s, 0ms, {"posted"}},
        {"deadline within the slack", 100ms, 10s, {"posted", "deadline"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto loop = PortLoop::Start();
        Events events;
        std::promise<void> set;
        loop->Post([&] {
            if (c.deadline) loop->After(*c.deadline, [&] { events.Add("deadline"); });
            set.set_value();
        });
        set.get_future().wait();
        loop->PostWithin(c.slack, [&] { events.Add("posted"); });
        ASSERT_TRUE(events.WaitFor(c.expected.size()));
        EXPECT_EQ(events.All(), c.expected);
        EXPECT_EQ(events.InLoop().front(), true);
        loop->End();
    }
}

// A running loop whose next deadline is a minute away: a job posted
// within a slack shorter than that does not wake it.
std::shared_ptr<PortLoop> WaitingLoop() {
    auto loop = PortLoop::Start();
    std::promise<void> set;
    loop->Post([&] {
        loop->After(60s, [] {});
        set.set_value();
    });
    set.get_future().wait();
    return loop;
}

// Jobs run in the order posted, whichever thread posts them and however
// lazily: a job that may wait for the loop's next wake-up still runs before
// a job posted after it that wakes the loop.
TEST(PortLoopOrder, JobsRunInTheOrderPostedLazyOrNot) {
    auto loop = WaitingLoop();
    Events events;
    std::this_thread::sleep_for(50ms);  // most likely waiting by now; the order holds either way
    loop->PostWithin(std::chrono::hours(24), [&] { events.Add("lazy"); });
    loop->Post([&] { events.Add("at once"); });
    ASSERT_TRUE(events.WaitFor(2));
    EXPECT_EQ(events.All(), (std::vector<std::string>{"lazy", "at once"}));
    loop->End();
}

// A loop that will wake by a moment anyway (WakeBy) takes a job posted
// meanwhile within a longer slack then: the job, which wakes nothing, is not
// left for the loop's next deadline, ten minutes away. (A loop still busy
// takes it at once.)
TEST(PortLoopOrder, AJobWithinASlackIsTakenAtTheLoopsWakeBy) {
    auto loop = PortLoop::Start();
    Events events;
    std::promise<void> set;
    loop->Post([&] {
        loop->After(10min, [] {});
        loop->WakeBy(Clock::now() + 300ms);
        set.set_value();
    });
    set.get_future().wait();
    loop->PostWithin(1h, [&] { events.Add("taken"); });
    ASSERT_TRUE(events.WaitFor(1));
    loop->End();
}

// A job that throws ends itself only: the jobs posted with it still run,
// and the loop goes on.
TEST(PortLoopOrder, AJobThatThrowsLeavesTheJobsPostedWithItToRun) {
    auto loop = WaitingLoop();
    Events events;
    trq::test::OutputCapture capture;
    loop->PostWithin(std::chrono::hours(24), [&] { events.Add("first"); });
    loop->PostWithin(std::chrono::hours(24), [] { throw std::runtime_error("no memory"); });
    loop->PostWithin(std::chrono::hours(24), [&] { events.Add("third"); });
    loop->Post([&] { events.Add("woken"); });
    ASSERT_TRUE(events.WaitFor(3));
    EXPECT_EQ(events.All(), (std::vector<std::string>{"first", "third", "woken"}));
    loop->End();
    EXPECT_EQ(trq::test::CountIn(capture.Stop(), "port loop handler failed: no memory"), 1);
}

// A job that posts itself again and again on the loop does not starve the
// loop's handlers (a port's read completion).
TEST(PortLoopOrder, AJobThatPostsItselfAgainStarvesNoHandler) {
    auto loop = PortLoop::Start();
    Events events;
    std::atomic<bool> going{true};
    std::atomic<int> rounds{0};
    std::function<void()> again = [&] {
        ++rounds;
        if (going) loop->Post(again);
    };
    loop->Post(again);
    while (rounds < 10) std::this_thread::yield();
    boost::asio::post(loop->Context(), [&] { events.Add("read completion"); });
    ASSERT_TRUE(events.WaitFor(1));
    going = false;
    std::promise<void> done;
    loop->Post([&] { done.set_value(); });
    done.get_future().wait();
    loop->End();
}

// A line on the port's own loop: its device calls run on a thread of their
// own, and while one does not return, the loop's other handlers (a port's
// read completions) and the line's own timers go on.
TEST_F(PortLoopTest, ADeviceCallThatDoesNotReturnHoldsUpNeitherTheLoopNorTheLinesTimers) {
    trq::test::SteppedClock clock;  // the rig's log times; the loop keeps real time
    trq::test::RigLog log(clock);
    trq::test::RigOwner owner(log);
    auto line = std::make_shared<SerialLine>(owner, loop, std::make_shared<trq::test::RigPort>(log, true), 0);
    auto device = std::make_shared<trq::test::Scripted>(1, log);
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::thread::id call_thread;
    device->request = {[&](trq::test::Scripted&) {
        std::unique_lock<std::mutex> lk(mu);
        call_thread = std::this_thread::get_id();
        events.Add("stuck");
        cv.wait(lk, [&] { return release; });
    }};
    line->Add(device);
    line->Tick();
    ASSERT_TRUE(events.WaitFor(1));
    loop->Post([this] { events.Add("read completion"); });
    OnLoop([&] { loop->After(20ms, [this] { events.Add("line timer"); }); });
    ASSERT_TRUE(events.WaitFor(3));
    EXPECT_EQ(events.All(), (std::vector<std::string>{"stuck", "read completion", "line timer"}));
    const auto threads = events.Threads();
    EXPECT_NE(threads[0], threads[1]);
    EXPECT_EQ(threads[1], threads[2]);
    {
        std::lock_guard<std::mutex> lk(mu);
        release = true;
    }
    cv.notify_all();
    line->EndCalls();
}

}  // namespace
