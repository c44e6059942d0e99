/*
 * Starts a simulator process, learns from its first line of output which path it serves, and gives
 * the test a descriptor on that line for timed byte traffic. Construction ends only once both are
 * known, so writes and reads can follow at once. A descriptor opened here is closed here, while
 * one handed in stays the caller's.
 */
#include "tests/tools/SimLine.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>

namespace trq::test {

SimLine::SimLine(const std::vector<std::string>& args, int client_fd, const std::string& program)
    : fd_(client_fd) {
    child_ = std::make_unique<ChildProcess>(program.empty() ? SERIAL_SIM_BINARY : program, args);
    if (!child_->WaitForOutput("\n"))
        throw std::runtime_error("simulator did not start: " + child_->Output());
    const std::string out = child_->Output();
    const std::string prefix = "serving ";
    if (out.compare(0, prefix.size(), prefix) != 0) throw std::runtime_error("unexpected output: " + out);
    // For "serving /dev/pts/4" the prefix takes 8 characters and the newline is at 18, so 10 are
    // kept.
    served_path_ = out.substr(prefix.size(), out.find('\n') - prefix.size());
    if (fd_ >= 0) return;
    fd_ = open(served_path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("cannot open " + served_path_);
    own_fd_ = true;
    // Without raw mode the terminal would echo, translate bytes such as 0x0D and hold input until
    // a newline.
    termios t{};
    tcgetattr(fd_, &t);
    cfmakeraw(&t);
    tcsetattr(fd_, TCSANOW, &t);
}

SimLine::~SimLine() {
    child_.reset();
    if (own_fd_) close(fd_);
}

void SimLine::Write(const std::vector<std::uint8_t>& bytes) {
    if (write(fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        throw std::runtime_error("write to the simulator failed");
}

// May return more than want bytes: whatever one read of up to 512 brings is appended whole.
std::vector<std::uint8_t> SimLine::Read(std::size_t want, std::chrono::milliseconds limit) {
    std::vector<std::uint8_t> got;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (got.size() < want && std::chrono::steady_clock::now() < end) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        std::uint8_t buf[512];
        const ssize_t n = read(fd_, buf, sizeof buf);
        if (n > 0) got.insert(got.end(), buf, buf + n);
    }
    return got;
}

std::vector<std::uint8_t> SimLine::ReadFor(std::chrono::milliseconds limit) {
    return Read(static_cast<std::size_t>(-1), limit);
}

}  // namespace trq::test
