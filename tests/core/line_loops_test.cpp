// A local port's own loop and the thread that runs it: the loop's handlers,
// the thread's deadlines and the line's device calls all run on that one
// thread, a device call's waits run the loop, and device code never runs
// inside a handler of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/CallThread.h"
#include "core/LineLoops.h"
#include "core/SerialLine.h"
#include "vdevice/TRQSPDevice.h"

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
        handler_.push_back(CallThread::InLoopHandler());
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
    // Whether each ran as a loop handler.
    std::vector<bool> AsHandler() const {
        std::lock_guard<std::mutex> lk(mu_);
        return handler_;
    }

  private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> events_;
    std::vector<std::thread::id> threads_;
    std::vector<bool> handler_;
};

// The thread's deadlines run in their order (ties in the order set), as
// loop handlers on the loop's thread, and none before its time; a job on
// that thread is no handler.
TEST(PortLoopThread, DeadlinesRunInOrderAsHandlersOfTheLoop) {
    LineLoops loops;
    CallThread& thread = *loops.ThreadOf(3);
    Events events;
    Clock::time_point set_at, late_ran;
    // Set from a job of the thread: none can run before all are set.
    thread.Post([&] {
        events.Add("job");
        set_at = Clock::now();
        thread.After(30ms, [&] {
            late_ran = Clock::now();
            events.Add("30");
        });
        thread.After(10ms, [&] { events.Add("10a"); });
        thread.After(10ms, [&] { events.Add("10b"); });
        thread.After(0ms, [&] { events.Add("0"); });
    });
    boost::asio::post(*thread.Loop(), [&] { events.Add("handler"); });
    ASSERT_TRUE(events.WaitFor(6));
    auto order = events.All();
    const auto handler = std::find(order.begin(), order.end(), "handler");
    ASSERT_NE(handler, order.end());
    order.erase(handler);
    EXPECT_EQ(order, (std::vector<std::string>{"job", "0", "10a", "10b", "30"}));
    EXPECT_GE(late_ran - set_at, 30ms);
    const auto threads = events.Threads();
    for (const auto& id : threads) EXPECT_EQ(id, threads.front());
    EXPECT_NE(threads.front(), std::this_thread::get_id());
    const auto as_handler = events.AsHandler();
    const auto all = events.All();
    for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(as_handler[i], all[i] != "job") << all[i];
}

// A job that waits runs the loop meanwhile: a handler posted from another
// thread and a deadline both run inside the job's wait, on its thread.
TEST(PortLoopThread, AJobsWaitRunsTheLoop) {
    LineLoops loops;
    CallThread& thread = *loops.ThreadOf(0);
    Events events;
    std::atomic<bool> in_job{false}, deadline{false}, handler{false};
    thread.Post([&] {
        in_job = true;
        thread.After(5ms, [&] {
            events.Add(in_job ? "deadline in the wait" : "deadline after");
            deadline = true;
        });
        thread.RunLoopUntil([&] { return deadline && handler; });
        in_job = false;
        events.Add("job ended");
    });
    boost::asio::post(*thread.Loop(), [&] {
        events.Add(in_job ? "handler in the wait" : "handler after");
        handler = true;
    });
    ASSERT_TRUE(events.WaitFor(3));
    auto order = events.All();
    std::sort(order.begin(), order.end() - 1);
    EXPECT_EQ(order, (std::vector<std::string>{"deadline in the wait", "handler in the wait", "job ended"}));
}

// A job posted from another thread within a slack is a deadline that has
// just passed: it runs before the deadlines set for later, and a thread
// that would wait longer than the slack (or for its events alone) is woken
// for it.
TEST(PortLoopThread, AJobPostedWithinASlackRunsBeforeLaterDeadlines) {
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
        LineLoops loops;
        CallThread& thread = *loops.ThreadOf(1);
        Events events;
        std::promise<void> set;
        thread.Post([&] {
            if (c.deadline) thread.After(*c.deadline, [&] { events.Add("deadline"); });
            set.set_value();
        });
        set.get_future().wait();
        thread.PostWithin(c.slack, [&] { events.Add("posted"); });
        ASSERT_TRUE(events.WaitFor(c.expected.size()));
        EXPECT_EQ(events.All(), c.expected);
        EXPECT_EQ(events.Threads().front(), [&] {
            std::promise<std::thread::id> id;
            thread.Post([&] { id.set_value(std::this_thread::get_id()); });
            return id.get_future().get();
        }());
    }
}

