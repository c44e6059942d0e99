#include "base/LogTopics.h"
#include "ports/SPDev.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "base/Clock.h"
#include "base/Pause.h"
#include "ports/PortText.h"

namespace {

constexpr std::size_t kReadChunk = 2048;
constexpr auto kChunkPause = std::chrono::milliseconds(200);

// After an open, the first read waits this long (the tty settles); a write
// inside it waits out its rest.
constexpr auto kOpenPause = std::chrono::milliseconds(50);
// Before and after each byte of emulated mark or space parity.
constexpr auto kEmulatedBytePause = std::chrono::milliseconds(10);

bool BitParityOdd(unsigned char b) {
    return __builtin_parity(b) != 0;
}

struct BaudEntry {
    int baud;
    speed_t speed;
};

// The rates the tty layer takes.
constexpr BaudEntry kBaudTable[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

// B0 for a rate the table does not hold.
speed_t BaudConstant(int baud) {
    for (const BaudEntry& e : kBaudTable) {
        if (e.baud == baud) return e.speed;
    }
    return B0;
}

std::string ErrnoText(int err) {
    return std::strerror(err);
}

}  // namespace

SPDev::SPDev(boost::asio::io_context& io, int index, const Env& env)
    : index_(index),
      sync_mode_(env.sync),
      env_(env),
      board_name_(env.board ? env.board->BoardName() : std::string()),
      device_node_(env.board ? env.board->GetSerialDevice(index) : std::string()),
      descriptor_(io) {
    trq::PrintOut("dev_index_:%d sync_mode_:%d\n", index_, sync_mode_ ? 1 : 0);
    if (sync_mode_) reader_ = std::thread([this] { ReadLoop(); });
}

SPDev::~SPDev() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    {
        std::lock_guard<std::mutex> lk(io_mutex_);
        CloseLocked(false);
    }
    std::lock_guard<std::mutex> lk(slots_mutex_);
    bridge_.reset();
    live_view_.reset();
}

bool SPDev::IsOpen() const {
    std::lock_guard<std::mutex> lk(state_mutex_);
    return open_;
}

bool SPDev::Debugged() const {
    return env_.debug && trq::LogOn(trq::LogTopic::kSerial);
}

void SPDev::SetOpenState(int fd, bool open) {
    std::lock_guard<std::mutex> lk(state_mutex_);
    fd_ = fd;
    open_ = open;
}

int SPDev::open(int baud, int char_size, int stop_bits) {
    std::lock_guard<std::mutex> lk(io_mutex_);
    return OpenLocked(baud, char_size, stop_bits);
}

int SPDev::OpenLocked(int baud, int char_size, int stop_bits) {
    if (trq::LogOn(trq::LogTopic::kSerial)) {
        trq::PrintOut("%d WriteSP open %d is_open %d\n", index_, baud, open_ ? 1 : 0);
        trq::PrintOut("fsu model:%s spDevName:%s\n", board_name_.c_str(), device_node_.c_str());
    }
    if (open_ && baud == baud_.load()) {
        ResumeReadLocked();
        return 1;
    }
    if (open_) CloseLocked(false);

    baud_ = baud;
    last_parity_ = 0;
    std::string failure;
    int fd = env_.ops->Open(device_node_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        failure = ErrnoText(errno);
    } else {
        if (trq::LogOn(trq::LogTopic::kSerial)) trq::PrintOut("fsu model:%s spDevName:%s\n", board_name_.c_str(), device_node_.c_str());
        failure = ConfigureLocked(fd, baud, char_size, stop_bits);
        if (failure.empty() && !sync_mode_) {
            boost::system::error_code ec;
            descriptor_.assign(fd, ec);
            if (ec) failure = ec.message();
        }
    }
    if (!failure.empty()) {
        if (trq::LogOn(trq::LogTopic::kSerial)) trq::PrintOut("in SPDev open dc failed %s\n", failure.c_str());
        if (fd >= 0) {
            if (descriptor_.is_open()) descriptor_.release();
            env_.ops->Close(fd);
        }
        SetOpenState(-1, false);
        return 0;
    }
    read_chain_.Restart();
    SetOpenState(fd, true);
    ++opens_;
    if (!sync_mode_) {
        // No thread waits the open's pause: the first read and any write
        // inside it wait out the rest.
        opened_at_ = trq::MonotonicNow();
        read_chain_.resume_at = opened_at_ + kOpenPause;
    }
    ResumeReadLocked();
    return 1;
}

