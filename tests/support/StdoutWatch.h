// Standard output read while the code under test still runs: from
// construction until Stop, file descriptor 1 goes into a pipe that a thread
// of the watch drains, so a test can wait for a line to appear. When the
// test has failed by then, Stop prints what was taken.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "tests/support/OutputCapture.h"

namespace trq::test {

class StdoutWatch {
  public:
    StdoutWatch() {
        Flush();
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        read_end_ = fds[0];
        saved_ = ::dup(1);
        ::dup2(fds[1], 1);
        ::close(fds[1]);
        reader_ = std::thread([this] { Drain(); });
    }
    ~StdoutWatch() { Stop(); }
    StdoutWatch(const StdoutWatch&) = delete;
    StdoutWatch& operator=(const StdoutWatch&) = delete;

    // Gives standard output back; what was written stays readable.
    void Stop() {
        if (saved_ < 0) return;
        Flush();
        ::dup2(saved_, 1);  // the pipe's last write end closes: the reader sees its end
        ::close(saved_);
        saved_ = -1;
        reader_.join();
        ::close(read_end_);
        if (::testing::Test::HasFailure()) std::fwrite(text_.data(), 1, text_.size(), stdout);
    }
    std::string Text() const {
        std::lock_guard<std::mutex> lk(mu_);
        return text_;
    }
    int Count(const std::string& needle) const { return Occurrences(Text(), needle); }

  private:
    static void Flush() {
        std::cout.flush();
        std::fflush(stdout);
    }
    void Drain() {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(read_end_, buffer, sizeof buffer)) > 0) {
            std::lock_guard<std::mutex> lk(mu_);
            text_.append(buffer, static_cast<std::size_t>(n));
        }
    }

    int read_end_ = -1;
    int saved_ = -1;
    std::thread reader_;
    mutable std::mutex mu_;
    std::string text_;  // mu_
};

}  // namespace trq::test
