// The port layer under concurrent use, meant for ThreadSanitizer as well:
// writers with different parities on one port (threads that block and timed
// writers on the loop), listener changes, reopens, received traffic and
// sampling passes at the same time. The recorded system calls must show
// every frame whole and written under its own parity.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include "ports/DevManager.h"
#include "tests/ports/PortFakes.h"
#include "tests/support/PortFixture.h"
#include "tests/support/PtyPair.h"
#include "tests/support/SimClock.h"

using trq::test::FakeBoard;
using trq::test::LogSwitchesGuard;
using trq::test::PtyPair;
using trq::test::RecordingBridge;
using trq::test::RecordingSerialOps;
using trq::test::RecordingSink;
using trq::test::RecordingView;
using trq::test::SimClock;
using Kind = RecordingSerialOps::Kind;

namespace {

constexpr int kWriters = 5;       // blocking, parities 0 to 4
constexpr int kTimedWriters = 2;  // timed on the loop, mark and space
constexpr int kFrames = 25;
constexpr int kFrameLen = 6;

// Writer t's parity: t for the blocking ones, mark and space for the timed.
int ParityOf(int t) {
    return t < kWriters ? t : 3 + (t - kWriters);
}

// Thread t's frames: M, M+1, M, M+1... with M = 0x20 * (t + 1), so the owner
// of any byte is known and both bit parities occur.
std::string Frame(int t) {
    std::string f;
    const int m = 0x20 * (t + 1);
    for (int i = 0; i < kFrameLen; ++i) f += static_cast<char>(m + (i & 1));
    return f;
}

int Owner(unsigned char b) {
    return (b >> 5) - 1;
}

// Empty when the byte went out under the settings its writer's parity asks.
std::string CheckParity(unsigned char b, int parity, const termios& t, int board) {
    const bool parenb = t.c_cflag & PARENB, parodd = t.c_cflag & PARODD, stick = t.c_cflag & CMSPAR;
    const bool odd_bits = __builtin_parity(b);
    bool ok = false;
    switch (parity) {
        case 0:
            ok = !parenb;
            break;
        case 1:
            ok = parenb && !parodd && !stick;
            break;
        case 2:
            ok = parenb && parodd && !stick;
            break;
        case 3:
            ok = board <= 10 ? (parenb && parodd && stick) : (parenb && !stick && parodd == !odd_bits);
            break;
        case 4:
            ok = board <= 10 ? (parenb && !parodd && stick) : (parenb && !stick && parodd == odd_bits);
            break;
    }
    return ok ? std::string() : "byte " + std::to_string(b) + " of parity " + std::to_string(parity);
}

class PortsConcurrencyTest : public trq::test::PortFixture, public ::testing::WithParamInterface<int> {
  protected:
    void SetUp() override {
        UseSimulatedClock();
        options_.board_version = GetParam();
        board_.SetRevision(GetParam());
        for (int i = 0; i < 12; ++i) board_.SetDI(i, '1');
        for (int i = 0; i < 10; ++i) board_.SetAI(i, 1.0f);
        board_.SetNode(0, pty_.slavePath());
        RunLoop(3);
    }
    void TearDown() override {
        manager_.reset();
        PortFixture::TearDown();
    }

