// A device manager on a real site: both database files from the schema, the
// settings-echo plug-in in every plug-in folder, the real alarm engine and
// port manager (on a scripted board), and the test as working directory.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "alarm/engine/DatabaseThresholdStore.h"
#include "alarm/engine/ThresholdController.h"
#include "base/LogTopics.h"
#include "db/AlertSink.h"
#include "core/CoreSettings.h"
#include "core/DriverManager.h"
#include "core/LineLoops.h"
#include "core/PortKeys.h"
#include "core/ReportSink.h"
#include "core/TRQ3rdController.h"
#include "vdevice/TRQSPDevice.h"
#include "core/cache/CacheHelper.h"
#include "drivers/BuiltinMakers.h"
#include "ports/DevManager.h"
#include "tests/core/DriverManagerPeer.h"
#include "tests/core/ManagerDrain.h"
#include "tests/db/DbFixture.h"
#include "tests/ports/PortFakes.h"

namespace trq::test {

// A serial device of the case's own whose I/O control runs the case's body:
// the slot calls in it are made as device code makes them, inside a call of
// its line.
class CallingDevice : public TRQSPDevice {
  public:
    CallingDevice(unsigned id, std::function<int()> body) : body_(std::move(body)) {
        Init({}, id, Json::Value());
    }
    int LoadFromBuffer(const char*, int len) override { return len; }
    int DeviceIoControl(int, const void*, int, void*, int, int&) override { return body_(); }

