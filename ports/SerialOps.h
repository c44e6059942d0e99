// The system calls a serial port makes, as one small table of operations, so
// that tests can record the terminal settings a port asks for (a pty drops
// parity bits and refuses odd settings, so they cannot be seen on the wire).
// SystemSerialOps() is the real table; every call returns what the libc call
// returns, with errno set the same way.
#pragma once

#include <poll.h>
#include <sys/types.h>
#include <termios.h>

namespace trq {

class SerialOps {
  public:
    virtual ~SerialOps() = default;
    // open(2) of a tty node.
    virtual int Open(const char* path, int flags) = 0;
    virtual int Close(int fd) = 0;
    // tcflush(3), tcgetattr(3), tcsetattr(3).
    virtual int Flush(int fd, int queue) = 0;
    virtual int GetAttr(int fd, termios* t) = 0;
    virtual int SetAttr(int fd, int when, const termios* t) = 0;
    virtual ssize_t Write(int fd, const void* data, size_t len) = 0;
    virtual ssize_t Read(int fd, void* data, size_t len) = 0;
    // poll(2).
    virtual int Poll(pollfd* fds, nfds_t n, int timeout_ms) = 0;
    // fcntl(fd, F_DUPFD_CLOEXEC, 0): a second descriptor of the same open
    // port, closed through Close.
    virtual int Duplicate(int fd) = 0;
};

// The process-wide table over the real system calls.
SerialOps& SystemSerialOps();

}  // namespace trq
