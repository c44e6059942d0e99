// The handler's mappings on a services double: how stored rows, including
// ones the front end should never write, become replies.
#include <gtest/gtest.h>
#include <json/json.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "rpc/ThriftServerHandler.h"
#include "tests/rpc/FakeRpcServices.h"

namespace trq::test {
namespace {

class HandlerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        services_ = std::make_shared<FakeRpcServices>();
        services_->devices[9] = rpc::DeviceRow{"ups-a", R"({"temp":[]})"};
        services_->thresholds[7] = rpc::ThresholdRow{7, "ups-a", "temp", "[]"};
        handler_ = std::make_unique<ThriftServerHandler>(services_);
    }
    std::shared_ptr<FakeRpcServices> services_;
    std::unique_ptr<ThriftServerHandler> handler_;
};

// The reload paths themselves run against the real database and engine in
// rpc_client_test; here only what a real database cannot easily show.
TEST_F(HandlerTest, FailedStoreAnswersMinusOneAndLoadsNothing) {
    services_->store_fails = true;
    EXPECT_EQ(handler_->SetDevTypeAlertSetting("m", "v", "[1]"), -1);
    for (const auto& call : services_->Calls()) EXPECT_EQ(call.rfind("Load", 0), std::string::npos) << call;
}

struct SettingCase {
    const char* what;
    std::string setting;
    std::vector<trq_api::TRQAlertSetting> expected;
};

trq_api::TRQAlertSetting Setting(std::string type, int level, double value, std::string msg, std::string name,
                                 std::string id, int timeout) {
    trq_api::TRQAlertSetting s;
    s.type = std::move(type);
    s.level = level;
    s.value = value;
    s.msg = std::move(msg);
    s.signal_name = std::move(name);
    s.signal_id = std::move(id);
    s.timeout = timeout;
    return s;
}

TEST_F(HandlerTest, GetDevTypeAlertSettingMapsEveryRule) {
    const std::vector<SettingCase> cases = {
        {"texts for numbers, no timeout",
         R"([{"type":">","level":"2","value":"45.5","msg":"hot"}])",
         {Setting(">", 2, 45.5, "hot", "", "", 0)}},
        {"numbers, timeout 30",
         R"([{"type":"<","level":2,"value":-3.25,"signal_name":"t","signal_id":"017","timeout":30}])",
         {Setting("<", 2, -3.25, "", "t", "017", 30)}},
        {"null timeout, bad numbers",
         R"([{"level":"x","value":"y","timeout":null}])",
         {Setting("", 0, 0, "", "", "", 0)}},
        {"null element",
         "[null, {\"level\":1}]",
         {Setting("", 0, 0, "", "", "", 0), Setting("", 1, 0, "", "", "", 0)}},
        {"object read member by member in key order",
         R"({"b":{"level":2},"a":{"level":1}})",
         {Setting("", 1, 0, "", "", "", 0), Setting("", 2, 0, "", "", "", 0)}},
        {"not JSON", "[{", {}},
        {"empty text", "", {}},
        {"a number has no elements", "42", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        services_->thresholds[3] = rpc::ThresholdRow{3, "ups-b", "volt", c.setting};
        testing::internal::CaptureStdout();
        std::vector<trq_api::TRQAlertSetting> got;
        handler_->GetDevTypeAlertSetting(got, "ups-b", "volt");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "GetDevTypeAlertSetting ok\n");
        EXPECT_EQ(got, c.expected);
    }
}

TEST_F(HandlerTest, GetDevTypeAlertSettingFailures) {
    testing::internal::CaptureStdout();
    std::vector<trq_api::TRQAlertSetting> got;
    handler_->GetDevTypeAlertSetting(got, "nope", "volt");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "GetDevTypeAlertSetting fail\n");
    EXPECT_TRUE(got.empty());

    for (const char* setting : {"[[1]]", "[5]", R"([{"type":[1]}])", R"([{"level":{"a":1}}])"}) {
        SCOPED_TRACE(setting);
        services_->thresholds[3] = rpc::ThresholdRow{3, "ups-b", "volt", setting};
        EXPECT_THROW(handler_->GetDevTypeAlertSetting(got, "ups-b", "volt"), Json::LogicError);
    }
}

TEST_F(HandlerTest, GetAlertListMapsRows) {
    using boost::posix_time::ptime;
    using boost::posix_time::time_from_string;
    rpc::AlertRow open{11,          "温度过高", "机房温度 41", 0, time_from_string("2024-02-29 23:59:58.250"),
                       std::nullopt};
    rpc::AlertRow closed{
        10, "n", "s", 1, time_from_string("2024-01-02 03:04:05"), time_from_string("2024-01-02 04:05:06")};
    rpc::AlertRow odd{9, "", "", 0, ptime(), ptime(boost::posix_time::pos_infin)};
    services_->alerts = {open, closed, odd};

    std::vector<trq_api::TRQAlert> got;
    handler_->GetAlertList(got, 5, 40);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].id, 11);
    EXPECT_EQ(got[0].subject, "温度过高");
    EXPECT_EQ(got[0].msg, "机房温度 41");
    EXPECT_EQ(got[0].status, 0);
    EXPECT_EQ(got[0].added_datetime, "2024-02-29 23:59:58");
    EXPECT_EQ(got[0].restore_datetime, "");
    EXPECT_EQ(got[1].status, 1);
    EXPECT_EQ(got[1].added_datetime, "2024-01-02 03:04:05");
    EXPECT_EQ(got[1].restore_datetime, "2024-01-02 04:05:06");
    EXPECT_EQ(got[2].added_datetime, "not-a-date-time");
    EXPECT_EQ(got[2].restore_datetime, "+infinity");
}

TEST_F(HandlerTest, SmallMethods) {
    EXPECT_EQ(handler_->RefreshVDevice(4), 0);
    EXPECT_EQ(handler_->DoBatchCheckThreshold(4, {trq_api::RuleValue()}), 0);
    EXPECT_EQ(handler_->RefreshNBImei("x"), 0);
    std::vector<trq_api::TRQPlugin> plugins;
    handler_->GetPlugins(plugins, 2);
    EXPECT_TRUE(plugins.empty());
    testing::internal::CaptureStdout();
    EXPECT_EQ(handler_->DriverControl(3, "abc", 7), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ThriftServerHandler::DriverControl model:abc action:7\n");
    EXPECT_TRUE(services_->Calls().empty());
}

}  // namespace
}  // namespace trq::test