// A device of one line whose port is simulated by handlers posted to the
// port's own loop, as the port's reads deliver its chunks.
class Recorder : public TRQSPDevice {
  public:
    Recorder(Events& events, SerialLine*& line) : events_(events), line_(line) { Init({}, 1, Json::Value()); }
    int RefreshStatus() override {
        events_.Add("ask");
        SerialLine::Call* call = line_->CallHere();
        if (!call || !call->BeforeWrite()) return 0;
        if (during_pause) during_pause();
        // More pauses while pause_until says so: a slow machine cannot end
        // the call's wait before the loop has run what the test looks for.
        do {
            if (!call->Pause(std::chrono::microseconds(20'000))) return 0;
        } while (pause_until && !pause_until());
        events_.Add("asked");
        return 1;
    }
    int process(unsigned char*, unsigned) override {
        events_.Add("chunk");
        return 0;
    }
    int DeviceIoControl(int, const void*, int, void*, int, int&) override { return 0; }
    int LoadFromBuffer(const char*, int) override { return 0; }
    std::function<void()> during_pause;
    std::function<bool()> pause_until;

  private:
    Events& events_;
    SerialLine*& line_;
};

class Owner : public SerialLine::Owner {
  public:
    explicit Owner(Events& events) : events_(events) {}
    int CallDevice(TRQSPDevice&, const std::function<int()>& call) override { return call(); }
    void RefreshLinkage(TRQSPDevice&, bool with_children, bool) override {
        if (with_children) events_.Add("linkage");
    }
    void Flush(unsigned) override {}
    int Timeout(unsigned) override { return 10; }
    int Missed(unsigned) override { return 1; }
    void CommFailed(unsigned) override {}

  private:
    Events& events_;
};

class PortLoopLine : public ::testing::Test {
  protected:
    void SetUp() override {
        line = line_.get();
        line_->Add(device);
    }
    void TearDown() override {
        line_->Stop();
        line_->EndCalls();
    }
    // A chunk as the port's reader delivers it: on the port's loop.
    void Answer() {
        boost::asio::post(*home.Loop(), [this] {
            const unsigned char byte = 0x55;
            line_->Received(&byte, 1);
        });
    }

    boost::asio::io_context unused;  // the sample loop, which this line never uses
    LineLoops loops;
    std::shared_ptr<CallThread> home_thread = loops.ThreadOf(0);
    CallThread& home = *home_thread;
    Events events;
    Owner owner{events};
    SerialLine* line = nullptr;
    std::shared_ptr<Recorder> device = std::make_shared<Recorder>(events, line);

  private:
    std::shared_ptr<SerialLine> line_ = std::make_shared<SerialLine>(owner, unused, 0, home_thread);
};

// From the turn to the linkage after the answer, a reading stays on the
// port's thread: the device's request and answer are its calls there (no
// handler of the loop), the line's jobs its handlers.
TEST_F(PortLoopLine, AReadingCrossesNoThread) {
    std::thread::id port_thread;
    boost::asio::post(*home.Loop(), [&] { port_thread = std::this_thread::get_id(); });
    line->Tick();
    ASSERT_TRUE(events.WaitFor(2));  // asked
    Answer();
    ASSERT_TRUE(events.WaitFor(4));
    EXPECT_EQ(events.All(), (std::vector<std::string>{"ask", "asked", "chunk", "linkage"}));
    for (const auto& id : events.Threads()) EXPECT_EQ(id, port_thread);
    EXPECT_EQ(events.AsHandler(), (std::vector<bool>{false, false, false, true}));
}

// An answer that comes while the request's call waits in a pause reaches
// the line during that wait (the loop runs there) and the device after the
// call has ended: never a call inside a call.
TEST_F(PortLoopLine, AnAnswerDuringACallsPauseWaitsBehindTheCall) {
    std::atomic<bool> loop_ran{false};
    device->during_pause = [this, &loop_ran] {
        Answer();
        boost::asio::post(*home.Loop(), [this, &loop_ran] {
            events.Add("loop ran in the pause");
            loop_ran = true;
        });
    };
    device->pause_until = [&loop_ran] { return loop_ran.load(); };
    line->Tick();
    ASSERT_TRUE(events.WaitFor(5));
    EXPECT_EQ(events.All(),
              (std::vector<std::string>{"ask", "loop ran in the pause", "asked", "chunk", "linkage"}));
}

}  // namespace
