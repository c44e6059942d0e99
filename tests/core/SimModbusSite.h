// A device manager site whose serial ports are ptys of trq-serial-sim, with
// the "simmodbus" driver plug-in installed and a refresh cycle every second.
// The simulator of port 1 reads its script lines from the command line and,
// while it runs, from a control file the test appends to.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "tests/core/ManagerFixture.h"
#include "tests/tools/SimLine.h"

namespace trq::test {

class SimModbusSite : public ManagerTest {
  protected:
    void SetUp() override {
        ManagerTest::SetUp();
        settings.refresh_interval = 1;
        std::filesystem::copy_file(std::string(TEST_PLUGIN_DIR) + "/plugin_simmodbus.so",
                                   "SPPlugins/simmodbus.so");
        null_fd_ = open("/dev/null", O_RDWR | O_CLOEXEC);
    }
    void TearDown() override {
        sims_.clear();
        close(null_fd_);
        ManagerTest::TearDown();
    }

    // A simulator run with these command-line arguments, serving board node
    // `node` (serial port node + 1).
    void AddSimulator(int node, const std::vector<std::string>& args) {
        sims_.push_back(std::make_unique<SimLine>(args, null_fd_));
        board.SetNode(node, sims_.back()->served_path());
    }
    // The simulator of port 1, with its script lines and the control file.
    void StartSimulator(const std::vector<std::string>& lines) {
        control_ = std::filesystem::current_path() / "sim-control";
        std::ofstream(control_) << "";
        std::vector<std::string> args = {"--control", control_.string()};
        for (const auto& line : lines) args.insert(args.end(), {"-e", line});
        AddSimulator(0, args);
    }
    void Script(const std::string& line) { std::ofstream(control_, std::ios::app) << line << "\n"; }

    std::vector<std::unique_ptr<SimLine>> sims_;
    std::filesystem::path control_;

  private:
    int null_fd_ = -1;
};

}  // namespace trq::test
