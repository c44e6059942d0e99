// Passes what the process writes to one of its output descriptors on to
// where that descriptor led, from threads of its own, so that no thread that
// prints ever waits for the reader: a log reader that stops reading (a
// stalled journald, a pipe nobody drains, a terminal held by Ctrl-S) costs
// only lines, never supervision.
//
// The descriptor is given a pipe whose reader (the pump) never waits for
// anything but the pipe: it takes every byte as it comes and appends whole
// lines to a bounded buffer. A line that finds the buffer full is dropped and
// counted; when the reader takes output again, one line says how many were
// dropped, where they would have been. The writer alone waits for the
// reader. Everything that writes to the descriptor goes this way: stdio and
// std::cout, a plug-in's printf, a direct write, a child process.
//
// The process ignores SIGPIPE (a reader that is gone costs the lines only).
// Threads: every public call on any thread. mutex_ guards the buffer and the
// states the pump, the writer and Drain share; neither the pump nor Drain
// holds it across a wait for the reader.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace trq {

class OutputRelay {
  public:
    struct Settings {
        // Bytes that wait for the reader at most, besides the part being
        // written (64 kB at most): room for a burst of lines while the
        // writer waits for a processor, 1 MB at most while the reader stalls.
        std::size_t bound = 1024 * 1024;
        // How the dropped-lines line names the stream: "standard output".
        std::string name = "standard output";
        // Put before every line (the journal's priority of a stream of failures).
        std::string line_prefix;
        // Put before the dropped-lines line.
        std::string notice_prefix;
        // Terminal colour codes and carriage returns are left out (the journal
        // shows a line that holds them as data, not text).
        bool plain_text = false;
        // How long the start of a line waits for its end before it is passed
        // on alone: a line printed in parts (its text, then its end) stays
        // one line where another stream shares the reader.
        std::chrono::milliseconds part_wait{100};
    };

    // Puts a pipe in fd's place whose reader is a new relay to what fd named
    // before (kept open under another number). Null, with fd left as it was,
    // when fd is not open or no pipe can be made. Never destroyed: the
    // process writes to fd until it ends.
    static OutputRelay* Take(int fd, Settings settings);

    // Relays what arrives at in (a pipe's read end) to out; owns both.
    OutputRelay(int in, int out, Settings settings);
    // Once every writer of in has closed it: waits until what arrived is
    // passed on (the reader must take it) and ends the threads.
    ~OutputRelay();
    OutputRelay(const OutputRelay&) = delete;
    OutputRelay& operator=(const OutputRelay&) = delete;

    // Waits until what was written to the pipe before the call has been
    // passed on or dropped (not what comes after it); false when limit
    // passed first (the reader does not take it).
    bool Drain(std::chrono::milliseconds limit);
    // Lines dropped so far.
    std::uint64_t Dropped() const;

  private:
    void Pump();
    void Write();
    void TakeLocked(std::string& staging);                   // mutex_ held
    void AcceptLocked(std::string segment, bool ends_line);  // mutex_ held
    std::string NoticeLocked();                              // mutex_ held
    std::uint64_t Waiting() const;                           // bytes in the pipe

    const int in_;
    const int out_;
    const Settings settings_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;   // the writer: something to write
    std::condition_variable moved_;  // Drain: the pump or the writer moved on
    std::string buffer_;             // guarded by mutex_: whole lines for the reader
    bool at_line_start_ = true;      // guarded by mutex_: the next byte taken starts a line
    bool dropping_line_ = false;     // guarded by mutex_: the rest of this line is dropped too
    // Counts of bytes, guarded by mutex_: taken from the pipe; put in the
    // buffer; written out (or lost with a reader that is gone); and the
    // taken and buffered counts at the last point where everything taken
    // was in the buffer or dropped (no part of a line held back).
    std::uint64_t taken_ = 0, buffered_ = 0, written_ = 0;
    std::uint64_t settled_taken_ = 0, settled_buffered_ = 0;
    bool ended_ = false;         // guarded by mutex_: every writer of in closed it
    std::uint64_t untold_ = 0;   // guarded by mutex_: dropped since the last notice
    std::uint64_t dropped_ = 0;  // guarded by mutex_
    std::thread pump_;
    std::thread writer_;
};

}  // namespace trq
