// One serial port of the board: opens and configures its tty, writes with a
// parity mode chosen per write, receives either on a reader thread of its own
// (Env::sync: ports listed in sp_sync) or through chained asynchronous reads on the
// sample loop, and copies every chunk to its two listener slots. Input that
// comes inside the pause after an asynchronously received chunk waits on a
// timer, never a sleep, until the pause ends.
//
// Ownership: always held by a shared pointer (the port manager's map); a
// pending asynchronous read holds one more, so the object outlives it.
//
// Threads and locks: open, close, Write, Reopen and the parity setters come
// from any thread and are serialised by io_mutex_, which no pause and no
// wait for room in a full port holds.
// Writes also take the port's write claim, one frame part at a time from its
// first byte to its last, pauses included, so no other writer's bytes or
// parity switch fall inside a frame: a blocking Write waits for the claim on
// its own thread, a timed write is handed it on its executor. A frame of
// several parts with pauses between them (a device call on a serial line)
// names a holder: the claim stays with it from its first part to EndHold. The reader
// thread and the read completions take only state_mutex_ (the descriptor)
// and slots_mutex_ (the listeners); every listener and sink call is made
// outside all locks except io_mutex_ of a write, on the thread that moved
// the bytes.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ports/BoardIo.h"
#include "ports/PortListeners.h"
#include "ports/SerialOps.h"

// Parity modes of a write (the device library's EnumParity); any other
// value writes without parity.
enum SPParity { kParityNone = 0, kParityEven = 1, kParityOdd = 2, kParityMark = 3, kParitySpace = 4 };

class SPDev : public std::enable_shared_from_this<SPDev> {
  public:
    // The pause before each write.
    static constexpr std::chrono::milliseconds kWritePause{50};
    // The default wait of a blocking writer for the write claim (Env).
    static constexpr std::chrono::milliseconds kClaimWait{std::chrono::minutes(2)};

    // What a port needs from outside; the pointers outlive the port.
    struct Env {
        trq::SerialOps* ops = &trq::SystemSerialOps();
        trq::BoardIo* board = nullptr;       // device node and board name; null: no node
        std::shared_ptr<PortDataSink> sink;  // received chunks; null: dropped after the listeners
        // How long a blocking writer waits for another writer's frame; past
        // it the write fails, writing nothing (a frame may take a minute:
        // 4 KB with emulated parity at 20 ms a byte).
        std::chrono::milliseconds claim_wait{kClaimWait};
        // Keeps the loop the port runs on, when that is the port's own, for
        // as long as the port lives.
        std::shared_ptr<void> loop;
        // The board revision (option board_version): up to 10 mark and space
        // are stick parity, above it each byte is emulated.
        int board_version = 1;
        // The port is read on a reader thread of its own (listed in sp_sync).
        bool sync = false;
        // Received chunks are dumped under log_sp (listed in sp_debug).
        bool debug = false;
    };

    // Takes the device node from the board; a synchronous port starts its
    // reader thread here.
    SPDev(boost::asio::io_context& io, int index, const Env& env);
    // Ends the reader thread, closes the port, releases the listeners.
    ~SPDev();
    SPDev(const SPDev&) = delete;
    SPDev& operator=(const SPDev&) = delete;

