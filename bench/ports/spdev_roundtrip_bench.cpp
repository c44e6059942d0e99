// Request-to-answer round trip through SPDev over a pty, with a responder on
// the master side standing in for a serial device (an 8-byte request, a
// 25-byte answer). The port layer's own pauses are mandated (50 ms before a
// write, 10 ms around each byte of emulated parity); the figure of interest is
// the time beyond them: "overhead_us". A pty has no wire time, so none is
// included. The receive path rests 200 ms after each chunk, so iterations are
// spaced 250 ms apart outside the measured time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <optional>
#include <streambuf>
#include <thread>

#include "ports/SPDev.h"
#include "tests/support/PtyPair.h"

namespace {

constexpr int kRequestLen = 8;
constexpr int kAnswerLen = 25;

class PtyBoard : public trq::BoardIo {
  public:
    explicit PtyBoard(std::string node) : node_(std::move(node)) {}
    std::string BoardName() override { return "bench"; }
    std::string GetSerialDevice(int) override { return node_; }
    int ReadAllDI() override { return 0; }
    int ReadAllAI() override { return 0; }
    signed char GetDI(int) override { return '1'; }
    float GetAI(int) override { return 0.0f; }
    int WriteDO(int, char) override { return 0; }
    trq::SampleLayout SamplingLayout() override { return trq::SampleLayoutOfRevision(1); }

  private:
    std::string node_;
};

// The real system calls, except that a pty is never asked for parity or a
// smaller character (it refuses some such requests); a UART would take them.
class PtyLineOps : public trq::SerialOps {
  public:
    int Open(const char* path, int flags) override { return real().Open(path, flags); }
    int Close(int fd) override { return real().Close(fd); }
    int Flush(int fd, int queue) override { return real().Flush(fd, queue); }
    int GetAttr(int fd, termios* t) override { return real().GetAttr(fd, t); }
    int SetAttr(int fd, int when, const termios* t) override {
        termios line = *t;
        line.c_cflag &= ~(PARENB | PARODD | CMSPAR | CSIZE);
        line.c_cflag |= CS8;
        return real().SetAttr(fd, when, &line);
    }
    ssize_t Write(int fd, const void* data, size_t len) override { return real().Write(fd, data, len); }
    ssize_t Read(int fd, void* data, size_t len) override { return real().Read(fd, data, len); }
    int Poll(pollfd* fds, nfds_t n, int timeout_ms) override { return real().Poll(fds, n, timeout_ms); }
    int Duplicate(int fd) override { return real().Duplicate(fd); }

  private:
    static trq::SerialOps& real() { return trq::SystemSerialOps(); }
};

class AnswerSink : public PortDataSink {
  public:
    void PortBytesReceived(int, const unsigned char*, int len) override {
        {
            std::lock_guard<std::mutex> lk(mutex_);
            got_ += static_cast<size_t>(len);
        }
        cv_.notify_all();
    }
    int ProcessDiAi(const char*, int, const unsigned short*, int) override { return 1; }
    void Reset() {
        std::lock_guard<std::mutex> lk(mutex_);
        got_ = 0;
    }
    bool Wait(size_t n) {
        std::unique_lock<std::mutex> lk(mutex_);
        return cv_.wait_for(lk, std::chrono::seconds(5), [&] { return got_ >= n; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    size_t got_ = 0;
};

// The simulated device: answers every complete request at once.
class Responder {
  public:
    explicit Responder(int fd) : fd_(fd), thread_([this] { Run(); }) {}
    ~Responder() {
        stop_ = true;
        thread_.join();
    }

  private:
    void Run() {
        const std::string answer(kAnswerLen, '\x5A');
        size_t pending = 0;
        char buf[256];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 10) <= 0) continue;
            const ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0) continue;
            pending += static_cast<size_t>(n);
            while (pending >= kRequestLen) {
                pending -= kRequestLen;
                if (write(fd_, answer.data(), answer.size()) < 0) return;
            }
        }
    }

