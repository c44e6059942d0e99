// Every method through real clients against the real database layer and
// alarm engine: the C++ client generated in the build and the python3-thrift
// client generated from the same interface file run the same steps, each on
// a fresh site, and see the same results and effects.
#include <gtest/gtest.h>
#include <json/json.h>
#include <sqlite3.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>

#include "alarm/engine/DatabaseThresholdStore.h"
#include "alarm/engine/ThresholdController.h"
#include "base/Clock.h"
#include "core/cache/CacheHelper.h"
#include "db/DatabaseHelper.h"
#include "db/Schema.h"
#include "hal/FsuBaseHAL.h"
#include "rpc/DaemonRpcServices.h"
#include "rpc/ThriftServerHandler.h"
#include "tests/hal/FakeBoard.h"
#include "tests/hal/HalEnv.h"
#include "tests/rpc/FakeSystemActions.h"
#include "tests/rpc/RpcTestServer.h"
#include "tests/support/DaemonSite.h"
#include "tests/support/ProcessRunner.h"
#include "tests/support/Servers.h"

namespace trq::test {
namespace {

// Opens a connection of its own, so it sees what is really in the file and not what the database
// helper holds. Gives the first column of the first row as text, "NULL" for an SQL null, and an
// empty text when the query fails or has no row.
std::string QueryOne(const std::string& path, const std::string& sql) {
    sqlite3* h = nullptr;
    sqlite3_open(path.c_str(), &h);
    sqlite3_stmt* st = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(st, 0);
        out = text ? reinterpret_cast<const char*>(text) : "NULL";
    }
    // The statement has to go before the connection, since sqlite3_close refuses to close while
    // one is left. Finalizing a null statement does nothing, so a failed prepare needs no case of
    // its own.
    sqlite3_finalize(st);
    sqlite3_close(h);
    return out;
}

// Text that does not parse fails the test but does not stop it; the caller goes on with whatever
// value was read.
Json::Value ParseJson(const std::string& text) {
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    Json::Value v;
    std::string err;
    EXPECT_TRUE(r->parse(text.data(), text.data() + text.size(), &v, &err)) << text;
    return v;
}

// ---- the C++ client, with results in the python client's JSON form ----

Json::Value ToJson(const trq_api::TRQAlertSetting& s) {
    // The keys have to match those the Python client prints, because both clients are held to the
    // same expected JSON. JsonCpp also compares number types, so the value, a floating-point
    // number, is expected as 180.0 and not as 180.
    Json::Value v;
    v["type"] = s.type;
    v["level"] = s.level;
    v["value"] = s.value;
    v["msg"] = s.msg;
    v["signal_name"] = s.signal_name;
    v["signal_id"] = s.signal_id;
    v["timeout"] = s.timeout;
    return v;
}

Json::Value ToJson(const trq_api::TRQAlert& a) {
    Json::Value v;
    v["id"] = a.id;
    v["subject"] = a.subject;
    v["msg"] = a.msg;
    v["status"] = a.status;
    v["added_datetime"] = a.added_datetime;
    // An alarm without a restore time arrives as an empty string, not as a JSON null.
    v["restore_datetime"] = a.restore_datetime;
    return v;
}

Json::Value ToJson(const trq_api::TRQPlugin& p) {
    Json::Value v;
    v["model"] = p.model;
    v["status"] = p.status;
    v["alert_status"] = p.alert_status;
    return v;
}

// The element type picks the ToJson overload, so a new list type needs its own overload above this
// point.
template <class T>
Json::Value ListJson(const std::vector<T>& items) {
    // Starting as an array makes an empty list come out as [] and not as null, which the tests for
    // empty results compare against.
    Json::Value v(Json::arrayValue);
    for (const auto& item : items) v.append(ToJson(item));
    return v;
}

// Turns one call of the JSON list into the generated client's method, taking arguments by
// position. Ids that are 64 bits wide are read with asInt64, so 4294967397 reaches the server
// whole; asInt would throw on it.
Json::Value CallCpp(trq_api::ApiCallClient& c, const Json::Value& call) {
    const std::string m = call["method"].asString();
    const Json::Value& a = call["args"];
    if (m == "DeviceThresholdFieldChange")
        return c.DeviceThresholdFieldChange(a[0].asInt64(), a[1].asString());
    if (m == "DeviceThresholdChange") return c.DeviceThresholdChange(a[0].asInt(), a[1].asBool());
    if (m == "DeviceDynamicSettingChange") return c.DeviceDynamicSettingChange(a[0].asInt64());
    if (m == "RefreshVDevice") return c.RefreshVDevice(a[0].asInt());
    if (m == "DoorControl") return c.DoorControl(a[0].asInt64(), a[1].asInt());
    if (m == "DriverControl") return c.DriverControl(a[0].asInt(), a[1].asString(), a[2].asInt());
    if (m == "RefreshNBImei") return c.RefreshNBImei(a[0].asString());
    if (m == "DeviceIoControl") return c.DeviceIoControl(a[0].asInt64(), a[1].asInt(), a[2].asString());
    if (m == "SetDevTypeAlertSetting")
        return c.SetDevTypeAlertSetting(a[0].asString(), a[1].asString(), a[2].asString());
    if (m == "DoBatchCheckThreshold") {
        std::vector<trq_api::RuleValue> rvs;
        // The rules come as JSON objects and are copied field by field into the generated struct
        // before the call.
        for (const auto& r : a[1]) {
            trq_api::RuleValue rv;
            rv.isCheckBool = r["isCheckBool"].asBool();
            rv.key = r["key"].asString();
            rv.value = r["value"].asDouble();
            rv.level = r["level"].asInt();
            rvs.push_back(rv);
        }
        return c.DoBatchCheckThreshold(a[0].asInt64(), rvs);
    }
    // Thrift returns lists through an output parameter, so these methods need a local vector
    // first.
    if (m == "GetPlugins") {
        std::vector<trq_api::TRQPlugin> out;
        c.GetPlugins(out, a[0].asInt());
        return ListJson(out);
    }
    if (m == "GetDevTypeAlertSetting") {
        std::vector<trq_api::TRQAlertSetting> out;
        c.GetDevTypeAlertSetting(out, a[0].asString(), a[1].asString());
        return ListJson(out);
    }
    if (m == "GetAlertList") {
        std::vector<trq_api::TRQAlert> out;
        c.GetAlertList(out, a[0].asInt(), a[1].asInt());
        return ListJson(out);
    }
    // The null returned for an unknown method keeps one result per call, so later results stay at
    // their index.
    ADD_FAILURE() << "no such method " << m;
    return {};
}

// ---- the site: database files, engine, handler, server ----

constexpr const char* kDeviceSetting = R"({"temp":[{"type":"upper","level":2,"value":40,"msg":"hot"}]})";
// Level and value are written as strings here, and the tests expect them back as the numbers 1 and
// 180.0.
constexpr const char* kVoltSetting =
    R"([{"type":"lower","level":"1","value":"180","msg":"low","timeout":5}])";
// The text outside ASCII checks that the setting survives the client, the server and the database
// byte for byte.
constexpr const char* kCurrSetting =
    R"([{"type":"upper","level":3,"value":"12.5","msg":"over","signal_name":"电流","signal_id":"0301","timeout":30}])";
// 45 alarms make two pages of 20 and one of 5. The 15 multiples of 3 get status 1, which leaves 30
// for the filtered list, a page of 20 and one of 10.
constexpr int kAlerts = 45;

// The test parameter: each test body runs once per client against the same expected results.
enum class ClientKind { kCpp, kPython };

// One site per test process, however often the suite runs in it; each test
// empties and seeds the tables again and makes its own database helper and
// engine over them.
class ClientTest : public ::testing::TestWithParam<ClientKind> {
  protected:
    static void SetUpTestSuite() {
        // A repeated suite finds the files in place and must not run the schema on them a second
        // time.
        if (site_) return;
        site_ = std::make_unique<TempDir>();
        ExecSql(site_->file("TRQDevice.db"), db::SchemaSql());
        ExecSql(site_->file("TRQDevice_history.db"), db::SchemaSql());
        // Relative paths opened by the code under test now land in the temporary folder. This
        // changes the whole process, not just this suite.
        ASSERT_EQ(::chdir(site_->path().c_str()), 0);
    }

