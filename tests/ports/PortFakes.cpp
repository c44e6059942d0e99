/*
 * Implements recording doubles that stand between the port code and the system, the board and the
 * listeners. Serial calls go through to the real system calls, with injected failures and
 * substituted terminal settings where needed, and leave events behind; the board answers from
 * values set by the test. Events, received chunks and live-view texts draw numbers from one shared
 * counter, so their order can be compared across objects. Each double guards its containers with
 * its own mutex and returns copies, so a test can inspect them while port threads run.
 */
#include "base/LogTopics.h"
#include "tests/ports/PortFakes.h"

#include <cerrno>

#include "base/Clock.h"

namespace trq::test {

// The counter is atomic and shared by all threads; the first number is 1. Numbers in one double's
// records can have gaps, because the other doubles draw from the same counter.
long NextSequence() {
    static std::atomic<long> seq{0};
    return ++seq;
}

// Checks the ending first, then the shape of what precedes it. Digits and letter case are checked
// but not the calendar: "9999-Xyz-99 99:99:99" passes.
bool IsStampedText(const std::string& text, const std::string& rest) {
    // The size test comes first, since the subtraction after it would wrap around for a text
    // shorter than rest.
    if (text.size() < rest.size() || text.compare(text.size() - rest.size(), rest.size(), rest) != 0)
        return false;
    const std::string stamp = text.substr(0, text.size() - rest.size());
    // "dddd-Aaa-dd dd:dd:dd" then nothing or "." and six digits.
    const std::string shape = "dddd-Aaa-dd dd:dd:dd";
    // 20 characters without a fraction, 27 with one; no other length is accepted.
    if (stamp.size() != shape.size() && stamp.size() != shape.size() + 7) return false;
    for (size_t i = 0; i < stamp.size(); ++i) {
        // Past the shape, index 20 must be the point and 21 to 26 digits. In the shape, d, A and a
        // stand for classes of characters; the rest match themselves.
        const char want = i < shape.size() ? shape[i] : (i == shape.size() ? '.' : 'd');
        const char c = stamp[i];
        const bool ok = want == 'd'   ? (c >= '0' && c <= '9')
                        : want == 'A' ? (c >= 'A' && c <= 'Z')
                        : want == 'a' ? (c >= 'a' && c <= 'z')
                                      : c == want;
        if (!ok) return false;
    }
    return true;
}

// The system call and its record happen under one lock, so the recorded
// order is the order the calls reached the system.
int RecordingSerialOps::Open(const char* path, int flags) {
    std::lock_guard<std::mutex> lk(mutex_);
    const int fd = SystemSerialOps().Open(path, flags);
    // Recording may allocate memory and change errno, so the system call's value is saved here and
    // put back before returning. The other recording methods do the same.
    const int err = errno;
    // A failed open is recorded too, with the negative result as its fd.
    events_.push_back({Kind::kOpen, NextSequence(), fd, 0, {}, path, MonotonicNow()});
    // The system reuses descriptor numbers; without this, GetAttr would answer a new line with the
    // settings of an earlier one.
    if (fd >= 0) shadow_.erase(fd);
    errno = err;
    return fd;
}

int RecordingSerialOps::Close(int fd) {
    std::lock_guard<std::mutex> lk(mutex_);
    const int r = SystemSerialOps().Close(fd);
    const int err = errno;
    // Forgetting the number here matters as much as skipping the record: a later Open may get the
    // same number, and its close must then be recorded.
    if (duplicates_.erase(fd) != 0) {
        errno = err;
        return r;
    }
    events_.push_back({Kind::kClose, NextSequence(), fd, 0, {}, {}, MonotonicNow()});
    shadow_.erase(fd);
    errno = err;
    return r;
}

int RecordingSerialOps::Flush(int fd, int queue) {
    std::lock_guard<std::mutex> lk(mutex_);
    const int r = SystemSerialOps().Flush(fd, queue);
    const int err = errno;
    // The queue selector is stored in the event's when field.
    events_.push_back({Kind::kFlush, NextSequence(), fd, queue, {}, {}, MonotonicNow()});
    errno = err;
    return r;
}

// Replaces the whole answer by the settings last accepted for this descriptor number; before any
// SetAttr the system's own answer stands. A duplicate has its own number, so it does not see the
// original's settings. The call leaves no event.
int RecordingSerialOps::GetAttr(int fd, termios* t) {
    std::lock_guard<std::mutex> lk(mutex_);
    const int r = SystemSerialOps().GetAttr(fd, t);
    if (r == 0) {
        auto it = shadow_.find(fd);
        if (it != shadow_.end()) *t = it->second;
    }
    return r;
}

int RecordingSerialOps::SetAttr(int fd, int when, const termios* t) {
    std::lock_guard<std::mutex> lk(mutex_);
    // A pty cannot carry parity or smaller characters (and sometimes refuses
    // such a request); the line gets what it can carry, the record and the
    // shadow what was asked.
    termios line = *t;
    // CSIZE is a mask of several bits, so it is cleared before CS8 is set. A request for seven
    // bits with parity reaches the line as eight bits without parity, while speed and stop bits
    // pass unchanged.
    line.c_cflag &= ~(PARENB | PARODD | CMSPAR | CSIZE);
    line.c_cflag |= CS8;
    const int r = SystemSerialOps().SetAttr(fd, when, &line);
    const int err = errno;
    // The request is recorded even when refused, but the shadow changes just on success, so
    // GetAttr keeps answering the last accepted settings.
    events_.push_back({Kind::kSetAttr, NextSequence(), fd, when, *t, {}, MonotonicNow()});
    if (r == 0) shadow_[fd] = *t;
    errno = err;
    return r;
}

// Failures and end of file (n of 0 or less) leave no event. The explicit length keeps zero bytes
// in the data. Callers take care of errno.
void RecordingSerialOps::RecordBytes(Kind kind, int fd, const void* data, ssize_t n) {
    if (n <= 0) return;
    events_.push_back({kind, NextSequence(), fd, 0, {},
                       std::string(static_cast<const char*>(data), static_cast<size_t>(n)), MonotonicNow()});
}

// The hook runs after WriteRecorded has released the mutex, because a hook that calls Events or
// FailWrites would otherwise deadlock. It also runs after a failed write. A hook that writes
// through this object triggers itself again.
ssize_t RecordingSerialOps::Write(int fd, const void* data, size_t len) {
    std::function<void()> after;
    const ssize_t n = WriteRecorded(fd, data, len, after);
    if (after) {
        const int err = errno;
        after();
        errno = err;
    }
    return n;
}

void RecordingSerialOps::AfterEachWrite(std::function<void()> hook) {
    std::lock_guard<std::mutex> lk(mutex_);
    after_write_ = std::move(hook);
}

// Hands the hook out as a copy taken under the lock, so AfterEachWrite may replace it while the
// old one is running.
ssize_t RecordingSerialOps::WriteRecorded(int fd, const void* data, size_t len, std::function<void()>& after) {
    std::lock_guard<std::mutex> lk(mutex_);
    after = after_write_;
    if (fail_writes_ > 0) {
        --fail_writes_;
        // A short write uses up one of the failures. After FailWrites(2, EAGAIN, 3), a 10-byte
        // write passes at most 3 bytes, the next fails with EAGAIN and the third goes through
        // normally. If partial is not below len, the write fails outright and partial stays for a
        // later, longer one.
        if (partial_ > 0 && partial_ < len) {
            const ssize_t n = SystemSerialOps().Write(fd, data, partial_);
            RecordBytes(Kind::kWrite, fd, data, n);
            partial_ = 0;
            return n;
        }
        errno = write_errno_;
        return -1;
    }
    const ssize_t n = SystemSerialOps().Write(fd, data, len);
    const int err = errno;
    RecordBytes(Kind::kWrite, fd, data, n);
    errno = err;
    return n;
}

// Runs without the mutex, because a poll may wait for its whole timeout and would hold up writers
// and the test's own queries. It is not recorded.
int RecordingSerialOps::Poll(pollfd* fds, nfds_t n, int timeout_ms) {
    return SystemSerialOps().Poll(fds, n, timeout_ms);
}

int RecordingSerialOps::Duplicate(int fd) {
    std::lock_guard<std::mutex> lk(mutex_);
    const int r = SystemSerialOps().Duplicate(fd);
    const int err = errno;
    if (r >= 0) duplicates_.insert(r);
    errno = err;
    return r;
}

// An injected failure takes nothing from the descriptor, so waiting bytes remain for the next
// read. The real read runs under the mutex, so a descriptor that blocks holds up the other locked
// calls.
ssize_t RecordingSerialOps::Read(int fd, void* data, size_t len) {
    std::lock_guard<std::mutex> lk(mutex_);
    if (fail_reads_ > 0) {
        --fail_reads_;
        errno = read_errno_;
        return -1;
    }
    const ssize_t n = SystemSerialOps().Read(fd, data, len);
    const int err = errno;
    RecordBytes(Kind::kRead, fd, data, n);
    errno = err;
    return n;
}

std::vector<RecordingSerialOps::Event> RecordingSerialOps::Events() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return events_;
}

