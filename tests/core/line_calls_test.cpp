// A line's call runner on its own, behind a host that stands in for the
// line: what the line's own tests see only through turns and port
// operations. One call is in progress at a time and what waits behind it
// runs in order; a parked call keeps its thread while the next call gets
// another; a stopped runner ends every wait and makes no more calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/LineCalls.h"
#include "vdevice/TRQSPDevice.h"

namespace {

using Call = LineCalls::Call;
using Mode = LineCalls::Mode;

class Device : public TRQSPDevice {
  public:
    explicit Device(unsigned id) { Init({}, id, Json::Value()); }
    int LoadFromBuffer(const char*, int) override { return 0; }
};

// The line: a strand over a loop the test runs by hand; timers fire at once.
class Host : public LineCalls::Host {
  public:
    Host() : strand_(boost::asio::make_strand(io_)), work_(io_.get_executor()) {}
    ~Host() override { calls.reset(); }

    void EnterThread() override {}
    int RunDevice(TRQSPDevice&, const std::function<int()>& call) override { return call(); }
    bool Stopped() const override { return stopped; }
    void PostJob(std::function<void()> job) override {
        ++posted;
        boost::asio::post(strand_, std::move(job));
    }
    void AfterJob(std::chrono::microseconds, std::function<void()> job) override { PostJob(std::move(job)); }
    std::chrono::microseconds WritePause() const override { return std::chrono::microseconds(0); }
    // Every call that asks for the line is parked.
    void TakeLine(const std::shared_ptr<Call>& call, std::function<void(int)> go) override {
        calls->Park(call, std::move(go));
        PostJob([this] { calls->RunWaiting(); });
    }
    void CallsIdle() override { Note("idle"); }

    // fn on the strand.
    void OnStrand(std::function<void()> fn) { boost::asio::post(strand_, std::move(fn)); }
    // Runs the loop until done() holds, looking again at least every
    // millisecond (a call's thread may be what makes it hold); a runner that
    // never gets there hangs the test (the test program's time-out ends it).
    void RunUntil(const std::function<bool()>& done) {
        while (!done()) io_.run_one_for(std::chrono::milliseconds(1));
    }
    void Note(const std::string& what) {
        std::lock_guard<std::mutex> lk(mu_);
        notes_.push_back(what);
    }
    std::vector<std::string> Notes() {
        std::lock_guard<std::mutex> lk(mu_);
        return notes_;
    }
    bool Noted(const std::string& what) {
        for (const auto& n : Notes())
            if (n == what) return true;
        return false;
    }

    std::atomic<bool> stopped{false};
    std::atomic<int> posted{0};  // jobs the runner gave the strand

  private:
    boost::asio::io_context io_;
    LineCalls::Strand strand_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::mutex mu_;
    std::vector<std::string> notes_;