    void SetUp() override {
        // Missing rows are retried by the database layer: no real pauses.
        SetTimeHooks({nullptr, [](std::chrono::microseconds) {}});
        main_path_ = site_->file("TRQDevice.db");
        std::ostringstream seed;
        // Emptying and seeding run as one transaction up to the COMMIT below. Clearing
        // sqlite_sequence makes automatically numbered rows start again in each test.
        seed << "BEGIN;"
             << "DELETE FROM device; DELETE FROM device_threshold; DELETE FROM alert; DELETE FROM "
                "device_dynamic_config;"
             << "DELETE FROM sqlite_sequence;"
             << "INSERT INTO "
                "device(data_id,dev_type,port,device_name,model,device_id,extra_para,threshold_setting) "
             << "VALUES(101,2,1,'ups','ups-a','d101','{}','" << kDeviceSetting << "');"
             << "INSERT INTO device_threshold(id,dev_type,var_name,setting) VALUES(1,'ups-a','volt','"
             << kVoltSetting << "');";
        // Multiples of 3 get status 1, and even ids get end status 3 with a restore time. So 45
        // has status 1 and no restore time, while 44 has status 0 and a restore time. Ids and
        // added times rise together, and the padding keeps the seconds at two digits.
        for (int i = 1; i <= kAlerts; ++i) {
            seed << "INSERT INTO "
                    "alert(id,data_id,level,signal_name,signal_id,subject,signal_index,status,end_status,"
                    "added_datetime,restore_datetime) VALUES("
                 << i << ",101,1,'信号" << i << "','0" << i << "','主题" << i << "',1,"
                 << (i % 3 == 0 ? 1 : 0) << "," << (i % 2 == 0 ? 3 : 0)
                 << ",'2024-03-01 10:00:" << (i < 10 ? "0" : "") << i << "',"
                 << (i % 2 == 0 ? "'2024-03-02 11:00:00'" : "NULL") << ");";
        }
        seed << "COMMIT;";
        // The seed must be in the file before the engine is built, because the engine reads the
        // model rules when it is made.
        ExecSql(main_path_, seed.str());

        db_ = std::make_unique<DatabaseHelper>(main_path_, site_->file("TRQDevice_history.db"));
        // The engine keeps using the database helper through the store and the pointer, so the
        // helper is made first and must outlive it.
        engine_ = std::make_unique<ThresholdController>(loop_, std::make_shared<DatabaseThresholdStore>(*db_),
                                                        db_.get());
        rpc::DaemonRpcServices::Links links;
        links.database = [this]() -> DatabaseHelper& { return *db_; };
        links.engine = [this]() -> ThresholdController& { return *engine_; };
        // This runs on a server thread while the test body runs on its own, which is why Record
        // takes a lock.
        links.notify_threshold_changed = [this] { Record("notify"); };
        // No device core or controller plug-in; the board and the cache are
        // real, the process-level actions a double.
        links.board = [this] { return &board_; };
        links.cache = [this] { return &cache_; };
        links.system = system_;
        // One services object is shared by every handler the maker builds, and the maker's copy of
        // the pointer keeps it alive as long as the server's settings do.
        auto services = std::make_shared<rpc::DaemonRpcServices>(links);
        server_ = std::make_unique<RpcTestServer>(
            [services] { return std::make_shared<ThriftServerHandler>(services); });
        // Waits for the port the system picked; 0 means that the server did not start listening in
        // time.
        port_ = server_->WaitListening();
        ASSERT_NE(port_, 0);
    }