    std::unique_ptr<DevManager> manager_;
};

TEST_P(PortsConcurrencyTest, FramesStayWholeUnderTheirOwnParity) {
    manager_ = std::make_unique<DevManager>(io_, ManagerEnv());
    DevManager& m = *manager_;
    ASSERT_EQ(m.OpenSP(0, 9600, 8, 1), 1);

    std::atomic<bool> done{false};
    std::vector<std::thread> side;
    // Drains the line and talks back, so the receive path runs meanwhile.
    side.emplace_back([&] {
        char buf[512];
        while (!done) {
            pollfd p{pty_.masterFd(), POLLIN, 0};
            if (poll(&p, 1, 5) > 0) {
                if (read(pty_.masterFd(), buf, sizeof buf) > 0) {
                    if (write(pty_.masterFd(), "\x01\x02", 2) < 0) break;
                }
            }
        }
    });
    side.emplace_back([&] {
        auto bridge = std::make_shared<RecordingBridge>();
        auto view = std::make_shared<RecordingView>();
        for (int i = 0; !done; ++i) {
            m.SetBridge(0, bridge);
            m.SetLiveView(0, view);
            m.SetLiveView(100, view);
            std::this_thread::yield();
            m.ClearBridge(0);
            m.ClearLiveView(0);
            m.ClearLiveView(100);
            if (i % 50 == 0) m.OpenSP(0, (i / 50) % 2 ? 19200 : 9600, 8, 1);
        }
    });
    side.emplace_back([&] {
        while (!done) m.sample_di();
    });
    side.emplace_back([&] {
        for (int i = 0; !done; ++i) {
            board_.SetAI(i % 8, static_cast<float>(i % 5));
            m.sample_ai();
            m.SetDO(i % 6, '1');
        }
    });

    std::vector<std::thread> writers;
    for (int t = 0; t < kWriters; ++t) {
        writers.emplace_back([&, t] {
            const std::string f = Frame(t);
            for (int i = 0; i < kFrames; ++i) {
                EXPECT_EQ(m.WriteSP(0, reinterpret_cast<const unsigned char*>(f.data()), kFrameLen, t), 1);
            }
        });
    }
    // Each timed writer's next frame starts when its last one is done.
    struct Timed {
        int t = 0, left = kFrames, failed = 0;
        std::promise<void> done;
    };
    std::vector<std::unique_ptr<Timed>> timed;
    std::function<void(Timed&)> next = [&](Timed& w) {
        if (w.left-- == 0) return w.done.set_value();
        const std::string f = Frame(w.t);
        m.WriteSPTimed(0, std::vector<unsigned char>(f.begin(), f.end()), ParityOf(w.t), io_.get_executor(),
                       [&next, &w](int r) {
                           w.failed += r != 1;
                           next(w);
                       });
    };
    for (int t = kWriters; t < kWriters + kTimedWriters; ++t) {
        timed.push_back(std::make_unique<Timed>());
        timed.back()->t = t;
        boost::asio::post(io_, [&next, w = timed.back().get()] { next(*w); });
    }
    for (auto& w : writers) w.join();
    for (auto& w : timed) {
        w->done.get_future().wait();
        EXPECT_EQ(w->failed, 0);
    }
    for (int i = 0; i < 1000 && sink_->Reports().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    done = true;
    for (auto& s : side) s.join();
    // Reception survived the storm: a marker written after it arrives last
    // (bytes the side threads wrote may still be on their way before it).
    pty_.WriteMaster("\x7F");
    bool marker_last = false;
    for (int i = 0; i < 1000 && !marker_last; ++i) {
        const std::string got = sink_->WaitBytes(0, 0, std::chrono::milliseconds(0));
        marker_last = !got.empty() && got.back() == '\x7F';
        if (!marker_last) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(marker_last);
    m.CloseSP(0);

    // Replay the recorded calls: the settings in force for each byte, and
    // the written stream cut into frames.
    std::map<int, termios> attr;
    std::string stream;
    std::vector<std::string> errors;
    for (const auto& e : ops_.Events()) {
        if (e.kind == Kind::kSetAttr) attr[e.fd] = e.attr;
        if (e.kind != Kind::kWrite) continue;
        for (unsigned char b : e.bytes) {
            const std::string err = CheckParity(b, ParityOf(Owner(b)), attr[e.fd], options_.board_version);
            if (!err.empty()) errors.push_back(err);
        }
        stream += e.bytes;
    }
    EXPECT_TRUE(errors.empty()) << errors.size() << " bytes under the wrong parity, first: " << errors[0];
    ASSERT_EQ(stream.size(), static_cast<size_t>((kWriters + kTimedWriters) * kFrames * kFrameLen));
    std::map<int, int> frames;
    for (size_t i = 0; i < stream.size(); i += kFrameLen) {
        const std::string f = stream.substr(i, kFrameLen);
        const int t = Owner(static_cast<unsigned char>(f[0]));
        ASSERT_EQ(f, Frame(t)) << "frame split at byte " << i;
        ++frames[t];
    }
    for (int t = 0; t < kWriters + kTimedWriters; ++t) EXPECT_EQ(frames[t], kFrames);
    EXPECT_FALSE(sink_->Reports().empty());
}

INSTANTIATE_TEST_SUITE_P(Boards, PortsConcurrencyTest, ::testing::Values(10, 11),
                         [](const auto& info) { return "Board" + std::to_string(info.param); });

TEST(PortMapConcurrency, SixteenThreadsGetOnePortObject) {
    LogSwitchesGuard log_switches;
    boost::asio::io_context io;
    FakeBoard board;
    DevManager::Env env;
    env.board = &board;
    env.set_cache_text = [](const std::string&, const std::string&, unsigned) {};
    DevManager m(io, env);
    std::vector<std::shared_ptr<SPDev>> got(16);
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) threads.emplace_back([&, i] { got[i] = m.GetSPDev(3 + (i % 2) * 4); });
    for (auto& t : threads) t.join();
    std::set<SPDev*> distinct;
    for (const auto& p : got) distinct.insert(p.get());
    EXPECT_EQ(distinct.size(), 2u);
    EXPECT_EQ(m.GetSPDev(3)->index(), 3);
    EXPECT_EQ(m.GetSPDev(7)->index(), 7);
}

// Destroying the manager while both timers fire on a running loop of several
// threads: the destructor waits for a pass that runs and turns later ones
// away, so no pass runs on a destroyed manager (ASan, TSan) and none at all
// once the destructor has returned.
TEST(DevManagerLifetime, DestroyedWhileItsTimersFireOnARunningLoop) {
    LogSwitchesGuard log_switches;
    FakeBoard board;
    for (int i = 0; i < 12; ++i) board.SetDI(i, static_cast<signed char>(i % 2 ? '1' : '0'));
    for (int i = 0; i < 8; ++i) board.SetAI(i, 1.0f);
    boost::asio::io_context io;
    auto guard = boost::asio::make_work_guard(io);
    std::vector<std::thread> loop;
    for (int i = 0; i < 4; ++i) loop.emplace_back([&io] { io.run(); });
    auto passes = [&board] { return board.di_reads() + board.ai_reads(); };
    // Runs everything queued on the loop before this call.
    auto drain = [&io] {
        for (int i = 0; i < 8; ++i) {
            std::promise<void> done;
            boost::asio::post(io, [&done] { done.set_value(); });
            done.get_future().wait();
        }
    };

    testing::internal::CaptureStdout();  // the passes print a line each
    int stray = 0;
    for (int round = 0; round < 40; ++round) {
        DevManager::Env env;
        env.board = &board;
        env.sink = std::make_shared<RecordingSink>();
        env.set_cache_text = [](const std::string&, const std::string&, unsigned) {};
        env.diai_interval = 0;  // each pass re-arms its timer to fire at once
        auto m = std::make_unique<DevManager>(io, env);
        m->Start();
        const int target = passes() + 20;
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (passes() < target && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
        m.reset();
        const int after = passes();
        drain();
        stray += passes() - after;
    }
    testing::internal::GetCapturedStdout();
    guard.reset();
    io.stop();
    for (auto& t : loop) t.join();
    EXPECT_EQ(stray, 0);
}

}  // namespace
