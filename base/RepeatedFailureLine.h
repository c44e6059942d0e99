// A failure that can repeat many times a second (a listener out of
// descriptors retries every 100 ms): its line is printed at once, repeats of
// the same line are counted, and the count is printed as one line when the
// window has passed or when the failures stop. Elapsed time comes from the
// clock seam (base/Clock.h).
//
// Threads: one user thread; nothing is locked.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/Clock.h"

namespace trq {

class RepeatedFailureLine {
  public:
    using Printer = std::function<void(const std::string&)>;

    // print: empty prints through trq::PrintLine.
    explicit RepeatedFailureLine(std::chrono::milliseconds window, Printer print = {});

    // The failure happened again (or for the first time), described by line.
    void Failed(const std::string& line);
    // The operation worked: the repeats not yet told are told.
    void Recovered();

  private:
    void TellRepeats(MonoClock::time_point now);

    const std::chrono::milliseconds window_;
    const Printer print_;
    std::string line_;               // the failure being counted; empty: none
    MonoClock::time_point since_{};  // start of the counting window
    long repeats_ = 0;               // repeats within it, not yet told
};

}  // namespace trq