    void TearDown() override {
        // The server stops first, so its loop has ended before the engine and database it calls
        // into are destroyed. The engine then goes before the helper it points to.
        server_.reset();
        engine_.reset();
        db_.reset();
        // The hooks are process-wide, so the one set in SetUp must not stay in place for other
        // tests.
        SetTimeHooks({});
    }

    void Record(const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex_);
        effects_.push_back(what);
    }
    // Taking also empties the list, so each check sees only the effects since the previous one.
    std::vector<std::string> TakeEffects() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(effects_, {});
    }

    // Runs the calls through the client under test; one result each.
    std::vector<Json::Value> Run(const std::string& calls_text) {
        // Parsed for the Python client as well, where only the number of calls is needed; the
        // script itself gets the raw text.
        const Json::Value calls = ParseJson(calls_text);
        std::vector<Json::Value> results;
        if (GetParam() == ClientKind::kCpp) {
            // All calls of one run share a connection and go out in order, so later calls can rely
            // on the effects of earlier ones.
            RpcClient client(port_);
            for (const auto& call : calls) results.push_back(CallCpp(*client.api, call));
        } else {
            // The script gets the generated module's folder, the port and the calls as arguments,
            // and the time limit keeps a hung client from blocking the suite.
            const auto r =
                RunProcess("/usr/bin/python3",
                           {TRQ_RPC_PY_CLIENT, TRQ_RPC_PY_GEN_DIR, std::to_string(port_), calls_text}, {},
                           std::chrono::seconds(120));
            EXPECT_TRUE(r.exited && r.status == 0) << r.err;
            // The script prints one JSON value per line, in the order of the calls.
            std::istringstream lines(r.out);
            for (std::string line; std::getline(lines, line);) results.push_back(ParseJson(line));
        }
        EXPECT_EQ(results.size(), calls.size());
        // Tests index the results directly, so a short list is filled up with nulls. A client that
        // dies after two of four calls then gives failed comparisons instead of reads past the
        // end.
        results.resize(calls.size());
        return results;
    }
    // The arguments are the text of a JSON array, pasted in as it is: "[1,false]" becomes
    // "args":[1,false]. The caller must therefore quote and escape any strings.
    Json::Value RunOne(const std::string& method, const std::string& args) {
        return Run(R"([{"method":")" + method + R"(","args":)" + args + "}]").front();
    }

    // Static, so the folder lasts beyond single tests and is still there while the process works
    // inside it.
    static inline std::unique_ptr<TempDir> site_;
    std::string main_path_;
    // Handed to the engine; the fixture itself does not run it.
    boost::asio::io_context loop_;
    std::unique_ptr<DatabaseHelper> db_;
    std::unique_ptr<ThresholdController> engine_;
    FakeBoardTree board_tree_;  // the board's files
    // Built from board_tree_, which has to stay declared above it.
    FsuBaseHAL board_{trq::test::TestHalEnv(board_tree_)};
    CacheHelper cache_{{"memcached", kFixtureMemcachedIp}};
    // Shared with the services, so a test can read the recorded calls after the server has used
    // it.
    std::shared_ptr<FakeSystemActions> system_ = std::make_shared<FakeSystemActions>();
    // Its handlers reach mutex_ and effects_ through Record. Those are declared later and so are
    // destroyed earlier, which makes the reset in TearDown necessary.
    std::unique_ptr<RpcTestServer> server_;
    int port_ = 0;
    std::mutex mutex_;
    std::vector<std::string> effects_;
};

