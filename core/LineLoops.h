// LineLoops: an event loop of each local serial port's own, run by one
// thread of its own. The port's reads and writes are made on that loop, and
// the port's line runs its turns there and makes its device calls on that
// same thread (CallThread with a loop), so a reading goes from the port to
// the device's code and back with no hand-over between threads, and a line
// that waits on its port holds up no other line.
//
// A port's loop and thread are made on first use, by whichever of the port
// and its line asks first; a port with no line still has its loop run.
// Destroying LineLoops ends the threads; the loops and the thread objects
// themselves stay while a port or line still holds them, so one that
// outlives them finds a thread that takes no more jobs, never a dangling
// one. Network serial ports have none (their lines run on the sample loop).
#pragma once

#include <boost/asio/io_context.hpp>
#include <map>
#include <memory>
#include <mutex>

#include "core/CallThread.h"

class LineLoops {
  public:
    LineLoops() = default;
    // Ends the threads, then the loops.
    ~LineLoops();
    LineLoops(const LineLoops&) = delete;
    LineLoops& operator=(const LineLoops&) = delete;

    // The thread running the port's loop; null for a network port key.
    std::shared_ptr<CallThread> ThreadOf(int port_key);
    // The port's loop (by port index, as the port layer counts); null for
    // an index that names no local port.
    std::shared_ptr<boost::asio::io_context> LoopOfPortIndex(int index);

  private:
    struct Loop {
        boost::asio::io_context context{1};
        CallThread thread{&context};  // goes first
    };
    std::shared_ptr<Loop> LoopOf(int port_key);

    std::mutex mu_;
    std::map<int, std::shared_ptr<Loop>> loops_;  // by port key
};
