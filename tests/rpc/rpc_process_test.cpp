// A handler made as the server thread makes it, over start-up's parts:
// it works on the database, the engine and the cache it is handed.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/asio/io_context.hpp>

#include "alarm/engine/DatabaseThresholdStore.h"
#include "alarm/engine/ThresholdController.h"
#include "base/Clock.h"
#include "core/cache/CacheHelper.h"
#include "db/DatabaseHelper.h"
#include "db/Schema.h"
#include "rpc/OperatorThresholdImport.h"
#include "rpc/ThriftServerHandler.h"
#include "tests/support/DaemonSite.h"
#include "tests/support/ProcessRunner.h"

namespace trq::test {
namespace {

TEST(ProcessServicesTest, DefaultHandlerUsesTheDatabaseAndTheEngineItIsHanded) {
    TempDir site;
    ExecSql(site.file("TRQDevice.db"), db::SchemaSql());
    ExecSql(site.file("TRQDevice_history.db"), db::SchemaSql());
    ExecSql(
        site.file("TRQDevice.db"),
        R"(INSERT INTO device_threshold(id,dev_type,var_name,setting) VALUES(1,'ups-p','volt','[{"type":"lower","level":1,"value":180}]');)");
    SetTimeHooks({nullptr, [](std::chrono::microseconds) {}});

    DatabaseHelper db(site.file("TRQDevice.db"), site.file("TRQDevice_history.db"));
    boost::asio::io_context loop;
    ThresholdController engine(loop, std::make_shared<DatabaseThresholdStore>(db), &db);
    CacheHelper cache(CacheHelper::Config{"none", "127.0.0.1"});
    rpc::DaemonParts parts;
    parts.database = [&db]() -> DatabaseHelper& { return db; };
    parts.engine = [&engine]() -> ThresholdController& { return engine; };
    parts.cache = [&cache]() -> CacheHelper& { return cache; };

    ThriftServerHandler handler{parts};
    std::vector<trq_api::TRQAlertSetting> settings;
    handler.GetDevTypeAlertSetting(settings, "ups-p", "volt");
    ASSERT_EQ(settings.size(), 1u);
    EXPECT_EQ(settings[0].value, 180.0);
    // The engine read the row when it was made.
    ASSERT_NE(engine.ModelRules("ups-p", "volt"), nullptr);

    EXPECT_EQ(handler.SetDevTypeAlertSetting("ups-p", "curr", R"([{"type":"upper","level":2,"value":9}])"),
              0);
    const auto rules = engine.ModelRules("ups-p", "curr");
    ASSERT_NE(rules, nullptr);
    EXPECT_EQ(rules->front().value, 9.0f);
    EXPECT_EQ(handler.DeviceThresholdChange(1, true), 0);
    EXPECT_EQ(engine.ModelRules("ups-p", "volt"), nullptr);
    // The row is still there: a run again finds the engine holding it.
    EXPECT_EQ(handler.DeviceThresholdChange(1, false), 0);
    EXPECT_NE(engine.ModelRules("ups-p", "volt"), nullptr);
    SetTimeHooks({});
}

// The operator's files are read from the folder start-up hands in.
TEST(ProcessServicesTest, OperatorImportReadsTheFolderItIsHanded) {
    rpc::DaemonParts parts;
    parts.operator_config_path = "/srv/operator/";
    EXPECT_EQ(rpc::ProcessOperatorImportServices(parts).folder, "/srv/operator/");
}

}  // namespace
}  // namespace trq::test