  public:
    std::unique_ptr<LineCalls> calls = std::make_unique<LineCalls>(*this, strand_);
};

// One call at a time: a call made while another is in progress, and jobs
// queued behind it, run after it in the order they came, each call to its
// end before the next job; then the host hears the runner is idle.
TEST(LineCalls, JobsAndCallsBehindACallRunInOrderOneCallAtATime) {
    Host host;
    auto dev = std::make_shared<Device>(1);
    std::function<void(int)> held;  // the first call's hand-over, kept back
    std::atomic<int> running{0}, most{0};
    auto call = [&](const std::string& name, bool wait) {
        return [&, name, wait] {
            most = std::max(most.load(), ++running);
            host.Note(name);
            if (wait)
                host.calls->Here()->Await([&](std::function<void(int)> done) {
                    held = std::move(done);
                    host.Note("held");
                });
            --running;
            return 0;
        };
    };
    auto then = [&](const std::string& name) { return [&host, name](int, bool) { host.Note("then " + name); }; };
    host.OnStrand([&] { host.calls->Make(dev, Mode::kHeld, false, call("a", true), then("a")); });
    host.RunUntil([&] { return host.Noted("held"); });
    host.OnStrand([&] {
        EXPECT_TRUE(host.calls->InProgress());
        EXPECT_TRUE(host.calls->WaitBehind([&] { host.Note("job 1"); }));
        host.calls->Make(dev, Mode::kHeld, false, call("b", false), then("b"));
        EXPECT_TRUE(host.calls->WaitBehind([&] { host.Note("job 2"); }));
        held(0);
    });
    host.RunUntil([&] { return host.Noted("idle"); });
    EXPECT_EQ(host.Notes(), (std::vector<std::string>{"a", "held", "then a", "job 1", "b", "then b", "job 2", "idle"}));
    EXPECT_EQ(most.load(), 1);
    EXPECT_FALSE(host.calls->InProgress());
}

// A job behind a call that throws ends that run of the jobs only: the next
// run goes on with the jobs after it.
TEST(LineCalls, AJobThatThrowsLeavesTheJobsAfterItToTheNextRun) {
    Host host;
    auto dev = std::make_shared<Device>(1);
    std::function<void(int)> held;
    host.OnStrand([&] {
        host.calls->Make(
            dev, Mode::kHeld, false,
            [&] {
                host.calls->Here()->Await([&](std::function<void(int)> done) {
                    held = std::move(done);
                    host.Note("held");
                });
                return 0;
            },
            nullptr);
    });
    host.RunUntil([&] { return host.Noted("held"); });
    host.OnStrand([&] {
        host.calls->WaitBehind([] { throw std::runtime_error("job failed"); });
        host.calls->WaitBehind([&] { host.Note("after"); });
        held(0);
    });
    EXPECT_THROW(host.RunUntil([] { return false; }), std::runtime_error);
    EXPECT_FALSE(host.Noted("after"));
    host.OnStrand([&] { host.calls->RunWaiting(); });
    host.RunUntil([&] { return host.Noted("idle"); });
    EXPECT_TRUE(host.Noted("after"));
}

// A parked call keeps its thread: the call made meanwhile runs on another
// one, the parked call goes on on its own thread once resumed, and a later
// call reuses a thread of the line rather than making a third.
TEST(LineCalls, AParkedCallKeepsItsThreadAndTheNextCallGetsAnother) {
    Host host;
    auto asks = std::make_shared<Device>(1), other = std::make_shared<Device>(2);
    std::mutex mu;
    std::vector<std::thread::id> seen;  // a before, b, a after, c
    auto where = [&] {
        std::lock_guard<std::mutex> lk(mu);
        seen.push_back(std::this_thread::get_id());
    };
    host.OnStrand([&] {
        host.calls->Make(
            asks, Mode::kAsk, false,
            [&] {
                where();
                const bool wrote = host.calls->Here()->BeforeWrite();
                where();
                return wrote ? 1 : 0;
            },
            [&](int r, bool wrote) { host.Note("then a " + std::to_string(r) + (wrote ? " wrote" : "")); });
    });
    host.RunUntil([&] { return host.Noted("idle"); });  // a parked: nothing in progress
    EXPECT_TRUE(host.calls->AnyParked());
    EXPECT_TRUE(host.calls->DeviceParked(1));
    EXPECT_FALSE(host.calls->DeviceParked(2));
    host.OnStrand([&] {
        host.calls->Make(other, Mode::kHeld, false, [&] { return where(), 0; },
                         [&](int, bool) { host.Note("then b"); });
    });
    host.RunUntil([&] { return host.Noted("then b"); });
    host.OnStrand([&] {
        EXPECT_EQ(host.calls->ReadyParked(), 1u);
        EXPECT_TRUE(host.calls->Holding());
        host.calls->Resume(false);
    });
    host.RunUntil([&] { return host.Noted("then a 1 wrote"); });
    EXPECT_FALSE(host.calls->DeviceParked(1));
    host.OnStrand([&] {
        host.calls->Make(other, Mode::kHeld, false, [&] { return where(), 0; },
                         [&](int, bool) { host.Note("then c"); });
    });
    host.RunUntil([&] { return host.Noted("then c"); });
    std::lock_guard<std::mutex> lk(mu);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_NE(seen[1], seen[0]);  // b did not run on a's thread
    EXPECT_EQ(seen[2], seen[0]);  // a went on where it stopped
    EXPECT_TRUE(seen[3] == seen[0] || seen[3] == seen[1]);
}

// Stop: a wait in progress ends with kStopped, later waits at once without
// starting their operation, what the call left to its end runs, a parked
// call ends without writing, and no call is made after it.
TEST(LineCalls, StopEndsEveryWaitAndMakesNoMoreCalls) {
    std::function<void(int)> kept;  // a hand-over that never comes
    Host host;
    auto dev = std::make_shared<Device>(1), asks = std::make_shared<Device>(2);
    std::atomic<int> first{0}, second{0};
    std::atomic<bool> started_second{false}, at_end{false};
    host.OnStrand([&] {
        host.calls->Make(
            asks, Mode::kAsk, false, [&] { return host.calls->Here()->BeforeWrite() ? 1 : 0; },
            [&](int r, bool wrote) { host.Note("then parked " + std::to_string(r) + (wrote ? " wrote" : "")); });
    });
    host.RunUntil([&] { return host.Noted("idle"); });
    ASSERT_TRUE(host.calls->AnyParked());
    host.OnStrand([&] {
        host.calls->Make(
            dev, Mode::kHeld, false,
            [&] {
                Call* call = host.calls->Here();
                call->AtEnd([&] { at_end = true; });
                first = call->Await([&](std::function<void(int)> done) {
                    kept = std::move(done);
                    host.Note("waiting");
                });
                second = call->Await([&](std::function<void(int)>) { started_second = true; });
                return 0;
            },
            [&](int, bool) { host.Note("then waiting"); });
    });
    host.RunUntil([&] { return host.Noted("waiting"); });
    host.stopped = true;
    host.calls->Interrupt();
    host.RunUntil([&] { return host.Noted("then waiting") && host.Noted("then parked 0"); });
    EXPECT_EQ(first.load(), Call::kStopped);
    EXPECT_EQ(second.load(), Call::kStopped);
    EXPECT_FALSE(started_second.load());
    EXPECT_TRUE(at_end.load());
    std::atomic<bool> ran{false};
    host.OnStrand([&] {
        host.calls->Make(dev, Mode::kHeld, false, [&] { return ran = true, 0; }, [&](int, bool) { ran = true; });
        host.Note("made");
    });
    host.RunUntil([&] { return host.Noted("made"); });
    host.calls->EndCalls();
    EXPECT_FALSE(ran.load());
    EXPECT_FALSE(host.calls->InProgress());
}

// A parked call the stop woke ends on its own thread; when its end reaches
// the strand before the stop lets the parked calls go, it is parked no more
// and never becomes the call in progress again, so nothing waits behind it.
TEST(LineCalls, AParkedCallThatEndedBeforeItsReleaseLeavesNoCallInProgress) {
    Host host;
    auto asks = std::make_shared<Device>(2);
    host.OnStrand([&] {
        host.calls->Make(
            asks, Mode::kAsk, false, [&] { return host.calls->Here()->BeforeWrite() ? 1 : 0; },
            [&](int r, bool) { host.Note("then parked " + std::to_string(r)); });
    });
    host.RunUntil([&] { return host.Noted("idle"); });
    ASSERT_TRUE(host.calls->AnyParked());
    host.stopped = true;
    host.calls->Interrupt();
    host.RunUntil([&] { return host.Noted("then parked 0"); });
    EXPECT_FALSE(host.calls->AnyParked());
    std::atomic<bool> ran{false};
    host.OnStrand([&] {
        host.calls->ReleaseParked();
        host.calls->RunWaiting();
        if (!host.calls->WaitBehind([&] { ran = true; })) ran = true;
        host.Note("released");
    });
    host.RunUntil([&] { return host.Noted("released"); });
    EXPECT_FALSE(host.calls->InProgress());
    EXPECT_TRUE(ran.load());
    host.calls->EndCalls();
}

// A hand-over dropped unrun wakes the call with kNoHandOver rather than
// leaving it asleep.
TEST(LineCalls, ADroppedHandOverEndsTheWait) {
    Host host;
    auto dev = std::make_shared<Device>(1);
    std::atomic<int> r{0};
    host.OnStrand([&] {
        host.calls->Make(
            dev, Mode::kHeld, false,
            [&] { return r = host.calls->Here()->Await([](std::function<void(int)>) {}), 0; },
            [&](int, bool) { host.Note("then"); });
    });
    host.RunUntil([&] { return host.Noted("then"); });
    EXPECT_EQ(r.load(), Call::kNoHandOver);
}

// A job the runner left on the strand holds no call and so no device: once
// the runner has gone, the device (and the plug-in that made it) can go
// although the loop, stopped, still holds the job unrun.
TEST(LineCalls, AJobLeftUnrunInAStoppedLoopKeepsNoDeviceAlive) {
    struct Case {
        const char* what;
        Mode mode;
    };
    for (const Case& c : {Case{"a call that ended, its end not yet heard", Mode::kHeld},
                          Case{"a call waiting for the line", Mode::kAsk}}) {
        SCOPED_TRACE(c.what);
        Host host;
        auto dev = std::make_shared<Device>(1);
        const std::weak_ptr<Device> device = dev;
        host.OnStrand([&, mode = c.mode] {
            host.calls->Make(
                dev, mode, false, [&] { return host.calls->Here()->BeforeWrite() ? 1 : 0; }, nullptr);
            host.Note("made");
        });
        host.RunUntil([&] { return host.Noted("made"); });
        dev.reset();
        // The call's end, or its ask for the line, is on the strand, unrun.
        while (host.posted == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        host.calls.reset();
        EXPECT_TRUE(device.expired());
    }
}

}  // namespace