  private:
    std::function<int()> body_;
};

// One site for the whole program, kept across its suites: each case empties
// its tables and makes its own database helper, engine and manager over it.
class ManagerTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        setenv("TZ", "UTC", 1);
        tzset();
        if (site_) return;
        site_ = std::make_unique<TempDir>();
        MakeDatabaseFile(site_->file("TRQDevice.db"));
        MakeDatabaseFile(site_->file("TRQDevice_history.db"));
    }

    void SetUp() override {
        QuietLogs();
        main_path = site_->file("TRQDevice.db");
        history_path = site_->file("TRQDevice_history.db");
        EmptyTables(main_path);
        EmptyTables(history_path);
        helper = std::make_unique<DatabaseHelper>(main_path, history_path, 0);
        old_cwd_ = std::filesystem::current_path();
        std::filesystem::current_path(site_->path());
        std::filesystem::remove_all("3rdController");
        for (const char* folder : {"DIPlugins", "AIPlugins", "SPPlugins", "SocketPlugins"}) {
            std::filesystem::remove_all(folder);
            std::filesystem::create_directories(folder);
            std::filesystem::copy_file(std::string(TEST_PLUGIN_DIR) + "/plugin_settings_echo.so",
                                       std::string(folder) + "/echo_" + folder + ".so");
        }
        engine = std::make_unique<ThresholdController>(
            sample, std::make_shared<DatabaseThresholdStore>(*helper), helper.get());
        DevManager::Env penv;
        penv.ops = &ops;
        penv.board = &board;
        penv.set_cache_text = [](const std::string&, const std::string&, unsigned) {};
        penv.board_version = ports_board_version;
        if (line_loops) penv.loop_of = [this](int index) { return line_loops->ContextOf(index); };
        ports = std::make_unique<DevManager>(sample, penv);
    }

    void TearDown() override {
        // The engine holds weak references whose code may live in the
        // plug-ins: it goes before the manager closes them.
        engine.reset();
        Shutdown();
        ports.reset();
        // A write still queued stays in the journal, and the next case's
        // helper would store it in that case's tables.
        if (helper) helper->FlushAlarmWrites();
        std::filesystem::current_path(old_cwd_);
        QuietLogs();
    }

    // Every log switch off, as the daemon starts without them; a case turns
    // on the ones whose lines it reads.
    static void QuietLogs() {
        for (auto topic : {LogTopic::kThreshold, LogTopic::kDriver, LogTopic::kSerial, LogTopic::kDevice,
                           LogTopic::kDatabase, LogTopic::kBoard})
            SetLogOn(topic, false);
    }

    // The main file as the front end reads it, once the alarm writes decided
    // so far are stored.
    std::string Main(const std::string& sql) {
        if (helper) helper->FlushAlarmWrites();
        return SqliteTool(main_path, sql);
    }
    std::string History(const std::string& sql) { return SqliteTool(history_path, sql); }

    // A manager over this site; cache_ip empty: no cache backend.
    // work_loop: where the manager's jobs go (default: work).
    void Make(const std::string& cache_ip = "", boost::asio::io_context* work_loop = nullptr) {
        cache = std::make_unique<CacheHelper>(CacheHelper::Config{cache_ip.empty() ? "none" : cache_kind,
                                                                  cache_ip.empty() ? "127.0.0.1" : cache_ip});
        DriverManager::Env env;
        env.db = helper.get();
        env.engine = engine.get();
        env.cache = cache.get();
        env.ports = ports.get();
        env.board = board_hal;
        if (line_loop) {
            env.line_loop = line_loop;
        } else if (line_loops) {
            env.line_loop = [this](int key) -> std::shared_ptr<LineLoop> { return line_loops->LoopOf(key); };
        }
        env.settings = settings;
        manager =
            std::make_shared<DriverManager>(sample, work_loop ? *work_loop : work, controller_loop, env);
        if (builtin_drivers) manager->SetBuiltinMakers(trq::BuiltinDriverMakers(*helper, nullptr, hux));
        manager->SetReportSink(reports);
        manager->SetController(controller_);
    }
    // The controller plug-in the manager (and every manager made later)
    // reports to; null: none.
    void UseController(TRQ3rdController* controller) {
        controller_ = controller;
        if (manager) manager->SetController(controller);
    }
    // The manager's private tables and set-ups.
    DriverManagerPeer Peer() const { return DriverManagerPeer(*manager); }
    // A device row of the kind on the port, as the start reads one.
    static boost::shared_ptr<device> MakeRow(unsigned id, int kind, int port,
                                             const std::string& model = "recording") {
        boost::shared_ptr<device> row(new device);
        row->data_id = id;
        row->dev_type = kind;
        row->port = port;
        row->model = model;
        return row;
    }
    // A serial device the test made, entered with its row and polled on its
    // port's line, as the start enters one it built.
    void EnterSerialDevice(unsigned id, int port, const std::shared_ptr<TRQSPDevice>& dev,
                           const std::string& model = "recording") {
        Peer().EnterRow(MakeRow(id, 2, port, model));
        Peer().EnterPolledDevice(trq::PortKey(port), id, dev);
    }
    // A manager wired as the daemon wires it: the alarm engine's controller,
    // the port layer's data sink, and its devices built (the offline run).
    void MakeWired(const std::string& cache_ip = "") {
        Make(cache_ip);
        engine->SetAlertSink(std::make_shared<DatabaseAlertSink>(*helper));
        ports->SetDataSink(manager->PortSink());
        manager->StartOfflineRun();
    }

    // Stops the manager and lets every handler that holds it go.
    void Shutdown() {
        if (!manager) return;
        DrainManager(*manager, work, sample);
        std::weak_ptr<DriverManager> gone = manager;
        manager.reset();
        EXPECT_TRUE(gone.expired());
    }

    // Empties every table of a site file, as the schema made them: each case
    // starts from there although the files outlast it.
    static void EmptyTables(const std::string& path) {
        std::istringstream names(SqliteTool(path, "SELECT name FROM sqlite_master WHERE type='table'"));
        std::string sql = "BEGIN;";
        for (std::string name; std::getline(names, name);) sql += "DELETE FROM \"" + name + "\";";
        SqliteTool(path, sql + "COMMIT;");
    }

    // The settings document a built echo device received.
    static std::string SettingsOf(TRQVDevice& d) {
        char out[8192] = {};
        int ret = 0;
        if (d.DeviceIoControl(1, nullptr, 0, out, sizeof out, ret) != 1) return "";
        return out;
    }
    static int CallsOf(TRQVDevice& d) {
        int ret = -1;
        d.DeviceIoControl(2, nullptr, 0, nullptr, 0, ret);
        return ret;
    }

    void Row(unsigned data_id, int dev_type, int port, const std::string& model,
             const std::string& extra = "", const std::string& threshold = "") {
        sqlite3* h = nullptr;
        sqlite3_open(main_path.c_str(), &h);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(
            h,
            "INSERT INTO device (data_id, dev_type, port, device_name, model, device_id, extra_para, "
            "threshold_setting) VALUES (?, ?, ?, 'n', ?, 'd', ?, ?)",
            -1, &st, nullptr);
        sqlite3_bind_int64(st, 1, data_id);
        sqlite3_bind_int(st, 2, dev_type);
        sqlite3_bind_int(st, 3, port);
        sqlite3_bind_text(st, 4, model.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 5, extra.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 6, threshold.c_str(), -1, SQLITE_TRANSIENT);
        const int rc = sqlite3_step(st);
        sqlite3_finalize(st);
        sqlite3_close(h);
        ASSERT_EQ(rc, SQLITE_DONE) << "device row " << data_id;
    }

    std::string main_path, history_path;
    std::unique_ptr<DatabaseHelper> helper;
    // Where the manager tells the controller plug-in of reports. Made before
    // the other loops, so it outlives them: what they still hold when they
    // go (a timer's handler holding the report path) holds a strand of it.
    boost::asio::io_context controller_loop;
    boost::asio::io_context sample;
    boost::asio::io_context work;
    RecordingSerialOps ops;
    FakeBoard board;
    // The local ports' own loops, as the daemon runs its ports and lines;
    // null (the default): both run on sample. A fixture's constructor makes
    // them; they outlive the ports and the manager.
    std::unique_ptr<LineLoops> line_loops;
    // The loop of each line, when a case gives one (a stepped clock's);
    // else the ports' own loops above, else strands of sample.
    std::function<std::shared_ptr<LineLoop>(int port_key)> line_loop;
    std::unique_ptr<ThresholdController> engine;
    std::unique_ptr<DevManager> ports;
    std::unique_ptr<CacheHelper> cache;
    std::shared_ptr<DriverManager> manager;
    // What Make gives the manager: its options (the daemon's defaults unless
    // a case sets them), the cache backend and the board HAL.
    CoreSettings settings;
    std::string cache_kind = "memcached";
    FsuBaseHAL* board_hal = nullptr;
    // Whether Make gives the manager the daemon's built-in serial drivers.
    bool builtin_drivers = false;
    // Where the built-in outside drivers reach the protocol-parsing service.
    trq::HuxAddress hux;
    // The board revision the port layer is made with in SetUp.
    int ports_board_version = 1;
    // Where Make sends the manager's reports (as start-up wires the central link).
    std::weak_ptr<ReportSink> reports;

  private:
    static inline std::unique_ptr<TempDir> site_;
    std::filesystem::path old_cwd_;
    TRQ3rdController* controller_ = nullptr;
};

}  // namespace trq::test
