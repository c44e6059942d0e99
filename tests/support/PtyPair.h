// A pseudo-terminal pair standing in for a serial line: the daemon opens
// slavePath() as its port, the test reads and writes the master side.
#pragma once

#include <chrono>
#include <string>

namespace trq::test {

class PtyPair {
public:
    PtyPair();  // raw mode on both sides
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    const std::string& slavePath() const { return slave_path_; }
    int masterFd() const { return master_; }

    void WriteMaster(const std::string& bytes);
    // Reads from the master until want bytes arrived or limit passed.
    std::string ReadMaster(size_t want, std::chrono::milliseconds limit = std::chrono::seconds(5));

private:
    int master_ = -1;
    int slave_keep_ = -1;  // keeps the line up while the port under test reopens
    std::string slave_path_;
};

}  // namespace trq::test
