// Batched output: every line arrives whole, each thread's lines in the order
// it wrote them (printf's among them), the last line before a normal end or
// a stop is not lost, and a reader that stops reading never holds a printer.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <regex>
#include <sstream>

#include "tests/support/ProcessRunner.h"

TEST(BatchedOutput, LinesArriveWholeInEachThreadsOrderAndNoneIsLost) {
    trq::test::ChildProcess child(PRINT_LINES_CHILD, {});
    const auto result = child.Wait(std::chrono::seconds(120));
    ASSERT_TRUE(result.exited);
    ASSERT_EQ(result.status, 0);
    std::istringstream in(result.out);
    const std::regex printed(R"(thread (\d) line (\d+) (x*))");
    const std::regex formatted(R"(thread (\d) printf (\d+))");
    std::map<int, int> next;  // thread -> the line it prints next
    std::string line, last;
    int lines = 0;
    std::smatch m;
    while (std::getline(in, line)) {
        last = line;
        if (line == "last line") continue;
        if (std::regex_match(line, m, formatted)) {
            EXPECT_EQ(std::stoi(m[2]), next[std::stoi(m[1])]) << "printf out of order: " << line;
            continue;
        }
        ASSERT_TRUE(std::regex_match(line, m, printed)) << "not a whole line: " << line;
        const int i = std::stoi(m[2]);
        EXPECT_EQ(i, next[std::stoi(m[1])]++) << line;
        EXPECT_EQ(m[3].length(), static_cast<std::size_t>(i % 50)) << line;
        ++lines;
    }
    EXPECT_EQ(lines, 4 * 2000);
    EXPECT_EQ(last, "last line");
}

// A reader that stops reading: the child's 2 MB of lines find a pipe of one
// page that nobody drains, and it ends all the same (its last lines dropped)
// instead of waiting in its printing threads for the reader.
TEST(BatchedOutput, PrintingNeverWaitsForAStalledReader) {
    trq::test::ChildProcess child(PRINT_LINES_CHILD, {"flood"});
    ASSERT_TRUE(child.StallOutput(4096));
    // The limit only bounds a hung child: one that waits for the reader never ends.
    const auto result = child.Wait(std::chrono::seconds(120));
    EXPECT_TRUE(result.exited) << "the child waited for a reader that does not read";
    EXPECT_EQ(result.status, 0);
}

// SIGTERM right after a burst of lines: the lines batched since the last
// write are written before the process ends, and it still ends by the signal.
TEST(BatchedOutput, AStopWritesTheLinesPrintedJustBeforeIt) {
    trq::test::ChildProcess child(PRINT_LINES_CHILD, {"stop"});
    const auto result = child.Wait(std::chrono::seconds(120));
    EXPECT_FALSE(result.exited);
    EXPECT_EQ(result.signal, SIGTERM);
    std::string expected;
    for (int i = 0; i < 100; ++i) expected += "line " + std::to_string(i) + " before the stop\n";
    expected += "last line before the stop\n";
    EXPECT_EQ(result.out, expected);
}
