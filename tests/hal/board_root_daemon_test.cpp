// The daemon reads its board files under the directory the option
// board_root names, whether the option comes from the command line or from
// the options file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/DaemonSite.h"
#include "tests/support/ProcessRunner.h"

namespace {

using trq::test::ChildProcess;
using trq::test::DaemonSite;

// Logical paths no development machine has, so only the root can make them readable.
const char kBoardFile[] = R"({
  "DI": [ {"index": 0, "dev": "/sys/class/gpio/gpio12/value"},
          {"index": 1, "dev": "/sys/class/gpio/gpio13/value"} ],
  "DO": [ {"index": 0, "dev": "/sys/class/gpio/gpio45/value"} ],
  "AI": [ {"index": 0, "dev": "/sys/bus/iio/devices/iio:device0/in_voltage0_volts"} ]
})";

void WriteUnder(const std::string& root, const std::string& logical, const std::string& text) {
    const std::filesystem::path p = root + logical;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

std::string MakeBoardTree(const DaemonSite& site) {
    const std::string root = site.file("board");
    WriteUnder(root, "/sys/class/gpio/gpio12/value", "1\n");
    WriteUnder(root, "/sys/class/gpio/gpio13/value", "0\n");
    WriteUnder(root, "/sys/class/gpio/gpio45/value", "1\n");
    WriteUnder(root, "/sys/bus/iio/devices/iio:device0/in_voltage0_volts", "2.5\n");
    return root;
}

struct Case {
    const char* name;
    bool on_command_line;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class BoardRootDaemon : public testing::TestWithParam<Case> {};

TEST_P(BoardRootDaemon, SamplesTheFilesUnderTheRoot) {
    DaemonSite site;
    site.Write("trq818q_config.json", kBoardFile);
    const std::string root = MakeBoardTree(site);
    std::vector<std::string> extra{"--log_fial", "--diai_interval", "100"};
    if (GetParam().on_command_line) {
        extra.insert(extra.end(), {"--board_root", root + "/"});
    } else {
        site.Write("TRQDevice.conf", "board_root=" + root + "\n");
    }
    ChildProcess daemon(TRQDEVICE_BINARY, trq::test::TestDaemonArgs(extra), site.path());
    // DI and AI passes run on their own timers and their lines may interleave;
    // every pass repeats them, so each line turns up whole sooner or later.
    for (const char* line : {"DI:0 Value:49\n", "DI:1 Value:48\n", "DO:0 Value:1\n", "AI:0 Value:2.5\n"}) {
        ASSERT_TRUE(daemon.WaitForOutput(line)) << line << daemon.Output();
    }
    const std::string out = daemon.Output();
    EXPECT_EQ(out.find(" 失败！"), std::string::npos) << out;
    daemon.Kill();
}

INSTANTIATE_TEST_SUITE_P(Options, BoardRootDaemon,
                         testing::Values(Case{"CommandLine", true}, Case{"OptionsFile", false}),
                         [](const testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