std::string SPDev::ConfigureLocked(int fd, int baud, int char_size, int stop_bits) {
    if (env_.ops->Flush(fd, TCIOFLUSH) < 0) return ErrnoText(errno);
    termios t{};
    if (env_.ops->GetAttr(fd, &t) < 0) return ErrnoText(errno);
    // Raw mode: bytes pass unchanged both ways.
    t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    t.c_oflag &= ~OPOST;
    t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~(CSIZE | PARENB);
    t.c_cflag |= CS8 | CREAD | CLOCAL;
    t.c_iflag |= IGNPAR;

    const speed_t speed = BaudConstant(baud);
    if (speed == B0) return ErrnoText(EINVAL);
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    // No flow control.
    t.c_iflag &= ~(IXOFF | IXON);
    t.c_cflag &= ~CRTSCTS;
    // No parity, and no stick parity left from an earlier user of the tty.
    t.c_iflag |= IGNPAR;
    t.c_cflag &= ~(PARENB | PARODD | CMSPAR);
    switch (stop_bits) {
        case 1:
            t.c_cflag &= ~CSTOPB;
            break;
        case 2:
            t.c_cflag |= CSTOPB;
            break;
        case 3:
            return ErrnoText(EOPNOTSUPP);  // one and a half: not on Linux
        default:
            break;
    }
    static const tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
    if (char_size < 5 || char_size > 8) return "invalid character_size value";
    t.c_cflag &= ~CSIZE;
    t.c_cflag |= kSizes[char_size - 5];
    if (env_.ops->SetAttr(fd, TCSANOW, &t) < 0) return ErrnoText(errno);
    return std::string();
}

void SPDev::close() {
    std::lock_guard<std::mutex> lk(io_mutex_);
    CloseLocked(true);
}

void SPDev::CloseLocked(bool announce) {
    if (announce && trq::LogOn(trq::LogTopic::kSerial)) trq::PrintOut("%d WriteSP close is_open %d\n", index_, open_ ? 1 : 0);
    read_chain_.Restart();
    if (descriptor_.is_open()) descriptor_.release();  // cancels a pending read
    const int fd = fd_;
    SetOpenState(-1, false);
    if (fd >= 0 && env_.ops->Close(fd) < 0 && trq::LogOn(trq::LogTopic::kSerial)) {
        trq::PrintOut("in SPDev::open close failed %s\n", ErrnoText(errno).c_str());
    }
}

int SPDev::Reopen() {
    std::lock_guard<std::mutex> lk(io_mutex_);
    return ReopenLocked();
}

void SPDev::Delay(int n) {
    trq::SleepFor(DelayLength(n));
}

std::chrono::microseconds SPDev::DelayLength(int n) {
    return std::chrono::microseconds(500LL * std::max(n, 0));
}

int SPDev::SetParityMark() {
    std::lock_guard<std::mutex> lk(io_mutex_);
    return SetStickParityLocked(true, TCSANOW);
}

int SPDev::SetParitySpace() {
    std::lock_guard<std::mutex> lk(io_mutex_);
    return SetStickParityLocked(false, TCSANOW);
}

int SPDev::SetStickParityLocked(bool mark, int when) {
    if (!open_) {
        if (!mark && trq::LogOn(trq::LogTopic::kSerial)) trq::PrintOut("SetParitySpace: Fatal, port %d not openned\n", index_);
        ReopenLocked();
    }
    termios t{};
    if (env_.ops->GetAttr(fd_, &t) < 0) {
        if (trq::LogOn(trq::LogTopic::kSerial)) trq::PrintOut("error from tcgetattr\n");
        return 0;
    }
    t.c_cflag |= CMSPAR | PARENB;
    if (mark) {
        t.c_cflag |= PARODD;
    } else {
        t.c_cflag &= ~PARODD;
    }
    if (trq::LogOn(trq::LogTopic::kSerial)) {
        trq::PrintOut(mark ? "SetParityMark: %X\n" : "SetParitySpace: %X\n",
                      static_cast<unsigned>(t.c_cflag));
    }
    if (env_.ops->SetAttr(fd_, when, &t) < 0) {
        if (trq::LogOn(trq::LogTopic::kSerial)) trq::PrintOut(mark ? "设置失败！\n" : "设置失败两次！\n设置失败！\n");
        return 0;
    }
    return 1;
}

