// Captures standard output (and standard error when asked) from construction
// until Stop or the end of the scope, on the test's own thread. gtest prints
// a failure where it happens, so a failure met during the capture lands in
// it: Stop then prints what was captured, and the failure's own text is never
// lost. An ASSERT that leaves the scope early ends the capture too, so it
// never swallows what later tests print.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>
#include <string>

namespace trq::test {

// How often text occurs in out (occurrences that do not overlap).
inline int Occurrences(const std::string& out, const std::string& text) {
    int n = 0;
    for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + text.size())) ++n;
    return n;
}

class OutputCapture {
  public:
    enum Streams { kOut = 1, kErr = 2, kBoth = 3 };

    explicit OutputCapture(Streams streams = kOut) : streams_(streams), failures_before_(Failures()) {
        if (streams_ & kOut) testing::internal::CaptureStdout();
        if (streams_ & kErr) testing::internal::CaptureStderr();
    }
    ~OutputCapture() { Stop(); }
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    // Ends the capture (once) and returns what went to standard output.
    const std::string& Stop() {
        if (!running_) return out_;
        running_ = false;
        std::cout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
        if (streams_ & kOut) out_ = testing::internal::GetCapturedStdout();
        if (streams_ & kErr) err_ = testing::internal::GetCapturedStderr();
        if (Failures() > failures_before_) {
            std::fwrite(out_.data(), 1, out_.size(), stdout);
            std::fwrite(err_.data(), 1, err_.size(), stdout);
            std::fflush(stdout);
        }
        return out_;
    }
    const std::string& Out() { return Stop(); }
    const std::string& Err() {
        Stop();
        return err_;
    }

  private:
    // Failed assertions so far in the running test (gtest records no passes).
    static int Failures() {
        const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
        return info ? info->result()->total_part_count() : 0;
    }

    Streams streams_;
    int failures_before_;
    bool running_ = true;
    std::string out_, err_;
};

}  // namespace trq::test
