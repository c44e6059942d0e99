// A device manager site whose serial port 1 is the pty of trq-serial-sim,
// with the "simmodbus" driver plug-in installed and a refresh cycle every
// second. The simulator reads its script lines from the command line and,
// while it runs, from a control file the test appends to.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "base/Options.h"
#include "tests/core/ManagerFixture.h"
#include "tests/tools/SimLine.h"

namespace trq::test {

class SimModbusSite : public ManagerTest {
  protected:
    void SetUp() override {
        ManagerTest::SetUp();
        refresh_interval = 1;
        std::filesystem::copy_file(std::string(TEST_PLUGIN_DIR) + "/plugin_simmodbus.so",
                                   "SPPlugins/simmodbus.so");
        null_fd_ = open("/dev/null", O_RDWR | O_CLOEXEC);
    }
    void TearDown() override {
        sim_.reset();
        close(null_fd_);
        ManagerTest::TearDown();
    }

    void StartSimulator(const std::vector<std::string>& lines) {
        control_ = std::filesystem::current_path() / "sim-control";
        std::ofstream(control_) << "";
        std::vector<std::string> args = {"--control", control_.string()};
        for (const auto& line : lines) args.insert(args.end(), {"-e", line});
        sim_ = std::make_unique<SimLine>(args, null_fd_);
        board.SetNode(0, sim_->served_path());
    }
    void Script(const std::string& line) { std::ofstream(control_, std::ios::app) << line << "\n"; }

    std::unique_ptr<SimLine> sim_;
    std::filesystem::path control_;

  private:
    int null_fd_ = -1;
};

}  // namespace trq::test
