/*
 * Opens a serial line and moves raw bytes over it. The two tables at the end differ only in how
 * they open; reading, writing and closing are shared. Both openers leave the link's fd
 * non-blocking, so an idle line reads as 0 bytes.
 */
#include "tools/serial-sim/Transport.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace trq::sim {

namespace {

// Without raw mode the terminal layer would echo input and translate bytes such as CR, corrupting
// binary frames.
bool MakeRaw(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) return false;
    cfmakeraw(&t);
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

void CloseLink(Link& link) {
    if (link.keep_fd >= 0) ::close(link.keep_fd);
    if (link.fd >= 0) ::close(link.fd);
    link.fd = link.keep_fd = -1;
}

bool OpenPty(Link& link, const std::string&) {
    link.fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (link.fd < 0 || grantpt(link.fd) != 0 || unlockpt(link.fd) != 0) return CloseLink(link), false;
    link.path = ptsname(link.fd);
    // With no slave descriptor open, Linux fails reads on the master with EIO, which Recv would
    // report as a dead line.
    link.keep_fd = ::open(link.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (link.keep_fd < 0 || !MakeRaw(link.keep_fd)) return CloseLink(link), false;
    return true;
}

bool OpenDevice(Link& link, const std::string& path) {
    link.fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (link.fd < 0) return false;
    link.path = path;
    if (isatty(link.fd) && !MakeRaw(link.fd)) return CloseLink(link), false;
    return true;
}

// End of file also gives 0, so the caller needs poll's hang-up flag to tell it from idle.
long Recv(Link& link, std::uint8_t* data, std::size_t len) {
    const ssize_t n = ::read(link.fd, data, len);
    if (n >= 0) return n;
    return errno == EAGAIN || errno == EINTR ? 0 : -1;
}

bool Send(Link& link, const std::uint8_t* data, std::size_t len) {
    std::size_t done = 0;
    while (done < len) {
        // After 5 of 8 bytes, the next write starts at offset 5 with 3 left.
        const ssize_t n = ::write(link.fd, data + done, len - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{link.fd, POLLOUT, 0};
            ::poll(&p, 1, 100);
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

const TransportOps kPtyTransport{OpenPty, Recv, Send, CloseLink};
const TransportOps kDeviceTransport{OpenDevice, Recv, Send, CloseLink};

}  // namespace trq::sim