    // 1 when the port is open at `baud` (already open at that rate: nothing
    // is changed); 0 when opening or configuring failed, which leaves the
    // port closed so a later open or write tries again.
    int open(int baud, int char_size, int stop_bits);
    void close();
    // 1 when every byte was written, 0 otherwise. Blocks 50 ms first (a
    // write inside the pause after an open waits out its rest too), then for
    // the write claim while another frame goes out; emulated mark and space
    // take their 10 ms pauses around each byte. Off the event loops only.
    int Write(const unsigned char* data, int len, int parity);
    // Write for a caller on an event loop whose own pause before the write
    // has passed: nothing blocks. The wait for the write claim, the rest of
    // an open's pause, the emulated bytes' pauses and the wait for room in a
    // full port are hand-overs, timers and readiness waits on `ex`; done
    // gets Write's result, on `ex` (at once, on the caller's thread, when
    // nothing had to wait). The bridge `from`, when
    // given, is not offered its own bytes. A writer queued for the claim
    // behind a frame whose loop ends under it is told 0, writing nothing.
    // With a holder, the claim is kept for the holder's next write once the
    // bytes are out, and that write takes it at once; EndHold gives it back.
    using Done = std::function<void(int)>;
    void WriteTimed(std::vector<unsigned char> bytes, int parity, const boost::asio::any_io_executor& ex,
                    Done done, const SPBridgeListener* from = nullptr, const void* holder = nullptr);
    // The holder's frame is over: the claim goes to the next writer in line
    // once the holder's write under way (if any) is out. Any thread; a
    // holder that keeps nothing is ignored.
    void EndHold(const void* holder);
    // What is left of the pause after the last open (asynchronous ports).
    std::chrono::microseconds OpenPauseLeft();
    int WriteWithLastParity(const unsigned char* data, int len);
    // open(current rate, 8, 1).
    int Reopen();
    // Stick parity, for boards up to version 10.
    int SetParityMark();
    int SetParitySpace();
    // Blocks the calling thread n x 500 microseconds.
    void Delay(int n);
    static std::chrono::microseconds DelayLength(int n);
    // The receive path: debug dump, bridge, live view, device core.
    void OnData(const unsigned char* data, int len);

    void SetBridge(std::weak_ptr<SPBridgeListener> bridge);
    void ClearBridge();
    void SetLiveView(std::weak_ptr<LiveViewListener> session);
    void ClearLiveView();
    // Empties the live-view slot only while it holds `holder`.
    void ClearLiveView(const std::weak_ptr<LiveViewListener>& holder);

    int index() const { return index_; }
    bool sync_mode() const { return sync_mode_; }
    const std::string& device_node() const { return device_node_; }
    bool IsOpen() const;
    int GetBaudRate() const { return baud_.load(); }

  private:
    int OpenLocked(int baud, int char_size, int stop_bits);
    void CloseLocked(bool announce);
    int ReopenLocked() { return OpenLocked(baud_.load(), 8, 1); }
    // Stick parity, applied at `when` (TCSANOW, TCSADRAIN).
    int SetStickParityLocked(bool mark, int when);
    void SwitchParityLocked(int parity);
    // What a write that must not wait got out: all of it, as much as the
    // port took before it was full (`done` bytes), or an error.
    enum class Sent { kAll, kFull, kFailed };
    Sent WriteNowLocked(const unsigned char* data, int len, int& done);
    // A blocking writer's bytes: a full port is waited on with io_mutex_ let
    // go, since the read chain on the loop takes it.
    bool WriteAllLocked(std::unique_lock<std::mutex>& lk, const unsigned char* data, int len);
    // The write claim: blocking on this thread, or `then` run at once or
    // posted to `ex` once it is handed over (true) or refused (false); a
    // write's end gives it to the next in line, unless its holder keeps it.
    // False when the claim did not come within env_.claim_wait.
    bool ClaimWrite();
    void ClaimWriteThen(const boost::asio::any_io_executor& ex, std::function<void(bool)> then,
                        const void* holder);
    void ReleaseWrite(const void* holder = nullptr);
    void AbandonWrite();
    // io_mutex_ held: the claim to the next in line, or free.
    void HandOverLocked();
    // Write's bytes once the claim is held.
    int WriteClaimed(const unsigned char* data, int len, int parity);
    // Write's steps before the bytes: reopen a closed port; true when it
    // opened it (its pause is owed before the bytes).
    bool ReopenForWriteLocked();
    // The debug dump, the listeners (but `from`) and the parity switch; true
    // when the bytes are then emulated byte by byte.
    bool BeginBytesLocked(const unsigned char* data, int len, int parity, const SPBridgeListener* from);
    int WritePlainLocked(std::unique_lock<std::mutex>& lk, const unsigned char* data, int len);
    // The result and texts of a plain write once its bytes are out (ok) or not.
    int PlainWrittenLocked(bool ok, int len);
    // A write that failed, as the port log says it (log_sp).
    void TellWriteError() const;
    bool Emulates(int parity) const;  // io_mutex_
    // The rest of the pause after the last open (asynchronous ports).
    std::chrono::microseconds OpenPauseLeftLocked() const;
    // An emulated frame's settings, read once and again after a reopen.
    struct Emulation {
        termios attr{};
        std::uint64_t opens = 0;  // opens_ when attr was read
    };
    // One emulated byte: its parity set (then a 10 ms pause), the byte
    // written (then 10 ms more). False on an error, with its line.
    bool EmulationAttrLocked(Emulation& e);
    bool EmulatedParityLocked(Emulation& e, int parity, unsigned char byte);
    bool EmulatedByteLocked(std::unique_lock<std::mutex>& lk, Emulation& e, int parity, unsigned char byte);
    // An emulated byte's steps before its write.
    bool EmulatedByteReadyLocked(Emulation& e, int parity, unsigned char byte);
    class TimedWrite;
    // Empty when the settings were applied, else the failure text.
    std::string ConfigureLocked(int fd, int baud, int char_size, int stop_bits);
    // Starts the read chain of an open asynchronous port unless a wait is
    // pending: after an open, and wherever reception that ended on a read
    // error resumes (an open at the same rate, a write).
    void ResumeReadLocked();
    void WaitReadableLocked();
    // Completion of the wait for input (paused: of the pause that input
    // inside it waited out): reads one chunk through the ops.
    void OnAsyncRead(std::uint64_t generation, const boost::system::error_code& ec, bool paused = false);
    // True when input came inside the pause after the last chunk: it is read
    // when the pause ends.
    bool WaitOutPauseLocked(std::uint64_t generation);
    void ReadLoop();
    void NotifyWrite(const unsigned char* data, int len, const SPBridgeListener* from);
    void SetOpenState(int fd, bool open);
    bool Debugged() const;

