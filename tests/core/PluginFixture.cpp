/*
 * Runs each case inside a fresh temporary directory, so the relative paths given to Install and
 * WriteFile land there, and counts matches in text.
 */
#include "tests/core/PluginFixture.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>

namespace fs = std::filesystem;

void PluginDirTest::SetUp() {
    old_cwd_ = fs::current_path().string();
    dir_ = std::make_unique<trq::test::TempDir>();
    fs::current_path(dir_->path());
}

void PluginDirTest::TearDown() {
    // The process leaves the directory before dir_ is released, so it never stands in one being
    // removed.
    fs::current_path(old_cwd_);
    dir_.reset();
}

void PluginDirTest::Install(const std::string& plugin, const std::string& folder,
                            const std::string& file_name) {
    fs::create_directories(folder);
    fs::copy_file(std::string(TEST_PLUGIN_DIR) + "/" + plugin + ".so", fs::path(folder) / file_name,
                  fs::copy_options::overwrite_existing);
}

void PluginDirTest::WriteFile(const std::string& relative_path, const std::string& content) {
    const fs::path p(relative_path);
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
}

// The search resumes after each match, so overlaps are not counted: "aa" in "aaaa" gives 2. needle
// must not be empty, or the search would never advance.
int Count(const std::string& hay, const std::string& needle) {
    int n = 0;
    for (auto pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + needle.size()))
        ++n;
    return n;
}