using Effects = std::vector<std::string>;

TEST_P(ClientTest, DeviceThresholdFieldChangeReloadsTheDeviceRow) {
    // A new engine has no rules for the device yet, although its row holds a setting; the call
    // under test is what loads them.
    ASSERT_EQ(engine_->DeviceRules(101, "temp"), nullptr);
    // 4294967397 is 2^32 + 101, which would hit device 101 if the id were cut to 32 bits. Zero
    // answers 1; ids without a device row answer 2.
    const auto r = Run(R"([
        {"method":"DeviceThresholdFieldChange","args":[0,"temp"]},
        {"method":"DeviceThresholdFieldChange","args":[4294967397,"temp"]},
        {"method":"DeviceThresholdFieldChange","args":[555,"temp"]},
        {"method":"DeviceThresholdFieldChange","args":[-1,"temp"]}])");
    EXPECT_EQ(r, (std::vector<Json::Value>{1, 2, 2, 2}));
    EXPECT_EQ(TakeEffects(), Effects{});
    EXPECT_EQ(engine_->DeviceRules(101, "temp"), nullptr);

    // The field name does not select anything: "whatever" still loads the rules for temp from the
    // row.
    EXPECT_EQ(RunOne("DeviceThresholdFieldChange", R"([101,"whatever"])"), 0);
    EXPECT_EQ(TakeEffects(), Effects{"notify"});
    const auto rules = engine_->DeviceRules(101, "temp");
    ASSERT_NE(rules, nullptr);
    ASSERT_EQ(rules->size(), 1u);
    EXPECT_EQ(rules->front().type, "upper");
    EXPECT_EQ(rules->front().value, 40.0f);
}

