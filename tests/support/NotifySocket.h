// What a service manager hears: a unix datagram socket the test binds, which
// a daemon started meanwhile finds through NOTIFY_SOCKET. The daemon says
// "READY=1" there once its start-up has ended.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace trq::test {

class NotifySocket {
  public:
    // Sets NOTIFY_SOCKET for the daemons started from now on; the old value
    // comes back with the destructor.
    explicit NotifySocket(const std::string& path);
    ~NotifySocket();
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    // The next message; empty when none comes within limit.
    std::string Next(std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
    // Every message already waiting.
    std::vector<std::string> Waiting() const;
    // Reads messages until "READY=1"; false when it does not come within limit.
    bool WaitReady(std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

  private:
    std::string path_;
    int fd_ = -1;
    std::optional<std::string> old_;
};

}  // namespace trq::test
