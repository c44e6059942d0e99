// What a capture of standard output does with a test's own failures. The
// disabled cases fail on purpose; the others run them in a child process of
// this program and read what it printed.
#include <cstdio>

#include "tests/support/OutputCapture.h"
#include "tests/support/ProcessRunner.h"

namespace {

using trq::test::OutputCapture;

trq::test::ProcessResult RunCase(const std::string& name) {
    // /proc/self/exe makes the child run this same test binary. The filter picks one case, which
    // its DISABLED_ prefix would still skip without the first flag.
    return trq::test::RunProcess("/proc/self/exe", {"--gtest_also_run_disabled_tests",
                                                    "--gtest_filter=OutputCaptureChild." + name});
}

TEST(OutputCaptureChild, DISABLED_FailsInsideTheCapture) {
    OutputCapture capture(OutputCapture::kBoth);
    std::printf("printed meanwhile\n");
    EXPECT_EQ(1, 2) << "the failure's own text";
}

TEST(OutputCaptureChild, DISABLED_AssertsOutOfTheCapture) {
    // A failed ASSERT_EQ returns from the enclosing function, here the lambda, so the capture is
    // destroyed while the test body goes on to print.
    [] {
        OutputCapture capture;
        ASSERT_EQ(1, 2) << "the failure's own text";
    }();
    std::printf("printed after the capture\n");
    std::fflush(stdout);
}

TEST(OutputCapture, AFailureInsideTheCaptureShowsItsText) {
    const auto r = RunCase("DISABLED_FailsInsideTheCapture");
    EXPECT_TRUE(r.exited);
    // The child is meant to fail: a nonzero status shows that its expectation was counted, and the
    // text checks show that the message got out of the capture.
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find("the failure's own text"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("printed meanwhile"), std::string::npos) << r.out;
}

TEST(OutputCapture, AnAssertLeavingTheScopeEndsTheCapture) {
    const auto r = RunCase("DISABLED_AssertsOutOfTheCapture");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find("the failure's own text"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("printed after the capture"), std::string::npos) << r.out;
    // This is googletest's own result line, printed after the case's body, so finding it shows
    // that output still works once the assert has left the scope.
    EXPECT_NE(r.out.find("[  FAILED  ] OutputCaptureChild.DISABLED_AssertsOutOfTheCapture"), std::string::npos)
        << r.out;
}

TEST(OutputCapture, APassingCaptureKeepsEachStreamToItself) {
    std::string out, err;
    {
        OutputCapture capture(OutputCapture::kBoth);
        std::printf("to out\n");
        std::fprintf(stderr, "to err\n");
        // Both streams are read while the capture is alive, but compared after its scope ends, so
        // a mismatch is reported on the restored output.
        out = capture.Out();
        err = capture.Err();
    }
    EXPECT_EQ(out, "to out\n");
    EXPECT_EQ(err, "to err\n");
}

}  // namespace
