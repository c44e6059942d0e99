// A temporary working directory for plug-in tests: the test runs inside it
// and installs the built test plug-ins into its folders under chosen names.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/OutputCapture.h"
#include "tests/support/ProcessRunner.h"

class PluginDirTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Copies the built test plug-in (file name without ".so" in the plug-in
    // build folder, e.g. "plugin_sp", or "not_a_library") to folder/file_name
    // in the working directory, creating the folder.
    void Install(const std::string& plugin, const std::string& folder, const std::string& file_name);
    void WriteFile(const std::string& relative_path, const std::string& content);

    std::unique_ptr<trq::test::TempDir> dir_;
    std::string old_cwd_;
};

// Captures standard output and error from construction until Stop; out and
// err hold the texts afterwards. A failure met meanwhile prints them again.
class Captured {
  public:
    ~Captured() { Stop(); }
    void Stop() {
        out = capture_.Out();
        err = capture_.Err();
    }
    std::string out, err;

  private:
    trq::test::OutputCapture capture_{trq::test::OutputCapture::kBoth};
};

// Occurrences of needle in hay.
int Count(const std::string& hay, const std::string& needle);