TEST_P(ClientTest, DeviceThresholdChangeLoadsAndDropsModelRules) {
    // The engine read row 1 when it was made; the front end changes it.
    ASSERT_NE(engine_->ModelRules("ups-a", "volt"), nullptr);
    // Changes the row behind the engine's back, so the engine goes on with its old rule of 180
    // until it is told.
    ExecSql(main_path_,
            R"(UPDATE device_threshold SET setting='[{"type":"lower","level":2,"value":170}]' WHERE id=1;)");

    const auto r = Run(R"([
        {"method":"DeviceThresholdChange","args":[0,false]},
        {"method":"DeviceThresholdChange","args":[77,false]}])");
    EXPECT_EQ(r, (std::vector<Json::Value>{1, 2}));
    EXPECT_EQ(TakeEffects(), Effects{});

    // With false the row is read again and its rules replace the loaded ones, here 180 by 170 and
    // level 1 by 2.
    EXPECT_EQ(RunOne("DeviceThresholdChange", "[1,false]"), 0);
    EXPECT_EQ(TakeEffects(), Effects{"notify"});
    auto rules = engine_->ModelRules("ups-a", "volt");
    ASSERT_NE(rules, nullptr);
    EXPECT_EQ(rules->front().value, 170.0f);
    EXPECT_EQ(rules->front().level, 2);

    // With true the rules leave the engine even though row 1 is still in the table; this call
    // needs no deleted row.
    EXPECT_EQ(RunOne("DeviceThresholdChange", "[1,true]"), 0);
    EXPECT_EQ(TakeEffects(), Effects{"notify"});
    EXPECT_EQ(engine_->ModelRules("ups-a", "volt"), nullptr);
}

TEST_P(ClientTest, DeviceDynamicSettingChangeRebuildsLinkageRules) {
    // The engine's answer for a device that has no linkage rules.
    const std::string none = "没有配置规则";
    ASSERT_EQ(engine_->RunDynamicConfig(101), none);
    ExecSql(main_path_,
            "INSERT INTO device_dynamic_config(data_id,dc_name,dc_script,dc_config,ac_config) "
            "VALUES(101,'sum','1+2','[]','[]');");

    // The first id is 101 plus 2^32 and the last is the largest 64-bit number. All must be refused
    // and not wrapped onto an existing device, so 101 still has no rules afterwards.
    const auto r = Run(R"([
        {"method":"DeviceDynamicSettingChange","args":[4294967397]},
        {"method":"DeviceDynamicSettingChange","args":[-3]},
        {"method":"DeviceDynamicSettingChange","args":[9223372036854775807]}])");
    EXPECT_EQ(r, (std::vector<Json::Value>{2, 2, 2}));
    EXPECT_EQ(engine_->RunDynamicConfig(101), none);

    EXPECT_EQ(RunOne("DeviceDynamicSettingChange", "[101]"), 0);
    // The script 1+2 is evaluated when the rules run, which gives one entry named sum with the
    // value 3.
    const Json::Value result = ParseJson(engine_->RunDynamicConfig(101));
    ASSERT_TRUE(result.isArray()) << engine_->RunDynamicConfig(101);
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0]["name"].asString(), "sum");
    EXPECT_EQ(result[0]["value"].asDouble(), 3.0);

    // No test of 0: a set is built for it too (without a device row it runs
    // to the empty text).
    EXPECT_EQ(RunOne("DeviceDynamicSettingChange", "[0]"), 0);
    EXPECT_NE(engine_->RunDynamicConfig(0), none);
    // Unlike the threshold methods, a change of linkage rules sends no notification, even when it
    // succeeds.
    EXPECT_EQ(TakeEffects(), Effects{});
}

