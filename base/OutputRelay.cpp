#include "base/OutputRelay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace trq {

namespace {

// Room in the process's side of the relay while the pump waits for a
// processor; a system that refuses it keeps the default.
constexpr int kPipeSize = 256 * 1024;
// A line longer than this is passed on in parts.
constexpr std::size_t kLongestLine = 64 * 1024;
// The writer writes this much at most at a time, whole lines where it can:
// the rest stays in the buffer, which the bound counts.
constexpr std::size_t kWriteAtMost = 64 * 1024;

// Writes all of text to fd, waiting as long as the reader does; false when
// the reader is gone (or fd fails otherwise): these bytes are then lost, as
// a write to a closed pipe always loses them.
bool WriteAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            // Someone else sharing the descriptor made it non-blocking.
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, -1);
        } else if (n < 0 && errno != EINTR) {
            return false;
        }
    }
    return true;
}

// The text without terminal control sequences (ESC '[' ... final byte) and
// carriage returns.
std::string PlainText(const std::string& text) {
    std::string plain;
    plain.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r') continue;
        if (c == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
            std::size_t end = i + 2;
            while (end < text.size() && (text[end] < 0x40 || text[end] > 0x7e)) ++end;
            i = end;  // past the final byte
            continue;
        }
        plain += c;
    }
    return plain;
}

}  // namespace

OutputRelay* OutputRelay::Take(int fd, Settings settings) {
    const int out = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (out < 0) return nullptr;
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
        ::close(out);
        return nullptr;
    }
    (void)::fcntl(p[1], F_SETPIPE_SZ, kPipeSize);
    // fd keeps its number and loses close-on-exec: a child writes into the
    // relay as the process does.
    if (::dup2(p[1], fd) < 0) {
        ::close(p[0]);
        ::close(p[1]);
        ::close(out);
        return nullptr;
    }
    ::close(p[1]);
    return new OutputRelay(p[0], out, std::move(settings));
}

OutputRelay::OutputRelay(int in, int out, Settings settings)
    : in_(in), out_(out), settings_(std::move(settings)) {
    (void)::fcntl(in_, F_SETFL, ::fcntl(in_, F_GETFL) | O_NONBLOCK);
    pump_ = std::thread([this] { Pump(); });
    writer_ = std::thread([this] { Write(); });
}

OutputRelay::~OutputRelay() {
    pump_.join();
    writer_.join();
    ::close(in_);
    ::close(out_);
}

std::uint64_t OutputRelay::Waiting() const {
    int n = 0;
    return ::ioctl(in_, FIONREAD, &n) == 0 && n > 0 ? static_cast<std::uint64_t>(n) : 0;
}

// Takes every byte as it comes; waits for nothing but the pipe (and, for a
// moment, mutex_). The read is made under mutex_, so bytes are always either
// in the pipe or counted as taken; it never waits (the pipe's reading end is
// the relay's alone, non-blocking). The start of a line waits a moment for
// its end, then goes on alone.
void OutputRelay::Pump() {
    std::string staging;  // the start of a line whose end has not come yet
    std::vector<char> chunk(65536);
    for (;;) {
        pollfd p{in_, POLLIN, 0};
        const int ready = ::poll(&p, 1, staging.empty() ? -1 : static_cast<int>(settings_.part_wait.count()));
        if (ready < 0 && errno != EINTR) break;
        std::lock_guard<std::mutex> lock(mutex_);
        if (ready == 0) {
            AcceptLocked(std::move(staging), false);
            staging.clear();
            settled_taken_ = taken_, settled_buffered_ = buffered_;
            wake_.notify_one();
            moved_.notify_all();
            continue;
        }
        const ssize_t n = ::read(in_, chunk.data(), chunk.size());
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
        if (n < 0) continue;
        taken_ += static_cast<std::uint64_t>(n);
        staging.append(chunk.data(), static_cast<std::size_t>(n));
        TakeLocked(staging);
        if (staging.empty()) settled_taken_ = taken_, settled_buffered_ = buffered_;
        wake_.notify_one();
        moved_.notify_all();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!staging.empty()) AcceptLocked(std::move(staging), false);
    settled_taken_ = taken_, settled_buffered_ = buffered_;
    ended_ = true;
    wake_.notify_one();
    moved_.notify_all();
}