    const int index_;
    const bool sync_mode_;
    const Env env_;
    const std::string board_name_;
    const std::string device_node_;

    std::mutex io_mutex_;
    boost::asio::posix::stream_descriptor descriptor_;   // asynchronous ports; io_mutex_
    int last_parity_ = 0;                                // io_mutex_
    std::chrono::steady_clock::time_point opened_at_{};  // io_mutex_; the last asynchronous open
    std::uint64_t opens_ = 0;                            // io_mutex_; every open
    struct WriteClaim {
        struct Waiter {
            // Hands it the claim (true) or refuses it (false), under io_mutex_.
            std::function<void(bool)> take;
            bool blocking = false;         // a thread waits on claim_cv_
            const void* who = nullptr;     // a blocking waiter, to leave the queue
            const void* holder = nullptr;  // the frame it belongs to
        };
        bool held = false;             // a write is under way, or a holder keeps it
        bool writing = false;          // a write is under way
        const void* holder = nullptr;  // kept for this holder between its writes
        std::deque<Waiter> waiters;    // each takes the claim over, in order
    };
    WriteClaim claim_;  // io_mutex_
    std::condition_variable claim_cv_;

    // The asynchronous read chain, under io_mutex_: at most one wait pending,
    // tagged with the generation of the open it belongs to, so that a close or
    // reopen makes a pending completion stale; no read before resume_at (the
    // end of the pause after the last chunk).
    struct ReadChain {
        std::uint64_t generation = 0;
        bool pending = false;
        std::chrono::steady_clock::time_point resume_at{};
        void Restart() {
            ++generation;
            pending = false;
            resume_at = {};
        }
        bool Stale(std::uint64_t g) const { return g != generation; }
    };
    ReadChain read_chain_;
    std::atomic<int> baud_{115200};  // written under io_mutex_

    // fd_ and open_ are written under io_mutex_ and state_mutex_ both, so
    // holders of either may read them.
    mutable std::mutex state_mutex_;
    int fd_ = -1;
    bool open_ = false;

    std::mutex slots_mutex_;
    std::weak_ptr<SPBridgeListener> bridge_;     // slots_mutex_
    std::weak_ptr<LiveViewListener> live_view_;  // slots_mutex_

    std::atomic<bool> stop_{false};
    std::thread reader_;  // last: started once everything above exists
};