std::vector<RecordingSerialOps::Event> RecordingSerialOps::Events(Kind kind) const {
    std::lock_guard<std::mutex> lk(mutex_);
    std::vector<Event> out;
    for (const auto& e : events_) {
        if (e.kind == kind) out.push_back(e);
    }
    return out;
}

// Drops the events but keeps shadow settings, known duplicates, pending failures and the hook.
void RecordingSerialOps::Clear() {
    std::lock_guard<std::mutex> lk(mutex_);
    events_.clear();
}

// Replaces an earlier request instead of adding to it; n of 0 cancels what is pending.
void RecordingSerialOps::FailWrites(int n, int err, size_t partial) {
    std::lock_guard<std::mutex> lk(mutex_);
    fail_writes_ = n;
    write_errno_ = err;
    partial_ = partial;
}

void RecordingSerialOps::FailReads(int n, int err) {
    std::lock_guard<std::mutex> lk(mutex_);
    fail_reads_ = n;
    read_errno_ = err;
}

// Reaches 0 once reads have consumed all injected failures, which a test can wait for.
int RecordingSerialOps::PendingReadFailures() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return fail_reads_;
}

// The lookup is noted even for an index without a node, which yields an empty string. Repeated
// lookups of one index count once.
std::string FakeBoard::GetSerialDevice(int index) {
    std::lock_guard<std::mutex> lk(mutex_);
    lookups_.insert(index);
    auto it = nodes_.find(index);
    return it == nodes_.end() ? std::string() : it->second;
}

