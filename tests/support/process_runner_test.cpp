// What the tests' child processes leave behind once killed.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/ProcessRunner.h"

namespace {

using trq::test::ChildProcess;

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

}  // namespace
