// A handler made as the server thread makes it (the process-wide services,
// here without start-up's parts) works on the process-wide database of the
// working directory and the process-wide engine.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <mutex>

#include "alarm/engine/ThresholdController.h"
#include "base/Clock.h"
#include "db/Schema.h"
#include "rpc/ThriftServerHandler.h"
#include "tests/support/DaemonSite.h"
#include "tests/support/ProcessRunner.h"

namespace trq::test {
namespace {

// The process-wide parts open the site they first meet and keep it: the case
// has one site for the whole program, however often it runs in it.
const TempDir& Site() {
    static TempDir site;
    static std::once_flag made;
    std::call_once(made, [] {
        ExecSql(site.file("TRQDevice.db"), db::SchemaSql());
        ExecSql(site.file("TRQDevice_history.db"), db::SchemaSql());
        ExecSql(
            site.file("TRQDevice.db"),
            R"(INSERT INTO device_threshold(id,dev_type,var_name,setting) VALUES(1,'ups-p','volt','[{"type":"lower","level":1,"value":180}]');)");
    });
    return site;
}

TEST(ProcessServicesTest, DefaultHandlerUsesTheSiteDatabaseAndTheEngine) {
    const TempDir& site = Site();
    ASSERT_EQ(::chdir(site.path().c_str()), 0);
    SetTimeHooks({nullptr, [](std::chrono::microseconds) {}});

    ThriftServerHandler handler{rpc::DaemonParts{}};
    std::vector<trq_api::TRQAlertSetting> settings;
    handler.GetDevTypeAlertSetting(settings, "ups-p", "volt");
    ASSERT_EQ(settings.size(), 1u);
    EXPECT_EQ(settings[0].value, 180.0);
    // The engine read the row when it was made (or an earlier run gave it back).
    ASSERT_NE(ThresholdController::Instance().ModelRules("ups-p", "volt"), nullptr);

    EXPECT_EQ(handler.SetDevTypeAlertSetting("ups-p", "curr", R"([{"type":"upper","level":2,"value":9}])"),
              0);
    const auto rules = ThresholdController::Instance().ModelRules("ups-p", "curr");
    ASSERT_NE(rules, nullptr);
    EXPECT_EQ(rules->front().value, 9.0f);
    EXPECT_EQ(handler.DeviceThresholdChange(1, true), 0);
    EXPECT_EQ(ThresholdController::Instance().ModelRules("ups-p", "volt"), nullptr);
    // The row is still there: a run again finds the engine holding it.
    EXPECT_EQ(handler.DeviceThresholdChange(1, false), 0);
    SetTimeHooks({});
}

}  // namespace
}  // namespace trq::test
