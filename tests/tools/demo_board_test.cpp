// The demo site's board script: the tree it builds from a board file and the
// feeder that moves the inputs.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/ProcessRunner.h"

namespace {

using trq::test::ChildProcess;
using trq::test::RunProcess;
using trq::test::TempDir;

const std::string kBoardScript = TRQ_SOURCE_DIR "/scripts/demo/board.sh";

// The SP entry names a path under /dev, the one kind of entry the tree test expects to be left
// out. The leading // line means the script has to cope with a comment in the file.
const char kBoardFile[] = R"(// comment
{
  "DI": [
    {"index": 0, "dev": "/sys/class/gpio/gpio12/value"},
    {"index": 1, "dev": "/sys/class/gpio/gpio13/value"}
  ],
  "DO": [ {"index": 0, "dev": "/sys/class/gpio/gpio45/value"} ],
  "AI": [
    {"index": 0, "dev": "/sys/bus/iio/devices/iio:device0/in_voltage0_volts"},
    {"index": 1, "dev": "/sys/bus/iio/devices/iio:device0/in_voltage1_volts"}
  ],
  "SP": [ {"index": 0, "dev": "/dev/ttyS1"} ]
}
)";

// Each is the tree's root, board, followed by the channel's dev path from the board file. The
// leading slash lets them be appended straight to dir.path().
const char kDoor[] = "/board/sys/class/gpio/gpio12/value";
const char kTemp[] = "/board/sys/bus/iio/devices/iio:device0/in_voltage0_volts";
const char kHumid[] = "/board/sys/bus/iio/devices/iio:device0/in_voltage1_volts";

// A file that cannot be opened gives an empty string, so a missing channel file fails a comparison
// with "0\n" just as a wrong value does.
std::string Slurp(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The tests never create the board directory themselves, so on a first run the script has to make
// the root too.
trq::test::ProcessResult Tree(const TempDir& dir) {
    return RunProcess("/bin/bash", {kBoardScript, "tree", dir.file("board.json"), dir.file("board")});
}

TEST(DemoBoard, TreeHoldsEveryChannelFileOfTheBoardFileAndNoNode) {
    TempDir dir;
    dir.Write("board.json", kBoardFile);
    const auto r = Tree(dir);
    ASSERT_TRUE(r.exited && r.status == 0) << r.err;
    EXPECT_EQ(Slurp(dir.path() + kDoor), "0\n");
    EXPECT_EQ(Slurp(dir.file("board/sys/class/gpio/gpio13/value")), "0\n");
    EXPECT_EQ(Slurp(dir.file("board/sys/class/gpio/gpio45/value")), "0\n");
    EXPECT_EQ(Slurp(dir.path() + kTemp), "2.500\n");
    EXPECT_EQ(Slurp(dir.path() + kHumid), "2.500\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("board/dev")));

    // A second run keeps what the feeder has written.
    std::ofstream(dir.path() + kTemp) << "3.1\n";
    ASSERT_EQ(Tree(dir).status, 0);
    EXPECT_EQ(Slurp(dir.path() + kTemp), "3.1\n");
}

TEST(DemoBoard, TreeRefusesPathsThatLeaveTheRoot) {
    // Joined to the root, the first path climbs from board/sys to board, then to the temporary
    // directory, and would end up as its file "escaped"; the third gets to the same place by way
    // of x. The second has no leading slash.
    for (const char* dev : {"/sys/../../escaped", "sys/relative", "/sys/./x/../../../escaped"}) {
        TempDir dir;
        dir.Write("board.json", std::string(R"({"DI": [ {"index": 0, "dev": ")") + dev + "\"} ]}\n");
        const auto r = Tree(dir);
        EXPECT_TRUE(r.exited);
        EXPECT_NE(r.status, 0) << dev;
        EXPECT_FALSE(std::filesystem::exists(dir.file("escaped"))) << dev;
        EXPECT_FALSE(std::filesystem::exists(dir.file("board/sys/relative"))) << dev;
    }
}

// Volts of a feeder file, or -1 when it holds no number.
double Volts(const std::string& path) {
    // A failed extraction can set v to 0, which would pass for a real reading, so the result
    // depends on the stream's state and not on v.
    std::istringstream in(Slurp(path));
    double v = -1;
    in >> v;
    return in ? v : -1;
}

TEST(DemoBoard, FeederMovesTheInputsInRangeAndEndsWithTheWatchedProcess) {
    TempDir dir;
    dir.Write("board.json", kBoardFile);
    ASSERT_EQ(Tree(dir).status, 0);
    // This process only has to stay alive: its pid is the feeder's last argument, and its end is
    // what the feeder must react to.
    ChildProcess watched("/bin/sleep", {"300"});
    ChildProcess feeder("/bin/bash", {kBoardScript, "feed", dir.file("board.json"), dir.file("board"),
                                      std::to_string(watched.pid())});

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The tree starts both at 2.5 V, which the first values of the feeder are not.
    while ((Volts(dir.path() + kTemp) == 2.5 || Volts(dir.path() + kHumid) == 2.5) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Round 26 °C over -40..80 and round 55 % over 0..100.
    EXPECT_GT(Volts(dir.path() + kTemp), 2.6);
    EXPECT_LT(Volts(dir.path() + kTemp), 3.3);
    // This band includes the 2.5 V the file starts with, so only the wait above shows that
    // humidity has moved. The temperature's lower bound of 2.6 V rules out its start value by
    // itself.
    EXPECT_GT(Volts(dir.path() + kHumid), 2.3);
    EXPECT_LT(Volts(dir.path() + kHumid), 3.2);
    EXPECT_EQ(Slurp(dir.path() + kDoor), "0\n");  // closed for the first 20 s

    watched.Kill();
    // The feeder gets no signal of its own: it has to notice that the watched pid is gone and
    // leave with status 0.
    const auto r = feeder.Wait(std::chrono::seconds(30));
    EXPECT_TRUE(r.exited) << "the feeder outlived the process it watches";
    EXPECT_EQ(r.status, 0) << r.err;
    // Nothing but the channel files: no half-written copies left behind.
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.file("board")))
        EXPECT_NE(e.path().extension(), ".new") << e.path();
}

}  // namespace
