// The options the device core is handed: taken from the parsed options, the
// defaults of a value made with {} being the daemon's, and the two questions
// the core asks of them.
#include <gtest/gtest.h>

#include "core/CoreSettings.h"

namespace {

using trq::CoreSettings;

TEST(CoreSettings, AnEmptyValueHoldsTheDaemonsDefaults) {
    const CoreSettings made{};
    const CoreSettings parsed = trq::CoreSettingsFrom(trq::DefaultOptions());
    EXPECT_EQ(made.b_mode, parsed.b_mode);
    EXPECT_EQ(made.save_interval, parsed.save_interval);
    EXPECT_EQ(made.env_mode, parsed.env_mode);
    EXPECT_EQ(made.save_history, parsed.save_history);
    EXPECT_EQ(made.refresh_interval, parsed.refresh_interval);
    EXPECT_EQ(made.enable_sp_hook, parsed.enable_sp_hook);
    EXPECT_EQ(made.sp_monitor, parsed.sp_monitor);
    EXPECT_EQ(made.FirstTime(), parsed.FirstTime());
    EXPECT_FALSE(made.FirstTime());
}

TEST(CoreSettings, EveryFieldComesFromItsOption) {
    trq::Options o = trq::DefaultOptions();
    o.b_mode = 3;
    o.save_interval = 61;
    o.env_mode = 1;
    o.save_history = 1;
    o.refresh_interval = 7;
    o.enable_sp_hook = 2;
    o.sp_monitor = {4, 10003};
    o.first_time = true;
    o.device_id = 99;  // not the core's
    const CoreSettings s = trq::CoreSettingsFrom(o);
    EXPECT_EQ(s.b_mode, 3);
    EXPECT_EQ(s.save_interval, 61);
    EXPECT_EQ(s.env_mode, 1);
    EXPECT_EQ(s.save_history, 1);
    EXPECT_EQ(s.refresh_interval, 7);
    EXPECT_EQ(s.enable_sp_hook, 2);
    EXPECT_EQ(s.sp_monitor, (std::vector<int>{4, 10003}));
    EXPECT_TRUE(s.FirstTime());
}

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

// The switch is asked each time: whoever clears it is heard at the next ask.
TEST(CoreSettings, FirstTimeIsAskedEachTime) {
    bool on = true;
    CoreSettings s;
    s.first_time = [&on] { return on; };
    EXPECT_TRUE(s.FirstTime());
    on = false;
    EXPECT_FALSE(s.FirstTime());
}

}  // namespace
