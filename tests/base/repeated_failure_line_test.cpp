// Repeated failures on a simulated clock: the first line at once, then one
// line with the count per window and when the failures stop.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/RepeatedFailureLine.h"
#include "tests/support/SimClock.h"

namespace trq::test {
namespace {

using namespace std::chrono_literals;

// The two texts must differ: the switch from one to the other is what makes a new failure instead
// of a repeat.
constexpr char kFull[] = "Thrift: TServerSocket::acceptImpl() ::accept() : Too many open files";
constexpr char kNone[] = "Thrift: TServerSocket::acceptImpl() ::accept() : Cannot allocate memory";

// One step: the clock moves on, then a failure of that line, or a success
// when line is null.
struct Step {
    // Waited before each of the `times` events, not once for the step: {100ms, kFull, 50} after a
    // failure at 0 fails at 0.1 s, 0.2 s and so on up to 5.0 s.
    std::chrono::milliseconds after;
    const char* line;
    int times = 1;
};

struct Case {
    const char* what;
    std::vector<Step> steps;
    // The whole output in order, so a line too many fails the case just as a missing one does.
    std::vector<std::string> printed;
};

// seconds is text because lines are compared character by character: five seconds must read "5.0".
std::string Count(const char* line, int n, const char* seconds) {
    return std::string(line) + " (repeated " + std::to_string(n) + " times in " + seconds + " s)";
}

// In the twelve-second case the repeats up to 5.0 s make 50, those up to 10.0 s another 50; the
// other 19 end at 11.9 s, and the success at 12.0 s tells them with a span of 2.0 s.
TEST(RepeatedFailureLine, PrintsTheFirstLineAtOnceAndCountsTheRepeats) {
    const std::vector<Case> cases = {
        {"one failure", {{0ms, kFull}}, {kFull}},
        {"repeats within the window are only counted", {{0ms, kFull}, {100ms, kFull, 49}}, {kFull}},
        {"the window's end tells its count",
         {{0ms, kFull}, {100ms, kFull, 50}},
         {kFull, Count(kFull, 50, "5.0")}},
        {"twelve seconds at ten a second, then a success",
         {{0ms, kFull}, {100ms, kFull, 119}, {100ms, nullptr}},
         {kFull, Count(kFull, 50, "5.0"), Count(kFull, 50, "5.0"), Count(kFull, 19, "2.0")}},
        {"a success tells the repeats not yet told",
         {{0ms, kFull}, {100ms, kFull, 3}, {100ms, nullptr}},
         {kFull, Count(kFull, 3, "0.4")}},
        {"a success after one failure prints nothing", {{0ms, kFull}, {1s, nullptr}}, {kFull}},
        {"successes alone print nothing", {{0ms, nullptr}, {1s, nullptr}}, {}},
        {"after a success the next failure is told at once",
         {{0ms, kFull}, {100ms, nullptr}, {100ms, kFull}, {100ms, kFull}},
         {kFull, kFull}},
        {"another failure tells the count, then itself",
         {{0ms, kFull}, {100ms, kFull, 2}, {100ms, kNone}, {6s, kNone}},
         {kFull, Count(kFull, 2, "0.3"), kNone, Count(kNone, 1, "6.0")}},
        {"a failure long after the last is a repeat told at once",
         {{0ms, kFull}, {1h, kFull}},
         {kFull, Count(kFull, 1, "3600.0")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimClock clock;
        std::vector<std::string> printed;
        RepeatedFailureLine failures(5s, [&](const std::string& line) { printed.push_back(line); });
        for (const Step& step : c.steps) {
            for (int i = 0; i < step.times; ++i) {
                clock.Advance(step.after);
                if (step.line) {
                    failures.Failed(step.line);
                } else {
                    failures.Recovered();
                }
            }
        }
        // No closing success is added, so pending repeats stay untold: 49 repeats end at 4.9 s,
        // inside the window, and only the first line is expected.
        EXPECT_EQ(printed, c.printed);
    }
}

}  // namespace
}  // namespace trq::test
