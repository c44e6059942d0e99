// Runs the built daemon in a temporary working directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <regex>

#include "core/cache/CacheHelper.h"
#include "tests/support/ProcessRunner.h"
#include "tests/support/Servers.h"

namespace {

using trq::test::ChildProcess;
using trq::test::RunProcess;
using trq::test::TempDir;

const std::string kBinary = TRQDEVICE_BINARY;

// Options that keep a test daemon small and away from the default cache.
std::vector<std::string> QuietArgs(std::vector<std::string> extra = {}, const std::string& cache_ip = "127.0.0.99") {
    std::vector<std::string> args{"--sample_thread_num", "1", "--work_thread_num", "1", "--cache_server_ip", cache_ip};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

TEST(Startup, SecondInstanceSaysSoAndExitsZero) {
    const int fd = open("/tmp/trqdevice.pid", O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    TempDir dir;
    const auto r = RunProcess(kBinary, QuietArgs(), dir.path());
    close(fd);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "float 135.75: atof value:135.75\nthere is already a trqevice running\n");
}

TEST(Startup, HelpPrintsTheOptionListAndExitsZero) {
    TempDir dir;
    const auto r = RunProcess(kBinary, {"-h"}, dir.path());
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("read config file:"), std::string::npos);
    EXPECT_NE(r.out.find("--thrift_port"), std::string::npos);
}

TEST(Startup, BadOptionsFileEndsWithFailureStatus) {
    TempDir dir;
    dir.Write("TRQDevice.conf", "no_such_key=1\n");
    const auto r = RunProcess(kBinary, QuietArgs(), dir.path());
    EXPECT_TRUE(r.exited);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("no_such_key"), std::string::npos) << r.err;
}

TEST(Startup, PrintsBannerAndOptionValuesThenServes) {
    TempDir dir;
    dir.Write("TRQDevice.conf", "fsu_model=pavro\nai_noise=3\nai_noise=-4\ndevice_id=5\n");
    ChildProcess daemon(kBinary, QuietArgs({"--device_id", "7"}), dir.path());
    ASSERT_TRUE(daemon.WaitForOutput("ai_noise:-4\n")) << daemon.Output();
    const std::string out = daemon.Output();
    EXPECT_EQ(out.rfind("float 135.75: atof value:135.75\n", 0), 0u);
    EXPECT_TRUE(std::regex_search(
        out, std::regex(R"(\nTRQDevice Version:TRQDeviceAsync-[A-Z][a-z]{2} [ 1-3][0-9] 20[0-9]{2} GCC Version:\d+\.\d+\.\d+\n)")))
        << out;
    EXPECT_NE(out.find("fsu model pavro b_mode:1\n"), std::string::npos);
    EXPECT_NE(out.find("device id:7\n"), std::string::npos);
    EXPECT_NE(out.find("ai_noise:3\nai_noise:-4\n"), std::string::npos);
    // Still serving: the loops hold their work guards.
    EXPECT_FALSE(daemon.WaitForOutput("lala 6", std::chrono::milliseconds(300)));
    daemon.Kill();
}

TEST(Startup, InvalidCacheAddressEndsWithFailureStatus) {
    TempDir dir;
    const auto r = RunProcess(kBinary, QuietArgs({}, "localhost"), dir.path());
    EXPECT_TRUE(r.exited);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("localhost"), std::string::npos) << r.err;
}

TEST(Startup, WritesTheLivenessKeyWithItsTimeCompanion) {
    TempDir dir;
    CacheHelper cache({"memcached", trq::test::kFixtureMemcachedIp});
    std::string old;
    ASSERT_TRUE(cache.SetCacheText("feed_php_dog", "stale", 0));
    ChildProcess daemon(kBinary, QuietArgs({}, trq::test::kFixtureMemcachedIp), dir.path());
    ASSERT_TRUE(daemon.WaitForOutput("device id:")) << daemon.Output();
    std::string value;
    for (int i = 0; i < 500 && !(cache.GetCacheValue("feed_php_dog", value) && value == "trqdevice"); ++i)
        usleep(10000);
    EXPECT_EQ(value, "trqdevice");
    std::string stamp;
    ASSERT_TRUE(cache.GetCacheValue("feed_php_dog:time", stamp));
    EXPECT_TRUE(std::regex_match(stamp, std::regex("[0-9]{10}")));
}

}  // namespace
