#include "base/PrintLine.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>

namespace trq {

namespace {

constexpr std::chrono::milliseconds kOutputSpacing{250};
constexpr std::size_t kOutputBuffer = 64 * 1024;

// Writes standard output's buffer out for the whole process. A line that
// finds the flusher waiting wakes it; lines that come while it rests between
// writes only set the flag, at no system call.
class OutputFlusher {
  public:
    OutputFlusher() { std::thread([this] { Run(); }).detach(); }

    void Written() {
        // Sequentially consistent: either this line sees the flusher
        // waiting, or the flusher, about to wait, sees the line.
        if (pending_.exchange(true)) return;
        if (!waiting_.load()) return;
        std::lock_guard<std::mutex> lk(mu_);
        wake_.notify_one();
    }

  private:
    [[noreturn]] void Run() {
        for (;;) {
            {
                std::unique_lock<std::mutex> lk(mu_);
                waiting_.store(true);
                wake_.wait(lk, [this] { return pending_.load(); });
                waiting_.store(false);
            }
            // Lines keep coming: write, then let them gather for a while.
            while (pending_.exchange(false)) {
                std::fflush(stdout);
                std::this_thread::sleep_for(kOutputSpacing);
            }
        }
    }

    std::atomic<bool> pending_{false};
    std::atomic<bool> waiting_{false};
    std::mutex mu_;
    std::condition_variable wake_;
};

// Never destroyed: its thread runs until the process ends, and exit()
// flushes what a last line left in the buffer.
std::atomic<OutputFlusher*> flusher{nullptr};

}  // namespace

void BatchOutput() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::setvbuf(stdout, nullptr, _IOFBF, kOutputBuffer);
        flusher.store(new OutputFlusher, std::memory_order_release);
    });
}

void FlushOutput() {
    std::cout.flush();
}

void OutputWritten() {
    if (OutputFlusher* f = flusher.load(std::memory_order_acquire)) {
        f->Written();
    } else {
        std::cout.flush();
    }
}

// One write of the whole line: synchronised with stdio, std::cout hands it
// to standard output's buffer in one locked call.
void PrintLine(const std::string& line) {
    std::cout << (line + "\n");
    OutputWritten();
}

}  // namespace trq
