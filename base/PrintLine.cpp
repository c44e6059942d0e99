#include "base/PrintLine.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>

#include "base/OutputRelay.h"

namespace trq {

namespace {

constexpr std::chrono::milliseconds kOutputSpacing{250};
constexpr std::size_t kOutputBuffer = 64 * 1024;
// How long writing out what is left may wait for a reader.
constexpr std::chrono::milliseconds kFlushLimit{2000};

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

// Standard output's and error's relays; set once before any thread prints.
std::atomic<OutputRelay*> relays[2] = {nullptr, nullptr};
std::atomic<bool> output_is_journal{false};

// JOURNAL_STREAM names the journal's stream as "<device>:<inode>"; a
// descriptor is that stream when it names the same file.
bool IsJournalStream(int fd) {
    const char* stream = std::getenv("JOURNAL_STREAM");
    unsigned long long device = 0, inode = 0;
    char extra = 0;
    if (!stream || std::sscanf(stream, "%llu:%llu%c", &device, &inode, &extra) != 2) return false;
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

OutputRelay::Settings RelaySettings(const char* name, bool journal, const char* line_prefix) {
    OutputRelay::Settings settings;
    settings.name = name;
    if (journal) {
        settings.line_prefix = line_prefix;
        settings.notice_prefix = "<4>";
        settings.plain_text = true;
    }
    return settings;
}

int term_pipe[2] = {-1, -1};

extern "C" void TellTerm(int) {
    const int saved = errno;
    const char byte = 0;
    [[maybe_unused]] const ssize_t n = ::write(term_pipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

const char* JournalPriority(Priority priority) {
    if (!output_is_journal.load(std::memory_order_relaxed)) return "";
    return priority == Priority::kError ? "<3>" : "<4>";
}

void BatchOutput() {
    static std::once_flag once;
    std::call_once(once, [] {
        const bool out_journal = IsJournalStream(1);
        output_is_journal = out_journal;
        relays[0] = OutputRelay::Take(1, RelaySettings("standard output", out_journal, ""));
        relays[1] = OutputRelay::Take(2, RelaySettings("standard error", IsJournalStream(2), "<3>"));
        std::setvbuf(stdout, nullptr, _IOFBF, kOutputBuffer);
        flusher.store(new OutputFlusher, std::memory_order_release);
        // An end by exit() (a return from main) writes out what is left
        // before the relays' threads go with the process.
        std::atexit([] { FlushOutput(); });
    });
}

void FlushOutput() {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(stdout);
    std::fflush(stderr);
    const auto until = std::chrono::steady_clock::now() + kFlushLimit;
    for (auto& relay : relays) {
        OutputRelay* r = relay.load();
        if (!r) continue;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        r->Drain(std::max(left, std::chrono::milliseconds(0)));
    }
}

// The handler only wakes a thread (a write is all a handler may do); the
// thread writes the output out and ends the process by the signal's own
// default action, so its status is what it always was.
void WriteOutputOnTerm() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (::pipe2(term_pipe, O_CLOEXEC) != 0) return;
        std::thread([] {
            char byte = 0;
            while (::read(term_pipe[0], &byte, 1) < 0 && errno == EINTR) {
            }
            FlushOutput();
            ::signal(SIGTERM, SIG_DFL);
            ::raise(SIGTERM);
        }).detach();
        struct sigaction action {};
        action.sa_handler = TellTerm;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGTERM, &action, nullptr);
    });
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
