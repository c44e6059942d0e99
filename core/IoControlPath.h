// IoControlPath: a command to one device (I/O control). DI, AI and socket
// devices answer on the caller's thread. A serial device shares its line
// with the poll chain, so a command (even code) first claims the line, waits
// until no exchange of the line is outstanding and then is queued to the
// line, which writes it in its turn; the answer comes back on the ordinary
// receive path and the caller asks for the result with code + 1.
//
// The claim job runs on the line's loop and the device calls on the line's
// call threads, which sleep where the device's code waits. The line
// tells the caller when it is free (its idle steps and the pause after an
// exchange cut short for it are timers of the line); the caller's other
// pauses (its claim retries, its result polls) are taken on its thread,
// which waits once for each hand-over. A caller on a sample-loop
// thread (linkage, DI/AI delivery, any strand, a local port's own loop)
// never waits: its request is
// queued to the line and answered 0 at once; a negative answer of the device
// is printed when it comes.
//
// A caller that waits for the line waits a bounded time in all: the
// device's answer time-out plus the wait margin (by default the port's claim
// wait and the caller's own idle steps). Unanswered by then, the hand-over
// is lost: the caller is refused (-1) and starts nothing more on the line;
// the job works on copies of the caller's buffers, so it may still end later.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

class DeviceTables;

class IoControlPath {
  public:
    using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

    // sample_strand: any strand over the sample loop, whose threads may not wait.
    IoControlPath(std::shared_ptr<const DeviceTables> devices, Strand sample_strand);

    int DeviceIoControl(unsigned data_id, int code, const void* in, int in_len, void* out, int out_len,
                        int& ret);
    // As DeviceIoControl; then, with the device's lock still held, runs
    // while_locked, so that the caller can copy what the device handed out
    // before anything else reaches the device.
    int DeviceIoControlLocked(unsigned data_id, int code, const void* in, int in_len, void* out, int out_len,
                              int& ret, const std::function<void()>& while_locked);
    // The device's answer to code as an int: a negative result unchanged, 2
    // (busy) whether the device returned it or wrote it, else the output.
    int DeviceIoControlInt(unsigned data_id, int code, const std::string& parameter);
    // A command and, for an even code, up to polls queries of its result.
    int DeviceIoControlWait(unsigned data_id, int action, std::string parameter, int polls);
    // Locks or unlocks the line of the device's port.
    void LockSpPort(unsigned data_id, bool action);
    // Code 999 to every device row, ascending data_id; always 0.
    int NotifyThresholdChanged();
    // What a caller's waits allow in all past the device's answer time-out.
    void SetWaitMargin(std::chrono::milliseconds margin);

  private:
    // True where the caller must not wait for a line: on a thread of the
    // sample loop (any strand over it included), a port's loop, or a device
    // call's thread (device code calling a device through the controller:
    // its own line is held by its call, and another line's wait would hold
    // it as long).
    bool OnSampleLoop() const;
    std::chrono::milliseconds WaitMargin() const;

    const std::shared_ptr<const DeviceTables> devices_;
    const Strand sample_strand_;
    std::atomic<std::chrono::milliseconds::rep> wait_margin_ms_;
};