// The whole lines of staging; the rest (a line printed in parts, or without
// its end) waits for more unless it is already as long as a line may be.
void OutputRelay::TakeLocked(std::string& staging) {
    std::size_t start = 0;
    for (std::size_t end; (end = staging.find('\n', start)) != std::string::npos; start = end + 1)
        AcceptLocked(staging.substr(start, end + 1 - start), true);
    staging.erase(0, start);
    if (staging.size() < kLongestLine) return;
    AcceptLocked(std::move(staging), false);
    staging.clear();
}

// One line, or part of one: into the buffer when it fits, else dropped with
// the rest of its line and counted.
void OutputRelay::AcceptLocked(std::string segment, bool ends_line) {
    if (dropping_line_) {
        if (ends_line) dropping_line_ = false, at_line_start_ = true;
        return;
    }
    if (at_line_start_) segment.insert(0, settings_.line_prefix);
    if (settings_.plain_text) segment = PlainText(segment);
    const std::string notice = at_line_start_ && untold_ > 0 ? NoticeLocked() : std::string();
    if (buffer_.size() + notice.size() + segment.size() > settings_.bound) {
        ++dropped_;
        ++untold_;
        if (!at_line_start_) buffer_ += '\n', ++buffered_;  // the part already taken stands as a line
        dropping_line_ = !ends_line;
        at_line_start_ = true;
        return;
    }
    if (!notice.empty()) untold_ = 0;
    buffer_ += notice;
    buffer_ += segment;
    buffered_ += notice.size() + segment.size();
    at_line_start_ = ends_line;
}

std::string OutputRelay::NoticeLocked() {
    return settings_.notice_prefix + settings_.name + ": " + std::to_string(untold_) +
           " lines dropped, its reader did not take them\n";
}

// The one thread that waits for the reader.
void OutputRelay::Write() {
    std::string batch;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        const auto tell = [this] { return untold_ > 0 && at_line_start_; };
        wake_.wait(lock, [&] { return !buffer_.empty() || tell() || ended_; });
        if (buffer_.empty() && tell()) {
            buffer_ = NoticeLocked();
            buffered_ += buffer_.size();
            untold_ = 0;
        }
        if (buffer_.empty()) return;  // ended, all passed on
        if (buffer_.size() <= kWriteAtMost) {
            batch.swap(buffer_);
        } else {
            const std::size_t last_end = buffer_.rfind('\n', kWriteAtMost - 1);
            const std::size_t n = last_end == std::string::npos ? kWriteAtMost : last_end + 1;
            batch.assign(buffer_, 0, n);
            buffer_.erase(0, n);
        }
        lock.unlock();
        WriteAll(out_, batch);
        lock.lock();
        written_ += batch.size();  // or lost with a reader that is gone
        batch.clear();
        moved_.notify_all();
    }
}

// Only what is there now: first the pump takes what waits in the pipe, then
// the writer writes what the buffer held at that point, however much comes
// after it meanwhile.
bool OutputRelay::Drain(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::unique_lock<std::mutex> lock(mutex_);
    const std::uint64_t in_pipe = taken_ + (ended_ ? 0 : Waiting());
    if (!moved_.wait_until(lock, until, [&] { return ended_ || settled_taken_ >= in_pipe; })) return false;
    const std::uint64_t in_buffer = settled_buffered_;
    return moved_.wait_until(lock, until, [&] { return written_ >= in_buffer; });
}

std::uint64_t OutputRelay::Dropped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
}

}  // namespace trq
