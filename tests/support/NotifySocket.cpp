/*
 * Binds a datagram socket and points NOTIFY_SOCKET at it, so that processes which inherit the
 * environment report there. Next does all the reading, one datagram at a time; Waiting and
 * WaitReady are loops over it, so a message that one of them takes is gone for the others.
 */
#include "tests/support/NotifySocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace trq::test {

NotifySocket::NotifySocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // One byte less than the array, so the zeroed last byte still ends the path.
    path.copy(a.sun_path, sizeof a.sun_path - 1);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd_ >= 0) close(fd_);
        throw std::runtime_error("cannot bind " + path);
    }
    if (const char* old = std::getenv("NOTIFY_SOCKET")) old_ = old;
    setenv("NOTIFY_SOCKET", path.c_str(), 1);
}

NotifySocket::~NotifySocket() {
    if (old_) setenv("NOTIFY_SOCKET", old_->c_str(), 1);
    else unsetenv("NOTIFY_SOCKET");
    close(fd_);
    std::remove(path_.c_str());
}

std::string NotifySocket::Next(std::chrono::milliseconds limit) const {
    pollfd p{fd_, POLLIN, 0};
    // A timeout and a poll error both give an empty string, the same as an empty datagram.
    if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return {};
    char buf[512];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::vector<std::string> NotifySocket::Waiting() const {
    std::vector<std::string> all;
    for (std::string m = Next(std::chrono::milliseconds(0)); !m.empty(); m = Next(std::chrono::milliseconds(0)))
        all.push_back(m);
    return all;
}

bool NotifySocket::WaitReady(std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    // Each wait gets only the time still left, so other messages, which are dropped, cannot
    // stretch the limit. The whole datagram must equal READY=1.
    for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now())
        if (Next(std::chrono::duration_cast<std::chrono::milliseconds>(end - now)) == "READY=1") return true;
    return false;
}

}  // namespace trq::test
