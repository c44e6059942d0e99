// The engine against a real database file: rows and blocks read through
// DatabaseHelper, alarms stored through a sink that forwards to it,
// notifications received by an HTTP listener on loopback web_port.
#include <curl/curl.h>

#include <thread>

#include "alarm/engine/DatabaseThresholdStore.h"
#include "db/AlertNotifier.h"
#include "north/HttpTool.h"
#include "tests/alarm/engine/EngineFixture.h"
#include "tests/db/DbFixture.h"
#include "tests/support/HttpListener.h"

namespace {

using namespace std::chrono_literals;
using trq::test::DbTest;
using trq::test::HttpListener;
using trq::test::SimClock;

const bool kCurlReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;

// The device manager's alert store as far as the engine uses it.
class DatabaseSink : public AlertSink {
  public:
    explicit DatabaseSink(DatabaseHelper& db) : db_(db) {}
    int AddAlert(std::uint32_t data_id, int level, const std::string& signal_name, const std::string& signal_id,
                 const std::string& subject, int signal_index) override {
        return db_.AddAlert(data_id, level, signal_name, signal_id, subject,
                            static_cast<unsigned short>(signal_index));
    }
    int RestoreAlert(std::uint32_t data_id, int level, const std::string& signal_id, int signal_index) override {
        return db_.RestoreAlert(data_id, level, signal_id, static_cast<unsigned short>(signal_index));
    }

  private:
    DatabaseHelper& db_;
};

class ThresholdDatabase : public DbTest {
  protected:
    void SetUp() override {
        ASSERT_TRUE(kCurlReady);
        notifier = AlertNotifier::ForWebPort(listener.port(), trq::GetAlertUrlOverHttp);
        DbTest::SetUp();
        sink = std::make_shared<DatabaseSink>(*helper);
    }
    void TearDown() override {
        engine.reset();
        ASSERT_TRUE(notifier->WaitIdle(30s));
        DbTest::TearDown();
    }
    void Make() {
        engine =
            std::make_unique<ThresholdController>(loop, std::make_shared<DatabaseThresholdStore>(*helper));
        engine->SetAlertSink(sink);
    }
    std::size_t Notifications() {
        EXPECT_TRUE(notifier->WaitIdle(30s));
        return listener.Requests().size();
    }
    // Checks every 5 s and timer passes every 2 s over `seconds`.
    void Hold(std::uint32_t id, float value, int seconds) {
        for (int t = 0; t < seconds; t += 1) {
            if (t % 5 == 0) engine->CheckThreshold(id, "ups", "temp", "温度", value, 3);
            if (t % 2 == 0) engine->RunTimerPass();
            clock.Advance(1s);
        }
    }

