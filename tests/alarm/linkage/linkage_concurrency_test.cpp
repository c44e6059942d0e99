// Checks from several threads at once with reloads from others: one rule
// set's checks are serialised (an action sends once, an alarm opens once),
// and a reload never frees a rule set that a check is using.
#include <atomic>
#include <thread>

#include "tests/alarm/linkage/LinkageFixture.h"

namespace trq::test {
namespace {

const char* kRules = R"([{"level":2,"signal_name":"s","signal_id":"h","op":">","value":30,"msg":"hot"},
                         {"level":0,"op":"<=","value":30,"msg":"ok"}])";
const char* kActions = R"([{"operator":">","comparevalue":30,"deviceid":9,"cmdid":"relay","cmdparam":"1"}])";

TEST_F(LinkageTest, ConcurrentChecksOfOneRuleSetActOnce) {
    UseDaemonBusyTimeout();
    AddDevice(1);
    AddRow(1, "t", "[12,t] * 1", kRules, kActions);
    values.Set(12, "t", 35);
    registry->LoadDynamicConfig(1);
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                if (registry->RunDynamicConfig(1).find("hot") == std::string::npos) ++bad;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(control->Take().size(), 1u);
    EXPECT_EQ(AllAlerts(), 1);
}

TEST_F(LinkageTest, ChecksAndReloadsOverlap) {
    UseDaemonBusyTimeout();
    for (std::uint32_t id = 1; id <= 3; ++id) {
        AddDevice(id);
        AddRow(id, "t", "[12,t] + " + std::to_string(id), kRules, kActions);
        registry->LoadDynamicConfig(id);
    }
    values.Set(12, "t", 20);
    std::atomic<bool> stop{false};
    std::atomic<int> checks{0}, bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; !stop || i < 10; ++i) {
                const std::string text =
                    registry->RunDynamicConfig(1 + static_cast<std::uint32_t>((t + i) % 3));
                if (text.find("\"name\" : \"t\"") == std::string::npos) ++bad;
                ++checks;
                if (i > 2000) break;
            }
        });
    }
    std::thread values_thread([&] {
        for (int i = 0; !stop; ++i) {
            values.Set(12, "t", i % 2 ? 40.0f : 20.0f);
            std::this_thread::yield();
        }
    });
    for (int round = 0; round < 10; ++round) {
        for (std::uint32_t id = 1; id <= 3; ++id) registry->LoadDynamicConfig(id);
        registry->SetDeviceControl(control);
    }
    stop = true;
    for (auto& t : threads) t.join();
    values_thread.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(checks.load(), 0);
    // Each alarm identity is open at most once, whatever the interleaving.
    for (std::uint32_t id = 1; id <= 3; ++id) EXPECT_LE(OpenAlerts(id), 1);
}

}  // namespace
}  // namespace trq::test