// A switch waits until what is queued has gone out: the bytes of the frame
// before it keep the settings they were written with.
void SPDev::SwitchParityLocked(int parity) {
    if (parity == kParityMark || parity == kParitySpace) {
        if (env_.board_version <= 10) SetStickParityLocked(parity == kParityMark, TCSADRAIN);
        return;  // above 10 the write emulates them byte by byte
    }
    termios t{};
    if (env_.ops->GetAttr(fd_, &t) < 0) {
        if (trq::LogOn(trq::LogTopic::kSerial)) trq::PrintOut("error from tcgetattr\n");
        return;
    }
    t.c_cflag &= ~CMSPAR;
    if (parity == kParityEven || parity == kParityOdd) {
        t.c_iflag &= ~(IGNPAR | PARMRK);
        t.c_iflag |= INPCK;
        t.c_cflag |= PARENB;
        if (parity == kParityOdd) {
            t.c_cflag |= PARODD;
        } else {
            t.c_cflag &= ~PARODD;
        }
    } else {
        t.c_iflag |= IGNPAR;
        t.c_cflag &= ~(PARENB | PARODD);
    }
    if (env_.ops->SetAttr(fd_, TCSADRAIN, &t) < 0 && trq::LogOn(trq::LogTopic::kSerial)) {
        trq::PrintOut("%d set parity %d failed %s\n", index_, parity, ErrnoText(errno).c_str());
    }
}

