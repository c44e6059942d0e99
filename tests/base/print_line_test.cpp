// Batched output: every line arrives whole, each thread's lines in the order
// it wrote them (printf's among them), and the last line before a normal end
// is not lost.
#include <gtest/gtest.h>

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