// A level the 32-bit field cannot hold is refused and nothing is stored; it
// never comes back as another number.
TEST_P(ClientTest, ModelAlarmSettingWithANumberBeyondItsFieldIsRefused) {
    // 9999999999999 is far above 2147483647, the largest 32-bit value. It is tried as a number in
    // level and as a string in timeout; the reads in the same run then show that neither key
    // changed.
    const auto r = Run(R"([
        {"method":"SetDevTypeAlertSetting","args":["ups-b","curr","[{\"type\":\"upper\",\"level\":9999999999999,\"value\":13}]"]},
        {"method":"SetDevTypeAlertSetting","args":["ups-a","volt","[{\"type\":\"lower\",\"level\":1,\"timeout\":\"9999999999999\"}]"]},
        {"method":"GetDevTypeAlertSetting","args":["ups-b","curr"]},
        {"method":"GetDevTypeAlertSetting","args":["ups-a","volt"]}])");
    EXPECT_EQ(r[0], -1);
    EXPECT_EQ(r[1], -1);
    EXPECT_EQ(r[2], Json::Value(Json::arrayValue));
    // This is still the seeded setting, with its string numbers converted and the signal name and
    // id, which it lacks, as empty strings.
    EXPECT_EQ(r[3], ParseJson(R"([{"type":"lower","level":1,"value":180.0,"msg":"low","signal_name":"",
                                   "signal_id":"","timeout":5}])"));
    EXPECT_EQ(QueryOne(main_path_, "SELECT count(*) FROM device_threshold WHERE dev_type='ups-b'"), "0");
    EXPECT_EQ(engine_->ModelRules("ups-b", "curr"), nullptr);
    EXPECT_EQ(TakeEffects(), Effects{});
}

// A level or timeout that holds no number is stored like any other setting;
// the engine refuses the unreadable rule, so the key keeps the rules it had.
TEST_P(ClientTest, ModelAlarmSettingWithALevelThatIsNoNumberIsStored) {
    // An array or object in place of a number passes the write check that refuses numbers too
    // large, so all three calls answer 0.
    const auto r = Run(R"([
        {"method":"SetDevTypeAlertSetting","args":["ups-a","volt","[{\"type\":\"lower\",\"level\":[1],\"value\":170}]"]},
        {"method":"SetDevTypeAlertSetting","args":["ups-a","volt","[{\"type\":\"lower\",\"level\":{\"n\":1}}]"]},
        {"method":"SetDevTypeAlertSetting","args":["ups-b","curr","[{\"type\":\"upper\",\"level\":1,\"timeout\":[30]}]"]}])");
    EXPECT_EQ(r, (std::vector<Json::Value>{0, 0, 0}));
    // The second write replaced the first in the same row, and the text is kept exactly as sent.
    EXPECT_EQ(QueryOne(main_path_, "SELECT setting FROM device_threshold WHERE dev_type='ups-a'"),
              R"([{"type":"lower","level":{"n":1}}])");
    EXPECT_EQ(QueryOne(main_path_, "SELECT count(*) FROM device_threshold WHERE dev_type='ups-b'"), "1");
    // The table and the engine now differ: the row holds the unreadable setting, while the engine
    // still applies the 180 it read when it was made.
    const auto volt = engine_->ModelRules("ups-a", "volt");
    ASSERT_NE(volt, nullptr);
    EXPECT_EQ(volt->front().value, 180.0f);
    // This key had no earlier rules to keep, so it stays without any although its row exists.
    EXPECT_EQ(engine_->ModelRules("ups-b", "curr"), nullptr);
    EXPECT_EQ(TakeEffects(), Effects{});
}

TEST_P(ClientTest, ModelAlarmSettingIsWrittenLoadedAndReadBack) {
    // The setting is JSON inside a JSON string, so it is quoted once more before it goes into the
    // argument list.
    EXPECT_EQ(RunOne("SetDevTypeAlertSetting",
                     std::string(R"(["ups-b","curr",)") + Json::valueToQuotedString(kCurrSetting) + "]"),
              0);
    EXPECT_EQ(TakeEffects(), Effects{});  // devices are not told
    EXPECT_EQ(QueryOne(main_path_,
                       "SELECT setting FROM device_threshold WHERE dev_type='ups-b' AND var_name='curr'"),
              kCurrSetting);
    const auto rules = engine_->ModelRules("ups-b", "curr");
    ASSERT_NE(rules, nullptr);
    // The stored value is the string "12.5", which the engine reads as a number.
    EXPECT_EQ(rules->front().value, 12.5f);

    // Overwriting keeps one row.
    EXPECT_EQ(RunOne("SetDevTypeAlertSetting",
                     R"(["ups-b","curr","[{\"type\":\"upper\",\"level\":3,\"value\":13}]"])"),
              0);
    EXPECT_EQ(QueryOne(main_path_, "SELECT count(*) FROM device_threshold WHERE dev_type='ups-b'"), "1");
    // The engine took the new value from the write itself, with no separate call to reload.
    EXPECT_EQ(engine_->ModelRules("ups-b", "curr")->front().value, 13.0f);

    const auto read = Run(R"([
        {"method":"GetDevTypeAlertSetting","args":["ups-a","volt"]},
        {"method":"GetDevTypeAlertSetting","args":["ups-b","curr"]},
        {"method":"GetDevTypeAlertSetting","args":["nope","volt"]}])");
    EXPECT_EQ(read[0], ParseJson(R"([{"type":"lower","level":1,"value":180.0,"msg":"low","signal_name":"",
                                      "signal_id":"","timeout":5}])"));
    // The overwriting setting names just type, level and value, so the other fields come back as
    // empty strings and a zero timeout, not as leftovers of the first setting.
    EXPECT_EQ(read[1], ParseJson(R"([{"type":"upper","level":3,"value":13.0,"msg":"","signal_name":"",
                                      "signal_id":"","timeout":0}])"));
    // An unknown model is an empty list, not an error.
    EXPECT_EQ(read[2], Json::Value(Json::arrayValue));
}

