// A running trq-serial-sim and the client end of its line, as a serial
// driver would hold it: raw mode, bytes written and read with deadlines.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/ProcessRunner.h"

namespace trq::test {

class SimLine {
  public:
    // Starts the simulator with args. With client_path empty the simulator
    // serves a pty of its own and the client opens the path it prints;
    // otherwise the caller already holds the client side (client_fd). A
    // program other than the simulator (a shell that starts it) may be given.
    explicit SimLine(const std::vector<std::string>& args, int client_fd = -1,
                     const std::string& program = {});
    ~SimLine();
    SimLine(const SimLine&) = delete;
    SimLine& operator=(const SimLine&) = delete;

    const std::string& served_path() const { return served_path_; }
    int fd() const { return fd_; }
    ChildProcess& process() { return *child_; }

    void Write(const std::vector<std::uint8_t>& bytes);
    // Reads until want bytes came or limit passed (the limit only bounds a hung test).
    std::vector<std::uint8_t> Read(std::size_t want,
                                   std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Whatever arrives within limit (for checking that nothing does).
    std::vector<std::uint8_t> ReadFor(std::chrono::milliseconds limit);

  private:
    std::unique_ptr<ChildProcess> child_;
    std::string served_path_;
    int fd_ = -1;
    bool own_fd_ = false;
};

}  // namespace trq::test
