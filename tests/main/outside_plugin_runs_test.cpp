// The whole daemon running a driver plug-in built apart from the tree, as a
// vendor builds one (tests/outside-plugin): one meter on each of two
// simulated lines, whose driver holds a lock of its own across its pauses and
// its write, alone or with 2 MB of stack used in each request. Device code
// keeps its thread, a thread's stack and its locks, with one sample thread
// and with two: readings keep coming from both lines, no request finds
// another inside the lock or ends on another thread, and the daemon runs on.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/FaultSite.h"

namespace {

using namespace std::chrono_literals;
using trq::test::ChildProcess;
using trq::test::FaultSite;
using trq::test::Occurrences;
using trq::test::ReportOf;
using trq::test::WaitUntil;

struct Case {
    const char* name;
    const char* model;
    int sample_threads;
};
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.model << ", sample_thread_num " << c.sample_threads;
}

class OutsidePluginRun : public ::testing::TestWithParam<Case> {};

TEST_P(OutsidePluginRun, ReadingsKeepComingFromBothLines) {
    FaultSite site(SERIAL_SIM_BINARY, SIMMODBUS_PLUGIN);
    site.InstallPlugin(OUTSIDE_PLUGIN, "SPPlugins", "vendor_meter.so");
    site.AddLine(0, {"reg 1 0 const 11"});
    site.AddLine(1, {"reg 1 0 const 12"});
    site.WriteBoard();
    site.AddDevice(4101, 1, GetParam().model, "meter", R"({"addr":1})");
    site.AddDevice(4102, 2, GetParam().model, "meter", R"({"addr":1})");
    auto args = trq::test::TestDaemonArgs({"--refresh_interval", "1"});
    args[1] = std::to_string(GetParam().sample_threads);  // --sample_thread_num
    ChildProcess daemon(TRQDEVICE_BINARY, args, site.path());

    // Three readings from each line, or the daemon's end; the limit only
    // bounds a hung daemon.
    const auto readings = [&](unsigned id) { return Occurrences(daemon.Output(), ReportOf(id)); };
    WaitUntil(
        daemon, [&] { return !daemon.Running() || (readings(4101) >= 3 && readings(4102) >= 3); }, 90s);
    if (!daemon.Running()) {
        const auto ended = daemon.Wait();
        FAIL() << "the daemon ended, signal " << ended.signal << "\n" << ended.out;
    }
    EXPECT_GE(readings(4101), 3) << daemon.Output();
    EXPECT_GE(readings(4102), 3);
    const std::string out = daemon.Output();
    EXPECT_EQ(Occurrences(out, "vendor-meter: "), 0) << out;
}

INSTANTIATE_TEST_SUITE_P(Models, OutsidePluginRun,
                         ::testing::Values(Case{"LockedOneSampleThread", "vendor-meter", 1},
                                           Case{"LockedTwoSampleThreads", "vendor-meter", 2},
                                           Case{"DeepOneSampleThread", "vendor-meter-deep", 1},
                                           Case{"DeepTwoSampleThreads", "vendor-meter-deep", 2}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
