#include "base/RepeatedFailureLine.h"

#include <iomanip>
#include <sstream>

#include "base/PrintLine.h"

namespace trq {

RepeatedFailureLine::RepeatedFailureLine(std::chrono::milliseconds window, Printer print)
    : window_(window),
      print_(print ? std::move(print) : Printer([](const std::string& line) { trq::PrintLine(line); })) {}

void RepeatedFailureLine::Failed(const std::string& line) {
    const MonoClock::time_point now = MonotonicNow();
    if (!line_.empty() && line == line_) {
        ++repeats_;
        if (now - since_ >= window_) TellRepeats(now);
        return;
    }
    // A first failure, or another kind: told at once.
    TellRepeats(now);
    line_ = line;
    since_ = now;
    print_(line);
}

void RepeatedFailureLine::Recovered() {
    TellRepeats(MonotonicNow());
    line_.clear();
}

// "<line> (repeated N times in S s)"; the window starts again at now.
void RepeatedFailureLine::TellRepeats(MonoClock::time_point now) {
    if (repeats_ > 0) {
        std::ostringstream text;
        text << line_ << " (repeated " << repeats_ << " times in " << std::fixed << std::setprecision(1)
             << std::chrono::duration<double>(now - since_).count() << " s)";
        print_(text.str());
    }
    repeats_ = 0;
    since_ = now;
}

}  // namespace trq
