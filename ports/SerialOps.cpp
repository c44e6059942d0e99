/*
 * Forwards each serial operation straight to its libc call through one shared object, leaving
 * return values and errno as the call set them.
 */
#include "ports/SerialOps.h"

#include <fcntl.h>
#include <unistd.h>

namespace trq {
namespace {

class RealSerialOps final : public SerialOps {
  public:
    int Open(const char* path, int flags) override { return ::open(path, flags); }
    int Close(int fd) override { return ::close(fd); }
    int Flush(int fd, int queue) override { return ::tcflush(fd, queue); }
    int GetAttr(int fd, termios* t) override { return ::tcgetattr(fd, t); }
    int SetAttr(int fd, int when, const termios* t) override { return ::tcsetattr(fd, when, t); }
    ssize_t Write(int fd, const void* data, size_t len) override { return ::write(fd, data, len); }
    ssize_t Read(int fd, void* data, size_t len) override { return ::read(fd, data, len); }
    int Poll(pollfd* fds, nfds_t n, int timeout_ms) override { return ::poll(fds, n, timeout_ms); }
    // The 0 is the lowest descriptor number accepted, so the first free one is taken, already
    // marked close-on-exec.
    int Duplicate(int fd) override { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }
};

}  // namespace

SerialOps& SystemSerialOps() {
    // Built on the first call, once even when several threads arrive together.
    static RealSerialOps ops;
    return ops;
}

}  // namespace trq