    int fd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void RoundTrip(benchmark::State& state, int board, int parity, bool sync) {
    trq::test::PtyPair pty;
    PtyBoard pty_board(pty.slavePath());
    auto sink = std::make_shared<AnswerSink>();
    boost::asio::io_context io;
    auto guard = boost::asio::make_work_guard(io);
    std::vector<std::thread> loop;
    for (int i = 0; i < 2; ++i) loop.emplace_back([&io] { io.run(); });
    {
        PtyLineOps ops;
        SPDev::Env env;
        env.ops = &ops;
        env.board = &pty_board;
        env.sink = sink;
        env.board_version = board;
        env.sync = sync;
        auto port = std::make_shared<SPDev>(io, 0, env);
        Responder responder(pty.masterFd());
        port->open(9600, 8, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));

        const unsigned char request[kRequestLen] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD};
        const bool emulated = board > 10 && (parity == kParityMark || parity == kParitySpace);
        const double pauses_ms = 50.0 + (emulated ? 20.0 * kRequestLen : 0.0);
        std::vector<double> samples;
        int lost = 0;
        for (auto _ : state) {
            sink->Reset();
            const auto t0 = std::chrono::steady_clock::now();
            port->Write(request, kRequestLen, parity);
            if (!sink->Wait(kAnswerLen)) ++lost;
            const double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            state.SetIterationTime(ms / 1000.0);
            samples.push_back(ms);
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        std::sort(samples.begin(), samples.end());
        double total_ms = 0;
        for (double v : samples) total_ms += v;
        const double mean_ms = total_ms / static_cast<double>(samples.size());
        auto over = [&](double ms) { return (ms - pauses_ms) * 1000.0; };
        state.counters["pauses_ms"] = pauses_ms;
        state.counters["rtt_ms"] = mean_ms;
        state.counters["overhead_us"] = over(mean_ms);
        state.counters["over_min_us"] = over(samples.front());
        state.counters["over_median_us"] = over(samples[samples.size() / 2]);
        state.counters["over_max_us"] = over(samples.back());
        state.counters["lost"] = lost;
        port->close();
    }
    guard.reset();
    io.stop();
    for (auto& t : loop) t.join();
}

// The same exchange without the port layer: a 50 ms sleep, a plain write on
// the tty and a poll for the answer. Its overhead is the floor the machine
// sets (timer slack, pty hand-over, thread wake-ups).
void RawReference(benchmark::State& state) {
    trq::test::PtyPair pty;
    const int fd = ::open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY);
    Responder responder(pty.masterFd());
    const unsigned char request[kRequestLen] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD};
    std::vector<double> samples;
    int lost = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (write(fd, request, kRequestLen) != kRequestLen) ++lost;
        size_t got = 0;
        char buf[64];
        while (got < static_cast<size_t>(kAnswerLen)) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0) {
                ++lost;
                break;
            }
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0) got += static_cast<size_t>(n);
        }
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(ms / 1000.0);
        samples.push_back(ms);
    }
    ::close(fd);
    std::sort(samples.begin(), samples.end());
    double total_ms = 0;
    for (double v : samples) total_ms += v;
    auto over = [&](double ms) { return (ms - 50.0) * 1000.0; };
    state.counters["pauses_ms"] = 50;
    state.counters["rtt_ms"] = total_ms / static_cast<double>(samples.size());
    state.counters["overhead_us"] = over(total_ms / static_cast<double>(samples.size()));
    state.counters["over_min_us"] = over(samples.front());
    state.counters["over_median_us"] = over(samples[samples.size() / 2]);
    state.counters["over_max_us"] = over(samples.back());
    state.counters["lost"] = lost;
}

// The emulated-parity lines of the port go to standard output; keep them
// out of the report.
class NullBuffer : public std::streambuf {
  protected:
    int overflow(int c) override { return c; }
};

}  // namespace

BENCHMARK(RawReference)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RoundTrip, AsyncNoParity, 1, kParityNone, false)
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RoundTrip, AsyncEvenBoard10, 10, kParityEven, false)
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RoundTrip, AsyncStickMarkBoard10, 10, kParityMark, false)
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RoundTrip, AsyncEmulatedMarkBoard11, 11, kParityMark, false)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);
// The reader thread of a synchronous port looks every 300 ms (100 ms wait,
// 200 ms rest), so its answers wait up to 200 ms more by design.
BENCHMARK_CAPTURE(RoundTrip, SyncNoParity, 1, kParityNone, true)
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    std::ofstream report("/dev/stdout");
    benchmark::ConsoleReporter console(benchmark::ConsoleReporter::OO_Tabular);
    console.SetOutputStream(&report);
    console.SetErrorStream(&std::cerr);
    NullBuffer null;
    std::streambuf* saved = std::cout.rdbuf(&null);
    benchmark::RunSpecifiedBenchmarks(&console);
    std::cout.rdbuf(saved);
    benchmark::Shutdown();
    return 0;
}