TEST_P(ClientTest, AlarmListIsPagedTwentyAtATime) {
    // The first argument picks the filter and the second is the number of alarms to skip, not a
    // page number: 20 starts the second page.
    const auto r = Run(R"([
        {"method":"GetAlertList","args":[0,0]},
        {"method":"GetAlertList","args":[0,20]},
        {"method":"GetAlertList","args":[0,40]},
        {"method":"GetAlertList","args":[1,0]},
        {"method":"GetAlertList","args":[1,20]},
        {"method":"GetAlertList","args":[5,0]},
        {"method":"GetAlertList","args":[0,45]}])");
    auto ids = [](const Json::Value& list) {
        std::vector<int> out;
        for (const auto& a : list) out.push_back(a["id"].asInt());
        return out;
    };
    // Counts down with both ends included, since the newest alarm comes first: range(45, 26) has
    // 20 ids.
    auto range = [](int from, int to) {
        std::vector<int> out;
        for (int i = from; i >= to; --i) out.push_back(i);
        return out;
    };
    EXPECT_EQ(ids(r[0]), range(45, 26));
    EXPECT_EQ(ids(r[1]), range(25, 6));
    EXPECT_EQ(ids(r[2]), range(5, 1));
    // The filter goes by status and not by restore time: 44 has been restored but has status 0, so
    // it is in this list.
    std::vector<int> open;
    for (int i = kAlerts; i >= 1; --i) {
        if (i % 3 != 0) open.push_back(i);
    }
    EXPECT_EQ(ids(r[3]), std::vector<int>(open.begin(), open.begin() + 20));
    EXPECT_EQ(ids(r[4]), std::vector<int>(open.begin() + 20, open.end()));
    // A filter of 5 gives the same list as 1.
    EXPECT_EQ(r[5], r[3]);
    // Skipping all 45 alarms leaves an empty page.
    EXPECT_EQ(r[6], Json::Value(Json::arrayValue));
    // Every field, the signal name as subject and the subject as msg; an
    // alarm still open has an empty restore time.
    EXPECT_EQ(r[0][0], ParseJson(R"({"id":45,"subject":"信号45","msg":"主题45","status":1,
                                     "added_datetime":"2024-03-01 10:00:45","restore_datetime":""})"));
    EXPECT_EQ(r[0][1], ParseJson(R"({"id":44,"subject":"信号44","msg":"主题44","status":0,
                                     "added_datetime":"2024-03-01 10:00:44","restore_datetime":"2024-03-02 11:00:00"})"));
}

// These calls answer 0 or an empty list without a plug-in. The checked temp of 50 lies above the
// 40 in the device's setting, yet the answer is 0 and no notification follows.
TEST_P(ClientTest, SmallMethods) {
    const auto r = Run(R"([
        {"method":"RefreshVDevice","args":[3]},
        {"method":"DriverControl","args":[3,"abc",7]},
        {"method":"GetPlugins","args":[2]},
        {"method":"DoBatchCheckThreshold","args":[101,[{"isCheckBool":false,"key":"temp","value":50.0,"level":0}]]},
        {"method":"RefreshNBImei","args":["8612"]}])");
    EXPECT_EQ(r, (std::vector<Json::Value>{0, 0, Json::Value(Json::arrayValue), 0, 0}));
    EXPECT_EQ(TakeEffects(), Effects{});
}