    SimClock clock;
    HttpListener listener;
    boost::asio::io_context loop;
    std::shared_ptr<DatabaseSink> sink;
    std::unique_ptr<ThresholdController> engine;
};

TEST_F(ThresholdDatabase, DelayedRaiseOpensOneRowAndTheEndClosesIt) {
    Main(R"(INSERT INTO device_threshold (dev_type, var_name, setting) VALUES
            ('ups', 'temp', '[{"type":"upper","level":2,"value":30,"msg":"过高","signal_id":"0418001"}]');)");
    Make();
    Hold(42, 20.0f, 5);  // the first normal value ends nothing: no row is open
    EXPECT_EQ(Main("SELECT count(*) FROM alert"), "0");

    Hold(42, 35.0f, 29);
    EXPECT_EQ(Main("SELECT count(*) FROM alert"), "0");
    Hold(42, 35.0f, 60);  // past the 30-second begin delay, checks and passes go on
    EXPECT_EQ(Main("SELECT data_id, level, signal_id, signal_index, end_status, subject FROM alert"),
              "42|2|0418001003|3|0|温度过高 阈值:30.00 当前值:35.00");
    EXPECT_EQ(Notifications(), 1u);

    Hold(42, 20.0f, 10);
    EXPECT_EQ(Main("SELECT id, end_status, restore_datetime IS NOT NULL FROM alert"), "1|3|1");
    EXPECT_EQ(Notifications(), 2u);

    // Back in alarm: a new row, while the first stays ended.
    Hold(42, 36.0f, 35);
    EXPECT_EQ(Main("SELECT id, end_status FROM alert ORDER BY id"), "1|3\n2|0");
}

// An alarm that begins and ends while another writer holds the file past the
// retry series: the engine's raise and end are kept, and once the lock goes
// the alarm is stored, raised and ended, with nothing more from the engine.
TEST_F(ThresholdDatabase, EpisodeUnderALongLockIsStoredOnceTheLockGoes) {
    Main(R"(INSERT INTO device_threshold (dev_type, var_name, setting) VALUES
            ('ups', 'temp', '[{"type":"upper","level":2,"value":30,"msg":"过高","signal_id":"0418001","timeout":0}]');)");
    Make();
    engine->CheckThreshold(42, "ups", "temp", "温度", 20.0f, 3);
    {
        trq::test::ExclusiveLock lock(main_path);
        engine->CheckThreshold(42, "ups", "temp", "温度", 35.0f, 3);
        engine->RunTimerPass();
        engine->CheckThreshold(42, "ups", "temp", "温度", 20.0f, 3);
        engine->RunTimerPass();
    }
    const auto end = std::chrono::steady_clock::now() + 30s;
    // Read through the helper: the tool would meet the keeping thread's write lock.
    const auto stored = [&] {
        const auto rows = helper->GetAlertList(0, 0);
        return rows.size() == 1 && rows[0]->end_status == 3;
    };
    while (!stored() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(Main("SELECT data_id, level, signal_id, signal_index, end_status FROM alert"),
              "42|2|0418001003|3|3");
    EXPECT_TRUE(listener.WaitForRequests(2));  // told once each change is written
    EXPECT_EQ(Notifications(), 2u);
}

TEST_F(ThresholdDatabase, BlocksFromTheTableAndTheirResetByAReload) {
    Main(
        R"(INSERT INTO alarmblockdescription (data_id, var_name) VALUES (43, 'temp'), (43, '*'), (44, '*');)");
    Make();
    const std::string setting =
        R"({"temp":[{"type":"upper","level":2,"value":30,"timeout":0,"signal_id":"S"}],
                                    "volt":[{"type":"upper","level":2,"value":30,"timeout":0,"signal_id":"V"}]})";
    engine->LoadDeviceThreshold(43, "ups", setting, "");
    EXPECT_EQ(engine->CheckThreshold(43, "ups", "temp", "", 35, 1), 1);
    EXPECT_EQ(engine->CheckThreshold(43, "ups", "volt", "", 35, 1), 1);  // only "temp" blocks (first row)
    EXPECT_EQ(Main("SELECT signal_id FROM alert"), "V001");
    const std::string blocked = "alertmap_43_temp_upper_2_1";
    EXPECT_EQ(engine->StatePhase(43, blocked), kAlarmBlocked);

    engine->LoadDeviceThreshold(43, "ups", setting, "temp");
    EXPECT_EQ(engine->StatePhase(43, blocked), kAlarmBlocked);
    engine->LoadDeviceThreshold(43, "ups", setting, "");
    EXPECT_EQ(engine->StatePhase(43, blocked), -1);
    EXPECT_EQ(engine->StatePhase(43, "alertmap_43_volt_upper_2_1"), -1);
    // The open "volt" alarm is found open again rather than stored twice.
    engine->CheckThreshold(43, "ups", "volt", "", 35, 1);
    EXPECT_EQ(Main("SELECT count(*) FROM alert"), "1");
    EXPECT_EQ(Notifications(), 1u);
}

TEST_F(ThresholdDatabase, ModelRowsOfTheFileAndSmartDevice) {
    Main(R"(INSERT INTO device_threshold (dev_type, var_name, setting) VALUES
            ('ups', 'temp', '[{"type":"upper","level":1,"value":10}]'),
            ('ups', 'temp', '[{"type":"upper","level":1,"value":20}]');)");
    Make();
    ASSERT_TRUE(engine->ModelRules("ups", "temp"));
    EXPECT_FLOAT_EQ((*engine->ModelRules("ups", "temp"))[0].value, 20.0f);

    Main(R"(INSERT INTO device_threshold (dev_type, var_name, setting) VALUES
            ('smart_device', 'value', '[{"type":"lower","level":1,"value":5}]'),
            ('pdu', 'volt', '[{"type":"lower","level":1,"value":5}]');)");
    engine->LoadDeviceThreshold(9, "pdu", "{}", "");
    ASSERT_TRUE(engine->ModelRules("smart_device", "value"));
    ASSERT_TRUE(engine->ModelRules("pdu", "volt"));

    auto rows = helper->GetGlobalDeviceTypeThreshold("pdu");
    ASSERT_EQ(rows.size(), 1u);
    rows[0]->setting = R"([{"type":"upper","level":3,"value":7}])";
    EXPECT_TRUE(engine->LoadGlobalDeviceTypeThreshold(rows[0]));
    EXPECT_EQ((*engine->ModelRules("pdu", "volt"))[0].level, 3);
    EXPECT_EQ(engine->RemoveGlobalDeviceTypeThreshold(rows[0]), 1);
    EXPECT_EQ(engine->ModelRules("pdu", "volt"), nullptr);
    EXPECT_EQ(ThresholdController::BuildTypeRules(helper->GetGlobalDeviceTypeThreshold("ups")).size(), 1u);
}

}  // namespace