// Counts the call and returns the scripted status; channel values change through SetDI alone.
int FakeBoard::ReadAllDI() {
    ++di_reads_;
    std::lock_guard<std::mutex> lk(mutex_);
    return di_status_;
}

int FakeBoard::ReadAllAI() {
    ++ai_reads_;
    std::lock_guard<std::mutex> lk(mutex_);
    return ai_status_;
}

// A channel the test has not set reads as -1.
signed char FakeBoard::GetDI(int index) {
    std::lock_guard<std::mutex> lk(mutex_);
    auto it = di_.find(index);
    return it == di_.end() ? -1 : it->second;
}

float FakeBoard::GetAI(int index) {
    std::lock_guard<std::mutex> lk(mutex_);
    auto it = ai_.find(index);
    return it == ai_.end() ? -1.0f : it->second;
}

// The write is recorded even if the scripted result means failure, and the DI channels are
// unaffected.
int FakeBoard::WriteDO(int index, char value) {
    std::lock_guard<std::mutex> lk(mutex_);
    do_writes_.emplace_back(index, value);
    return do_result_;
}

SampleLayout FakeBoard::SamplingLayout() {
    std::lock_guard<std::mutex> lk(mutex_);
    return layout_ ? *layout_ : SampleLayoutOfRevision(board_version_);
}

void FakeBoard::SetLayout(const SampleLayout& layout) {
    std::lock_guard<std::mutex> lk(mutex_);
    layout_ = layout;
}

// Drops a layout given by SetLayout, so a test that wants both must call SetRevision first.
void FakeBoard::SetRevision(int board_version) {
    std::lock_guard<std::mutex> lk(mutex_);
    board_version_ = board_version;
    layout_.reset();
}