// Device commands before the device core has started answer -1; the box
// actions reach the board, the cache and the system actions.
TEST_P(ClientTest, DeviceCommandsAndBoxActions) {
    // Both keys are fixed names in the shared memcached, so they are emptied first; the texts read
    // back below then come from this run.
    ASSERT_TRUE(cache_.SetCacheText("s105", "", 60));
    ASSERT_TRUE(cache_.SetCacheText("s110", "", 60));
    // The board has two relays under its board root: DO 3, a file, and DO 5,
    // whose file is missing.
    Json::Value board;
    board["DO"][0]["index"] = 3;
    board["DO"][0]["dev"] = "/relay3";
    board["DO"][1]["index"] = 5;
    board["DO"][1]["dev"] = "/missing/relay5";
    // Loading succeeds although the second relay's file is missing; that shows up only when the
    // relay is switched.
    ASSERT_EQ(board_.LoadConfig(board), 0);
    board_tree_.Write("/relay3", "0");
    // In 5110 the 5 stands in front of code 110, which runs as the box action. For 106, a missing
    // value, an unknown or negative relay, a number too large and a relay without a file all
    // answer 1. Of the two times given to 107, just the form with dots and a dash is accepted.
    const auto r = Run(R"([
        {"method":"DoorControl","args":[101,1]},
        {"method":"DeviceIoControl","args":[101,3202,"p"]},
        {"method":"DeviceIoControl","args":[0,999,"p"]},
        {"method":"DeviceIoControl","args":[0,5110,""]},
        {"method":"DeviceIoControl","args":[0,105,""]},
        {"method":"DeviceIoControl","args":[0,106,"{\"doId\":3,\"value\":1}"]},
        {"method":"DeviceIoControl","args":[0,106,"{\"doId\":3}"]},
        {"method":"DeviceIoControl","args":[0,106,"{\"doId\":4,\"value\":0}"]},
        {"method":"DeviceIoControl","args":[0,106,"{\"doId\":99999999999,\"value\":0}"]},
        {"method":"DeviceIoControl","args":[0,106,"{\"doId\":4294967299,\"value\":0}"]},
        {"method":"DeviceIoControl","args":[0,106,"{\"doId\":-1,\"value\":0}"]},
        {"method":"DeviceIoControl","args":[0,106,"{\"doId\":5,\"value\":1}"]},
        {"method":"DeviceIoControl","args":[0,107,"2024-02-29 23:59:58"]},
        {"method":"DeviceIoControl","args":[0,107,"2024.02.29-23:59:58"]},
        {"method":"DeviceIoControl","args":[0,101,""]}])");
    EXPECT_EQ(r, (std::vector<Json::Value>{-1, -1, -1, 0, 0, 0, 1, 1, 1, 1, 1, 1, -1, 0, 0}));
    // Only the relay with a file was written, once.
    EXPECT_EQ(board_tree_.Read("/relay3"), "1");
    std::string text;
    EXPECT_TRUE(cache_.GetCacheValue("s110", text));
    EXPECT_EQ(text, "ostrel_su");
    EXPECT_TRUE(cache_.GetCacheValue("s105", text));
    EXPECT_EQ(text, "{\"AI\":{},\"DI\":{},\"DO\":{}}\n");
    const auto calls = system_->Calls();
    // The refused time must leave no trace, so these six calls belong to the accepted time and the
    // final exit.
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[0].rfind("SetSystemClock ", 0), 0u) << calls[0];
    // After the system clock, the hardware clock is opened, read, set and closed, with the same 7
    // passed through each step. Exit is recorded by the double, so the test process goes on.
    EXPECT_EQ(std::vector<std::string>(calls.begin() + 1, calls.end()),
              (std::vector<std::string>{"OpenRtc", "ReadRtc 7", "SetRtc 7", "CloseRtc 7", "Exit"}));
    EXPECT_EQ(TakeEffects(), Effects{});
}

// The names end up in the test names, as in Clients/ClientTest.SmallMethods/Cpp, so a failure
// shows which client it came from.
INSTANTIATE_TEST_SUITE_P(Clients, ClientTest, ::testing::Values(ClientKind::kCpp, ClientKind::kPython),
                         [](const auto& info) { return info.param == ClientKind::kCpp ? "Cpp" : "Python"; });

}  // namespace
}  // namespace trq::test