// The descriptor is non-blocking for the read chain: a full port answers
// EAGAIN, and the caller decides how to wait for room.
SPDev::Sent SPDev::WriteNowLocked(const unsigned char* data, int len, int& done) {
    done = 0;
    if (fd_ < 0) return Sent::kFailed;
    while (done < len) {
        const ssize_t n = env_.ops->Write(fd_, data + done, static_cast<size_t>(len - done));
        if (n > 0) {
            done += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Sent::kFull;
        return Sent::kFailed;
    }
    return Sent::kAll;
}

// The wait is on a duplicate, so a close or reopen meanwhile cannot leave it
// on a number the next open reuses; the rest goes to the port open then.
bool SPDev::WriteAllLocked(std::unique_lock<std::mutex>& lk, const unsigned char* data, int len) {
    int done = 0;
    for (;;) {
        int n = 0;
        const Sent sent = WriteNowLocked(data + done, len - done, n);
        done += n;
        if (sent != Sent::kFull) return sent == Sent::kAll;
        const int fd = env_.ops->Duplicate(fd_);
        if (fd < 0) return false;
        lk.unlock();
        pollfd p{fd, POLLOUT, 0};
        const int polled = env_.ops->Poll(&p, 1, -1);
        const int err = errno;
        env_.ops->Close(fd);
        lk.lock();
        if (polled < 0 && err != EINTR) return false;
    }
}

void SPDev::NotifyWrite(const unsigned char* data, int len, const SPBridgeListener* from) {
    std::shared_ptr<SPBridgeListener> bridge;
    std::shared_ptr<LiveViewListener> view;
    {
        std::lock_guard<std::mutex> lk(slots_mutex_);
        bridge = bridge_.lock();
        view = live_view_.lock();
    }
    // A copy that fails (out of memory in a listener) is lost; the write,
    // which holds the port's claim, goes on.
    try {
        if (bridge && bridge.get() != from) bridge->SendSPData(data, std::max(len, 0));
    } catch (const std::exception&) {
    }
    if (!view) return;
    try {
        const std::string text = trq::LocalTimeText() + " SEND: " + trq::HexText(data, len);
        trq::PrintOut("before spdev send:%s\n", text.c_str());
        view->send(text);
    } catch (const std::exception&) {
    }
}

bool SPDev::Emulates(int parity) const {
    return env_.board_version > 10 && (parity == kParityMark || parity == kParitySpace);
}

std::chrono::microseconds SPDev::OpenPauseLeftLocked() const {
    if (sync_mode_ || !open_) return std::chrono::microseconds(0);
    const auto left = opened_at_ + kOpenPause - trq::MonotonicNow();
    return std::max(std::chrono::duration_cast<std::chrono::microseconds>(left),
                    std::chrono::microseconds(0));
}

std::chrono::microseconds SPDev::OpenPauseLeft() {
    std::lock_guard<std::mutex> lk(io_mutex_);
    return OpenPauseLeftLocked();
}

// ---- the write claim: one frame part on the port at a time ----

// A writer that gives up leaves the queue; one handed the claim meanwhile
// keeps it.
bool SPDev::ClaimWrite() {
    std::unique_lock<std::mutex> lk(io_mutex_);
    if (!claim_.held) {
        claim_.held = claim_.writing = true;
        return true;
    }
    auto granted = std::make_shared<bool>(false);
    claim_.waiters.push_back({[granted](bool) { *granted = true; }, true, granted.get()});
    if (claim_cv_.wait_for(lk, env_.claim_wait, [&granted] { return *granted; })) return true;
    auto& w = claim_.waiters;
    w.erase(std::remove_if(w.begin(), w.end(), [&](const WriteClaim::Waiter& x) { return x.who == granted.get(); }),
            w.end());
    return false;
}

// A holder's next write takes the claim the holder keeps at once.
void SPDev::ClaimWriteThen(const boost::asio::any_io_executor& ex, std::function<void(bool)> then,
                           const void* holder) {
    {
        std::lock_guard<std::mutex> lk(io_mutex_);
        const bool kept_for_it = holder && claim_.holder == holder && !claim_.writing;
        if (claim_.held && !kept_for_it) {
            claim_.waiters.push_back({[ex, then = std::move(then)](bool granted) {
                                          boost::asio::post(ex, [then, granted] { then(granted); });
                                      },
                                      false, nullptr, holder});
            return;
        }
        claim_.held = claim_.writing = true;
        claim_.holder = holder;
    }
    then(true);
}

void SPDev::HandOverLocked() {
    claim_.writing = false;
    if (claim_.waiters.empty()) {
        claim_.held = false;
        claim_.holder = nullptr;
        return;
    }
    WriteClaim::Waiter next = std::move(claim_.waiters.front());
    claim_.waiters.pop_front();
    claim_.writing = true;
    claim_.holder = next.holder;
    next.take(true);
}

// One write is out: the next writer in line takes the claim over, unless the
// write's holder keeps it for its next write (which goes now if it already
// waits); with none, it is free.
void SPDev::ReleaseWrite(const void* holder) {
    {
        std::lock_guard<std::mutex> lk(io_mutex_);
        claim_.writing = false;
        if (!holder || claim_.holder != holder) {
            HandOverLocked();
        } else {
            auto& w = claim_.waiters;
            auto own = std::find_if(w.begin(), w.end(),
                                    [&](const WriteClaim::Waiter& x) { return x.holder == holder; });
            if (own != w.end()) {
                auto take = std::move(own->take);
                w.erase(own);
                claim_.writing = true;
                take(true);
            }
        }
    }
    claim_cv_.notify_all();
}

// A write of the holder still queued goes out on its own, as a part of its
// own, and gives the claim back after it.
void SPDev::EndHold(const void* holder) {
    if (!holder) return;
    {
        std::lock_guard<std::mutex> lk(io_mutex_);
        for (auto& w : claim_.waiters)
            if (w.holder == holder) w.holder = nullptr;
        if (!claim_.held || claim_.holder != holder) return;
        claim_.holder = nullptr;
        if (claim_.writing) return;  // its write's end hands the claim over
        HandOverLocked();
    }
    claim_cv_.notify_all();
}

// A frame given up unfinished: its loop has ended, and with it the frame's
// holder. The frames queued on loops are told it failed, having written
// nothing (on their own loops; one whose loop ended too is let go unrun), so
// no caller waits on them and none keeps the port alive; a writer that
// blocks takes the claim over.
void SPDev::AbandonWrite() {
    std::deque<WriteClaim::Waiter> kept, refused;
    {
        std::lock_guard<std::mutex> lk(io_mutex_);
        for (auto& w : claim_.waiters) (w.blocking ? kept : refused).push_back(std::move(w));
        claim_.waiters.swap(kept);
        claim_.holder = nullptr;
        HandOverLocked();
    }
    claim_cv_.notify_all();
    for (auto& w : refused) w.take(false);
}

bool SPDev::ReopenForWriteLocked() {
    if (open_) {
        ResumeReadLocked();
        return false;
    }
    if (trq::LogOn(trq::LogTopic::kSerial)) trq::PrintOut("write: Fatal, port %d not openned\n", index_);
    return ReopenLocked() == 1;
}

bool SPDev::BeginBytesLocked(const unsigned char* data, int len, int parity, const SPBridgeListener* from) {
    if (Debugged()) {
        trq::PrintOut("in CMD_DATA port is %d len is %d, parity:%d. data:%s\n", index_, len, parity,
                      trq::DumpText(data, len).c_str());
    }
    NotifyWrite(data, len, from);
    if (parity != last_parity_) {
        SwitchParityLocked(parity);
        last_parity_ = parity;
    }
    return Emulates(last_parity_);
}

void SPDev::TellWriteError() const {
    if (trq::LogOn(trq::LogTopic::kSerial)) trq::PrintOut("Port %d Write Data Error\n", index_);
}

int SPDev::WritePlainLocked(std::unique_lock<std::mutex>& lk, const unsigned char* data, int len) {
    return PlainWrittenLocked(WriteAllLocked(lk, data, len), len);
}

int SPDev::PlainWrittenLocked(bool ok, int len) {
    if (!ok) {
        TellWriteError();
        return 0;
    }
    if (env_.board_version > 10 && sync_mode_ && trq::LogOn(trq::LogTopic::kSerial))
        trq::PrintOut("write to native_fd_:%d %d\n", fd_, len);
    return 1;
}

// The write claim is taken after the pause before the write and held to the
// frame's last byte; io_mutex_ is let go while the frame waits.
int SPDev::Write(const unsigned char* data, int len, int parity) {
    std::chrono::microseconds open_left{};
    {
        std::lock_guard<std::mutex> lk(io_mutex_);
        open_left = OpenPauseLeftLocked();
    }
    // A write's own pause follows the pause after an open.
    trq::SleepFor(open_left + SPDev::kWritePause);
    if (!ClaimWrite()) {
        TellWriteError();
        return 0;
    }
    struct Release {
        SPDev& port;
        ~Release() { port.ReleaseWrite(); }  // on every path, a throw included
    } release{*this};
    return WriteClaimed(data, len, parity);
}

int SPDev::WriteClaimed(const unsigned char* data, int len, int parity) {
    std::unique_lock<std::mutex> lk(io_mutex_);
    ReopenForWriteLocked();
    const auto rest = OpenPauseLeftLocked();
    if (rest.count() > 0) {
        lk.unlock();
        trq::SleepFor(rest);
        lk.lock();
    }
    if (!BeginBytesLocked(data, len, parity, nullptr)) return WritePlainLocked(lk, data, len);
    if (len <= 0) return 1;
    Emulation e;
    if (!EmulationAttrLocked(e)) return 0;
    for (int i = 0; i < len; ++i) {
        if (!EmulatedParityLocked(e, parity, data[i])) return 0;
        lk.unlock();
        trq::SleepFor(kEmulatedBytePause);
        lk.lock();
        if (!EmulatedByteLocked(lk, e, parity, data[i])) return 0;
        lk.unlock();
        trq::SleepFor(kEmulatedBytePause);
        lk.lock();
        trq::PrintOut("SPDEv::Write %d parity:%d 3\n", index_, parity);
    }
    return 1;
}

bool SPDev::EmulationAttrLocked(Emulation& e) {
    e.opens = opens_;
    if (fd_ >= 0 && env_.ops->GetAttr(fd_, &e.attr) >= 0) {
        e.attr.c_cflag |= CREAD | PARENB | CLOCAL;
        return true;
    }
    TellWriteError();
    return false;
}

// The parity bit must come out 1 for mark and 0 for space: even or odd
// parity is chosen by the byte's own count of one bits. Set after the output
// has drained, so the byte before keeps its own. A port reopened under the
// frame has its settings read again, and the frame's parity is its own again.
bool SPDev::EmulatedParityLocked(Emulation& e, int parity, unsigned char byte) {
    if (e.opens != opens_) {
        last_parity_ = parity;
        if (!EmulationAttrLocked(e)) return false;
    }
    const bool odd = BitParityOdd(byte);
    const bool set_parodd = (parity == kParityMark) ? !odd : odd;
    if (set_parodd) {
        e.attr.c_cflag |= PARODD;
    } else {
        e.attr.c_cflag &= ~PARODD;
    }
    if (env_.ops->SetAttr(fd_, TCSADRAIN, &e.attr) >= 0) return true;
    TellWriteError();
    return false;
}

bool SPDev::EmulatedByteReadyLocked(Emulation& e, int parity, unsigned char byte) {
    // Reopened during the pause: the byte's parity is set on the new port first.
    if (e.opens != opens_ && !EmulatedParityLocked(e, parity, byte)) return false;
    trq::PrintOut("SPDEv::Write %d parity:%d 2\n", index_, parity);
    return true;
}

bool SPDev::EmulatedByteLocked(std::unique_lock<std::mutex>& lk, Emulation& e, int parity, unsigned char byte) {
    if (!EmulatedByteReadyLocked(e, parity, byte)) return false;
    if (WriteAllLocked(lk, &byte, 1)) return true;
    TellWriteError();
    return false;
}

// WriteTimed's steps, each under io_mutex_ and none waiting: the wait for
// the write claim, the rest of an open's pause, the pauses around each
// emulated byte and the wait for room in a full port are timers, queued
// hand-overs or readiness waits between them. The claim is held from the
// first step to the last, so no other writer's bytes or parity switch come
// inside the frame.
class SPDev::TimedWrite : public std::enable_shared_from_this<TimedWrite> {
  public:
    TimedWrite(std::shared_ptr<SPDev> port, std::vector<unsigned char> bytes, int parity,
               boost::asio::any_io_executor ex, Done done, const SPBridgeListener* from, const void* holder)
        : port_(std::move(port)),
          bytes_(std::move(bytes)),
          parity_(parity),
          ex_(std::move(ex)),
          done_(std::move(done)),
          from_(from),
          holder_(holder),
          room_(ex_) {}
    ~TimedWrite() {
        if (room_.is_open()) port_->env_.ops->Close(room_.release());  // its loop ended meanwhile
        if (claimed_) port_->AbandonWrite();
    }

    void Start() {
        port_->ClaimWriteThen(
            ex_, [self = shared_from_this()](bool granted) { granted ? self->Claimed() : self->Refused(); },
            holder_);
    }

  private:
    using Step = void (TimedWrite::*)();
    void Later(std::chrono::microseconds d, Step step) {
        trq::AfterPause(ex_, d, [self = shared_from_this(), step] { ((*self).*step)(); });
    }
    void Finish(int result) {
        claimed_ = false;
        port_->ReleaseWrite(holder_);
        Done done = std::move(done_);
        if (done) done(result);
    }
    // The frame ahead of it was given up with its loop: nothing is written.
    void Refused() {
        port_->TellWriteError();
        Done done = std::move(done_);
        if (done) done(0);
    }
    void Claimed() {
        claimed_ = true;
        std::chrono::microseconds wait{};
        {
            std::lock_guard<std::mutex> lk(port_->io_mutex_);
            port_->ReopenForWriteLocked();
            wait = port_->OpenPauseLeftLocked();
        }
        if (wait.count() > 0) return Later(wait, &TimedWrite::Bytes);
        Bytes();
    }
    void Bytes() {
        int result = 1;
        bool emulate = false;
        Sent sent = Sent::kAll;
        {
            std::lock_guard<std::mutex> lk(port_->io_mutex_);
            const int len = static_cast<int>(bytes_.size());
            emulate = port_->BeginBytesLocked(bytes_.data(), len, parity_, from_);
            if (!emulate) {
                sent = SendLocked(bytes_.size());
            } else if (!bytes_.empty()) {
                result = port_->EmulationAttrLocked(emulation_) ? 1 : 0;
            }
        }
        if (!emulate) return Then(sent, bytes_.size(), &TimedWrite::PlainSent);
        if (bytes_.empty() || result == 0) return Finish(result);
        NextByte();
    }
    void PlainSent() {
        int result = 0;
        {
            std::lock_guard<std::mutex> lk(port_->io_mutex_);
            result = port_->PlainWrittenLocked(true, static_cast<int>(bytes_.size()));
        }
        Finish(result);
    }

    // bytes_ from sent_ up to `end`, as far as the port takes them now.
    Sent SendLocked(std::size_t end) {
        int done = 0;
        const Sent sent = port_->WriteNowLocked(bytes_.data() + sent_, static_cast<int>(end - sent_), done);
        sent_ += static_cast<std::size_t>(done);
        return sent;
    }
    // After a send: the next step once all is out; a full port is waited on
    // for room (the claim stays held, so the frame still goes out whole and
    // in order), then the rest is sent.
    void Then(Sent sent, std::size_t end, Step next) {
        if (sent == Sent::kAll) return ((*this).*next)();
        if (sent == Sent::kFull) return WaitRoom(end, next);
        Failed();
    }
    void Failed() {
        port_->TellWriteError();
        Finish(0);
    }
    // On a duplicate, which the port's close or reopen meanwhile leaves
    // valid; the rest goes to the port open when room comes.
    void WaitRoom(std::size_t end, Step next) {
        int fd = -1;
        {
            std::lock_guard<std::mutex> lk(port_->io_mutex_);
            if (port_->fd_ >= 0) fd = port_->env_.ops->Duplicate(port_->fd_);
        }
        if (fd < 0) return Failed();
        boost::system::error_code ec;
        room_.assign(fd, ec);
        if (ec) {
            port_->env_.ops->Close(fd);
            return Failed();
        }
        room_.async_wait(boost::asio::posix::descriptor_base::wait_write,
                         [self = shared_from_this(), end, next](const boost::system::error_code& e) {
                             self->port_->env_.ops->Close(self->room_.release());
                             if (e) return self->Failed();
                             Sent sent = Sent::kAll;
                             {
                                 std::lock_guard<std::mutex> lk(self->port_->io_mutex_);
                                 sent = self->SendLocked(end);
                             }
                             self->Then(sent, end, next);
                         });
    }
    void NextByte() {
        if (at_ >= bytes_.size()) return Finish(1);
        bool ok = false;
        {
            std::lock_guard<std::mutex> lk(port_->io_mutex_);
            ok = port_->EmulatedParityLocked(emulation_, parity_, bytes_[at_]);
        }
        if (!ok) return Finish(0);
        Later(kEmulatedBytePause, &TimedWrite::ByteOut);
    }
    void ByteOut() {
        bool ok = false;
        Sent sent = Sent::kAll;
        {
            std::lock_guard<std::mutex> lk(port_->io_mutex_);
            ok = port_->EmulatedByteReadyLocked(emulation_, parity_, bytes_[at_]);
            if (ok) sent = SendLocked(at_ + 1);
        }
        if (!ok) return Finish(0);
        Then(sent, at_ + 1, &TimedWrite::ByteSent);
    }
    void ByteSent() { Later(kEmulatedBytePause, &TimedWrite::ByteDone); }
    void ByteDone() {
        trq::PrintOut("SPDEv::Write %d parity:%d 3\n", port_->index_, parity_);
        ++at_;
        NextByte();
    }

    const std::shared_ptr<SPDev> port_;
    const std::vector<unsigned char> bytes_;
    const int parity_;
    const boost::asio::any_io_executor ex_;
    Done done_;
    const SPBridgeListener* const from_;
    const void* const holder_;
    bool claimed_ = false;
    Emulation emulation_;
    std::size_t at_ = 0;    // the emulated byte under way
    std::size_t sent_ = 0;  // bytes_ the port has taken
    // Waits for room in a full port; open only while it does.
    boost::asio::posix::stream_descriptor room_;
};

void SPDev::WriteTimed(std::vector<unsigned char> bytes, int parity, const boost::asio::any_io_executor& ex,
                       Done done, const SPBridgeListener* from, const void* holder) {
    std::make_shared<TimedWrite>(shared_from_this(), std::move(bytes), parity, ex, std::move(done), from,
                                 holder)
        ->Start();
}

int SPDev::WriteWithLastParity(const unsigned char* data, int len) {
    int parity;
    {
        std::lock_guard<std::mutex> lk(io_mutex_);
        parity = last_parity_;
    }
    return Write(data, len, parity);
}

void SPDev::ResumeReadLocked() {
    if (!sync_mode_ && open_ && !read_chain_.pending) WaitReadableLocked();
}

void SPDev::WaitReadableLocked() {
    if (!descriptor_.is_open()) return;
    const std::uint64_t generation = read_chain_.generation;
    read_chain_.pending = true;
    auto self = shared_from_this();
    descriptor_.async_wait(
        boost::asio::posix::descriptor_base::wait_read,
        [self, generation](const boost::system::error_code& ec) { self->OnAsyncRead(generation, ec); });
}

void SPDev::OnAsyncRead(std::uint64_t generation, const boost::system::error_code& ec, bool paused) {
    std::vector<unsigned char> chunk;
    {
        std::lock_guard<std::mutex> lk(io_mutex_);
        if (read_chain_.Stale(generation)) return;  // cancelled by a close or reopen
        if (!ec && !paused && WaitOutPauseLocked(generation)) return;
        std::string failure;
        if (ec) {
            failure = ec.message();
        } else {
            chunk.resize(kReadChunk);
            const ssize_t n = env_.ops->Read(fd_, chunk.data(), chunk.size());
            if (n > 0) {
                chunk.resize(static_cast<size_t>(n));
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                WaitReadableLocked();  // woken without data
                return;
            } else {
                failure = n == 0 ? "end of file" : ErrnoText(errno);
            }
        }
        if (!failure.empty()) {
            read_chain_.pending = false;  // the next open or write resumes reading
            if (trq::LogOn(trq::LogTopic::kSerial)) trq::PrintOut("%d SPDev read failed %s\n", index_, failure.c_str());
            return;
        }
        read_chain_.resume_at = trq::MonotonicNow() + kChunkPause;
    }
    OnData(chunk.data(), static_cast<int>(chunk.size()));
    // The next wait starts once the chunk is delivered, so chunks of a port
    // never overtake each other.
    std::lock_guard<std::mutex> lk(io_mutex_);
    if (!read_chain_.Stale(generation)) WaitReadableLocked();
}

// Input inside the pause after a chunk is read when the pause ends, so the
// rest of an answer arrives whole; a port that stays quiet meanwhile needs
// no timer at all. The chain stays pending, so nothing starts a second wait.
bool SPDev::WaitOutPauseLocked(std::uint64_t generation) {
    const auto now = trq::MonotonicNow();
    if (now >= read_chain_.resume_at) return false;
    const auto rest = std::chrono::duration_cast<std::chrono::microseconds>(read_chain_.resume_at - now);
    trq::AfterPause(descriptor_.get_executor(), rest, [weak = weak_from_this(), generation] {
        if (auto self = weak.lock()) self->OnAsyncRead(generation, {}, true);
    });
    return true;
}

void SPDev::ReadLoop() {
    std::vector<unsigned char> buffer(kReadChunk);
    while (!stop_) {
        int fd = -1;
        {
            // A duplicate keeps the description alive if the port is closed
            // while this thread waits on it.
            std::lock_guard<std::mutex> lk(state_mutex_);
            if (open_) fd = env_.ops->Duplicate(fd_);
        }
        if (fd >= 0) {
            pollfd p{fd, POLLIN, 0};
            if (env_.ops->Poll(&p, 1, 100) > 0) {
                const ssize_t n = env_.ops->Read(fd, buffer.data(), buffer.size());
                if (n > 0) {
                    OnData(buffer.data(), static_cast<int>(n));
                } else if (n < 0 && errno != EAGAIN && errno != EINTR && trq::LogOn(trq::LogTopic::kSerial)) {
                    trq::PrintOut("%d SPDev read failed %s\n", index_, ErrnoText(errno).c_str());
                }
            }
            env_.ops->Close(fd);
        }
        if (stop_) break;
        trq::SleepMs(200);
    }
}

void SPDev::OnData(const unsigned char* data, int len) {
    if (Debugged()) trq::PrintOut("端口%d获取数据是:%s\n", index_, trq::DumpText(data, len).c_str());
    std::shared_ptr<SPBridgeListener> bridge;
    std::shared_ptr<LiveViewListener> view;
    {
        std::lock_guard<std::mutex> lk(slots_mutex_);
        bridge = bridge_.lock();
        view = live_view_.lock();
    }
    if (bridge) bridge->SendSPData(data, len);
    if (view) view->send("RECV: " + trq::HexText(data, len));
    if (env_.sink) env_.sink->PortBytesReceived(index_, data, len);
}

void SPDev::SetBridge(std::weak_ptr<SPBridgeListener> bridge) {
    std::lock_guard<std::mutex> lk(slots_mutex_);
    bridge_ = std::move(bridge);
}

void SPDev::ClearBridge() {
    std::lock_guard<std::mutex> lk(slots_mutex_);
    bridge_.reset();
}

void SPDev::SetLiveView(std::weak_ptr<LiveViewListener> session) {
    std::lock_guard<std::mutex> lk(slots_mutex_);
    live_view_ = std::move(session);
}

void SPDev::ClearLiveView() {
    std::lock_guard<std::mutex> lk(slots_mutex_);
    live_view_.reset();
}

void SPDev::ClearLiveView(const std::weak_ptr<LiveViewListener>& holder) {
    std::lock_guard<std::mutex> lk(slots_mutex_);
    if (trq::SameOwner(live_view_, holder)) live_view_.reset();
}
