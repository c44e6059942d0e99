/*
 * Opens a pseudo-terminal and sets it raw, so that binary bytes pass without echo, line editing or
 * newline translation. Tests then exchange bytes with the slave's user through the master.
 */
#include "tests/support/PtyPair.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace trq::test {

PtyPair::PtyPair() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) throw std::runtime_error("openpt failed");
    slave_path_ = ptsname(master_);
    // O_NOCTTY keeps the terminal from becoming the test process's controlling one.
    slave_keep_ = open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_keep_ < 0) throw std::runtime_error("open pty slave failed");
    termios t{};
    tcgetattr(slave_keep_, &t);
    cfmakeraw(&t);
    tcsetattr(slave_keep_, TCSANOW, &t);
    tcgetattr(master_, &t);
    cfmakeraw(&t);
    tcsetattr(master_, TCSANOW, &t);
}

PtyPair::~PtyPair() {
    if (slave_keep_ >= 0) close(slave_keep_);
    if (master_ >= 0) close(master_);
}

void PtyPair::WriteMaster(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
        if (n <= 0) throw std::runtime_error("pty write failed");
        // A write may take only part of the bytes, so the next one goes on from there.
        done += static_cast<size_t>(n);
    }
}

std::string PtyPair::ReadMaster(size_t want, std::chrono::milliseconds limit) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (got.size() < want && std::chrono::steady_clock::now() < end) {
        pollfd p{master_, POLLIN, 0};
        // Short waits of 20 ms let the loop check the deadline again. The result may be longer
        // than want, as a read takes up to 1024 bytes: with want 8 and 12 waiting, 12 come back.
        if (poll(&p, 1, 20) <= 0) continue;
        char buf[1024];
        const ssize_t n = read(master_, buf, sizeof buf);
        if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

}  // namespace trq::test
