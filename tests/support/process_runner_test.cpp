// What the tests' child processes leave behind once killed, and whose
// temporary directories go when.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/ProcessRunner.h"

namespace {

using trq::test::ChildProcess;
using trq::test::TempDir;

// Ended: no longer listed, or only a zombie not yet reaped.
bool Ended(pid_t pid) {
    const std::string fields = trq::test::StatFields(pid);
    return fields.empty() || fields[0] == 'Z';
}

// A process the child forked (here one that would sleep for minutes) ends
// with the child: left alone it would keep what it inherited from it.
TEST(ChildProcess, KillEndsWhatTheChildForkedToo) {
    ChildProcess child("/bin/sh", {"-c", "sleep 300 & echo $!; wait"});
    ASSERT_TRUE(child.WaitForOutput("\n"));
    const pid_t forked = std::stoi(child.Output());
    ASSERT_FALSE(Ended(forked));
    const auto r = child.Kill();
    EXPECT_EQ(r.signal, SIGKILL);
    bool ended = false;
    // Bounds only a hung run: a killed process ends at once.
    for (int i = 0; i < 3000 && !ended; ++i) {
        ended = Ended(forked);
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(ended);
}

// A temporary directory goes when its maker lets go of it, by either way;
// a forked child (a death test) letting go of its copy the same way leaves
// it to the maker.
TEST(TempDir, OnlyTheProcessThatMadeItRemovesIt) {
    const struct {
        const char* how;
        std::function<void(std::unique_ptr<TempDir>&)> let_go;
    } ways[] = {
        {"destroyed", [](std::unique_ptr<TempDir>& dir) { dir.reset(); }},
        {"removed", [](std::unique_ptr<TempDir>& dir) { dir->Remove(); }},
    };
    for (const auto& way : ways) {
        auto dir = std::make_unique<TempDir>();
        const std::string path = dir->path();
        dir->Write("kept", "x");
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            way.let_go(dir);
            std::_Exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(std::filesystem::exists(dir->file("kept"))) << way.how << " in a forked child";
        way.let_go(dir);
        EXPECT_FALSE(std::filesystem::exists(path)) << way.how << " by its maker";
    }
}

}  // namespace
