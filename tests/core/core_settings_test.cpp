// The questions the device core asks of its settings (their defaults and
// how start-up fills them from the options: tests/main/part_settings_test.cpp).
#include <gtest/gtest.h>

#include <atomic>

#include "core/CoreSettings.h"

namespace {

using trq::CoreSettings;

TEST(CoreSettings, RefreshSecondsTakeFiveForZero) {
    const struct {
        int option;
        int seconds;
    } cases[] = {{0, 5}, {1, 1}, {5, 5}, {3600, 3600}};
    for (const auto& c : cases) {
        CoreSettings s;
        s.refresh_interval = c.option;
        EXPECT_EQ(s.RefreshSeconds(), c.seconds) << c.option;
    }
}

TEST(CoreSettings, APortIsListenedToOnlyWithTheHookOnAndTheKeyListed) {
    const struct {
        int hook;
        std::vector<int> monitor;
        int port_key;
        bool listened;
    } cases[] = {
        {0, {3}, 3, false},        {1, {3}, 3, true},          {2, {3}, 3, true},
        {1, {3}, 2, false},        {1, {}, 0, false},          {1, {0, 7}, 7, true},
        {1, {10003}, 10003, true}, {1, {10003}, 10002, false}, {-1, {3}, 3, true},
    };
    for (const auto& c : cases) {
        CoreSettings s;
        s.enable_sp_hook = c.hook;
        s.sp_monitor = c.monitor;
        EXPECT_EQ(s.Listened(c.port_key), c.listened) << "hook " << c.hook << " key " << c.port_key;
    }
}

// The switch is asked each time: whoever clears it is heard at the next ask;
// without one it never holds.
TEST(CoreSettings, FirstTimeIsAskedEachTime) {
    std::atomic<bool> on{true};
    CoreSettings s;
    EXPECT_FALSE(s.FirstTime());
    s.first_time = &on;
    EXPECT_TRUE(s.FirstTime());
    on = false;
    EXPECT_FALSE(s.FirstTime());
    on = true;
    EXPECT_TRUE(s.FirstTime());
}

}  // namespace
