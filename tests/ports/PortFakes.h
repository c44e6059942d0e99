// Test doubles for the port layer: a recording layer over the real serial
// system calls, a scripted board, and recorders for the listeners and the
// device core. Every record carries a number from one process-wide sequence,
// so tests can check the order in which different doubles were reached.
#pragma once

#include <termios.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ports/BoardIo.h"
#include "ports/PortListeners.h"
#include "ports/SerialOps.h"

namespace trq::test {

long NextSequence();

// True when `text` is a local time in the live-view form
// ("2026-Dec-13 09:50:12.345678", the fraction optional) followed by `rest`.
bool IsStampedText(const std::string& text, const std::string& rest);

// Passes every call to the real system calls, and records each with the
// settings asked for. A tty keeps what it is told, but a pty drops the parity
// bits, so GetAttr answers the settings last set on a descriptor.
class RecordingSerialOps : public SerialOps {
  public:
    enum class Kind { kOpen, kClose, kFlush, kSetAttr, kWrite, kRead };
    struct Event {
        Kind kind;
        long seq;
        int fd;
        int when = 0;                              // kSetAttr: TCSANOW, TCSADRAIN...
        termios attr{};                            // kSetAttr
        std::string bytes;                         // kWrite, kRead; kOpen: the path
        std::chrono::steady_clock::time_point at;  // the time seam's clock
    };

    int Open(const char* path, int flags) override;
    int Close(int fd) override;
    int Flush(int fd, int queue) override;
    int GetAttr(int fd, termios* t) override;
    int SetAttr(int fd, int when, const termios* t) override;
    ssize_t Write(int fd, const void* data, size_t len) override;
    ssize_t Read(int fd, void* data, size_t len) override;
    int Poll(pollfd* fds, nfds_t n, int timeout_ms) override;
    // A duplicate (the reader thread's) is opened and closed unrecorded.
    int Duplicate(int fd) override;

    std::vector<Event> Events() const;
    std::vector<Event> Events(Kind kind) const;
    void Clear();

    // Failure injection: the next `n` writes (or reads) fail with `err`;
    // a write may first pass `partial` bytes.
    void FailWrites(int n, int err, size_t partial = 0);
    void FailReads(int n, int err);
    int PendingReadFailures() const;
    // Runs `hook` on the writer's thread after each write (null: none).
    void AfterEachWrite(std::function<void()> hook);

  private:
    ssize_t WriteRecorded(int fd, const void* data, size_t len, std::function<void()>& after);
    // Records n > 0 bytes written or read; called with mutex_ held.
    void RecordBytes(Kind kind, int fd, const void* data, ssize_t n);

    mutable std::mutex mutex_;
    std::vector<Event> events_;
    std::map<int, termios> shadow_;
    std::set<int> duplicates_;
    int fail_writes_ = 0;
    int write_errno_ = 0;
    size_t partial_ = 0;
    int fail_reads_ = 0;
    int read_errno_ = 0;
    std::function<void()> after_write_;
};

// A board whose channels the test sets; records DO writes and node lookups.
// Its sampling layout is its revision's unless the test sets one.
class FakeBoard : public BoardIo {
  public:
    explicit FakeBoard(int board_version = 1) : board_version_(board_version) {}

    std::string BoardName() override { return "fake_board"; }
    std::string GetSerialDevice(int index) override;
    int ReadAllDI() override;
    int ReadAllAI() override;
    signed char GetDI(int index) override;
    float GetAI(int index) override;
    int WriteDO(int index, char value) override;
    SampleLayout SamplingLayout() override;

    void SetNode(int index, const std::string& node);
    void SetLayout(const SampleLayout& layout);
    // The layout becomes the revision's (SampleLayoutOfRevision).
    void SetRevision(int board_version);
    void SetDI(int index, signed char v);
    void SetAI(int index, float v);
    void SetStatus(int di_status, int ai_status);
    void SetDoResult(int result);

    int di_reads() const { return di_reads_; }
    int ai_reads() const { return ai_reads_; }
    std::vector<std::pair<int, char>> do_writes() const;
    std::set<int> node_lookups() const;

  private:
    mutable std::mutex mutex_;
    std::map<int, std::string> nodes_;
    std::set<int> lookups_;
    std::map<int, signed char> di_;
    std::map<int, float> ai_;
    int di_status_ = 0;
    int ai_status_ = 0;
    int do_result_ = 0;
    int board_version_;
    std::optional<SampleLayout> layout_;
    std::atomic<int> di_reads_{0};
    std::atomic<int> ai_reads_{0};
    std::vector<std::pair<int, char>> do_writes_;
};

// The device core's side: received chunks and DI/AI reports.
class RecordingSink : public PortDataSink {
  public:
    struct Chunk {
        int port;
        std::string bytes;
        long seq;
    };
    struct Report {
        std::string di;
        std::vector<unsigned short> ai;
    };

    void PortBytesReceived(int port, const unsigned char* data, int len) override;
    int ProcessDiAi(const char* di, int di_count, const unsigned short* ai, int ai_count) override;

    void SetResult(int result) { result_ = result; }
    std::vector<Chunk> Chunks() const;
    std::vector<Report> Reports() const;
    void ClearReports();
    // The received bytes of `port` joined, once at least `want` arrived (or
    // after `limit`).
    std::string WaitBytes(int port, size_t want, std::chrono::milliseconds limit = std::chrono::seconds(10));

  private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Chunk> chunks_;
    std::vector<Report> reports_;
    std::atomic<int> result_{1};
};

class RecordingBridge : public SPBridgeListener {
  public:
    void SendSPData(const void* data, int len) override;
    std::vector<std::pair<std::string, long>> Chunks() const;

  private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, long>> chunks_;
};

class RecordingView : public LiveViewListener {
  public:
    void send(const std::string& text) override;
    std::vector<std::pair<std::string, long>> Texts() const;

  private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, long>> texts_;
};

// Turns the serial and device log switches off for the test and puts them
// back afterwards.
class LogSwitchesGuard {
  public:
    LogSwitchesGuard();
    ~LogSwitchesGuard();

  private:
    bool log_sp_, log_dev_;
};

}  // namespace trq::test