void FakeBoard::SetNode(int index, const std::string& node) {
    std::lock_guard<std::mutex> lk(mutex_);
    nodes_[index] = node;
}

void FakeBoard::SetDI(int index, signed char v) {
    std::lock_guard<std::mutex> lk(mutex_);
    di_[index] = v;
}

void FakeBoard::SetAI(int index, float v) {
    std::lock_guard<std::mutex> lk(mutex_);
    ai_[index] = v;
}

void FakeBoard::SetStatus(int di_status, int ai_status) {
    std::lock_guard<std::mutex> lk(mutex_);
    di_status_ = di_status;
    ai_status_ = ai_status;
}

void FakeBoard::SetDoResult(int result) {
    std::lock_guard<std::mutex> lk(mutex_);
    do_result_ = result;
}

std::vector<std::pair<int, char>> FakeBoard::do_writes() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return do_writes_;
}

std::set<int> FakeBoard::node_lookups() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return lookups_;
}

// The number is taken before waiting for the mutex, so it marks arrival; with several threads, the
// stored order may differ from it.
void RecordingSink::PortBytesReceived(int port, const unsigned char* data, int len) {
    const long seq = NextSequence();
    {
        std::lock_guard<std::mutex> lk(mutex_);
        chunks_.push_back(
            {port, std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len)), seq});
    }
    // Notified after the lock is released, so a woken WaitBytes can take the mutex at once.
    cv_.notify_all();
}

// Copies both arrays by their counts, so zero bytes in di are kept. It does not wake WaitBytes,
// which watches chunks alone.
int RecordingSink::ProcessDiAi(const char* di, int di_count, const unsigned short* ai, int ai_count) {
    std::lock_guard<std::mutex> lk(mutex_);
    reports_.push_back(
        {std::string(di, static_cast<size_t>(di_count)), std::vector<unsigned short>(ai, ai + ai_count)});
    return result_;
}

std::vector<RecordingSink::Chunk> RecordingSink::Chunks() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return chunks_;
}

std::vector<RecordingSink::Report> RecordingSink::Reports() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return reports_;
}

void RecordingSink::ClearReports() {
    std::lock_guard<std::mutex> lk(mutex_);
    reports_.clear();
}

// Takes nothing away: each call joins the port's chunks from the first one, so after 5 bytes,
// waiting for 3 more needs want = 8. The result may be longer than want, or shorter when the limit
// passes.
std::string RecordingSink::WaitBytes(int port, size_t want, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lk(mutex_);
    std::string got;
    // Rebuilds the text on every wake-up, with the mutex held; chunks of other ports do not count
    // towards want.
    auto joined = [&] {
        got.clear();
        for (const auto& c : chunks_) {
            if (c.port == port) got += c.bytes;
        }
        return got.size() >= want;
    };
    cv_.wait_for(lk, limit, joined);
    joined();
    return got;
}

void RecordingBridge::SendSPData(const void* data, int len) {
    const long seq = NextSequence();
    std::lock_guard<std::mutex> lk(mutex_);
    chunks_.emplace_back(std::string(static_cast<const char*>(data), static_cast<size_t>(len)), seq);
}

std::vector<std::pair<std::string, long>> RecordingBridge::Chunks() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return chunks_;
}

void RecordingView::send(const std::string& text) {
    const long seq = NextSequence();
    std::lock_guard<std::mutex> lk(mutex_);
    texts_.emplace_back(text, seq);
}

std::vector<std::pair<std::string, long>> RecordingView::Texts() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return texts_;
}

// The initialisers read both switches before the body turns them off; the destructor restores
// those values, so nested guards unwind correctly.
LogSwitchesGuard::LogSwitchesGuard()
    : log_sp_(trq::LogOn(trq::LogTopic::kSerial)), log_dev_(trq::LogOn(trq::LogTopic::kDevice)) {
    trq::SetLogOn(trq::LogTopic::kSerial, false);
    trq::SetLogOn(trq::LogTopic::kDevice, false);
}

LogSwitchesGuard::~LogSwitchesGuard() {
    trq::SetLogOn(trq::LogTopic::kSerial, log_sp_);
    trq::SetLogOn(trq::LogTopic::kDevice, log_dev_);
}

}  // namespace trq::test
