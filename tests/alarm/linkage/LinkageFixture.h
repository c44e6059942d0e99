// Fixtures of the linkage tests: a site with the real database files, a
// value table standing in for the engine's lookup, a recording device
// controller, the simulated clock, and a listener for the alarm notices.
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "alarm/linkage/DynamicConfig.h"
#include "alarm/linkage/LinkageRegistry.h"
#include "core/TRQDeviceIoControl.h"
#include "db/AlertNotifier.h"
#include "north/HttpTool.h"
#include "tests/db/DbFixture.h"
#include "tests/support/HttpListener.h"
#include "tests/support/SimClock.h"

namespace trq::test {

struct SentCommand {
    unsigned data_id = 0;
    int code = 0;
    std::string input;
    int out_len = 0;
};

// The device core as the linkage actions see it: records each I/O control.
class RecordingControl final : public TRQDeviceIoControl {
  public:
    int DeviceIoControl(unsigned data_id, int code, const void* in, int in_len, void* out, int out_len,
                        int& ret) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // The output must arrive zeroed and as large as announced.
        int zero = 0;
        EXPECT_EQ(std::memcmp(out, &zero, 4), 0);
        EXPECT_EQ(ret, 0);
        sent_.push_back({data_id, code, std::string(static_cast<const char*>(in), in_len), out_len});
        return result;
    }
    std::vector<SentCommand> Take() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<SentCommand> out;
        out.swap(sent_);
        return out;
    }
    int result = 0;

    int DeviceIoControlWait(unsigned, int, std::string, int) override { return -1; }
    int SendSP(unsigned, int, const unsigned char*, unsigned, bool) override { return 0; }
    void LockSpPort(unsigned, bool) override {}
    int AddEventAlert(unsigned, const std::string&, const std::string&) override { return 0; }
    int SaveDeviceHistory(unsigned, const std::string&, const unsigned char*, unsigned) override { return 0; }
    int ReadDi(int) override { return 0; }
    float ReadAi(int) override { return 0.0f; }
    int SendDoData(int, char) override { return 0; }
    int SaveCache(const std::string&, const char*, unsigned, unsigned) override { return 0; }
    int SaveCache(const std::string&, const std::string&, unsigned) override { return 0; }
    int GetCacheValue(const std::string&, std::string&) override { return 0; }

  private:
    std::mutex mutex_;
    std::vector<SentCommand> sent_;
};

// Current signal values by (data_id, key); a missing one is offline.
class ValueTable {
  public:
    void Set(std::uint32_t data_id, const std::string& key, float v) {
        std::lock_guard<std::mutex> lock(mutex_);
        values_[{data_id, key}] = v;
    }
    float Get(std::uint32_t data_id, const std::string& key) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++lookups_[{data_id, key}];
        auto it = values_.find({data_id, key});
        if (it == values_.end()) throw std::out_of_range(std::to_string(data_id) + "数据未在线");
        return it->second;
    }
    int Lookups(std::uint32_t data_id, const std::string& key) {
        std::lock_guard<std::mutex> lock(mutex_);
        return lookups_[{data_id, key}];
    }

  private:
    std::mutex mutex_;
    std::map<std::pair<std::uint32_t, std::string>, float> values_;
    std::map<std::pair<std::uint32_t, std::string>, int> lookups_;
};

inline const bool kLinkageCurlReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;

class LinkageTest : public DbTest {
  protected:
    void SetUp() override {
        ASSERT_TRUE(kLinkageCurlReady);
        notifier = AlertNotifier::ForWebPort(listener.port(), trq::GetAlertUrlOverHttp);
        DbTest::SetUp();
        MakeRegistry();
    }
    // A registry with the option b_mode as the test set it.
    void MakeRegistry() {
        registry = std::make_unique<LinkageRegistry>(
            [this](std::uint32_t id, const std::string& key) { return values.Get(id, key); }, helper.get(),
            b_mode);
        registry->SetDeviceControl(control);
    }
    // The daemon's busy wait, for tests where several threads share the file
    // (the site's own helper fails a try at once on a locked file).
    void UseDaemonBusyTimeout() {
        registry.reset();
        helper = std::make_unique<DatabaseHelper>(main_path, history_path,
                                                  DatabaseHelper::kDefaultBusyTimeoutMs, notifier);
        MakeRegistry();
    }
    void TearDown() override {
        registry.reset();
        EXPECT_TRUE(notifier->WaitIdle(std::chrono::seconds(30)));
        DbTest::TearDown();
    }

    void AddDevice(std::uint32_t data_id) { ASSERT_GT(helper->AddDevice(data_id, 2, 1, "model", "{}"), 0); }
    std::uint32_t AddRow(std::uint32_t data_id, const std::string& name, const std::string& script,
                         const std::string& dc_config = "", const std::string& ac_config = "") {
        device_dynamic_config row;
        row.data_id = data_id;
        row.dc_name = name;
        row.dc_script = script;
        row.dc_config = dc_config;
        row.ac_config = ac_config;
        const unsigned id = helper->SaveObject(row);
        EXPECT_GT(id, 0u);
        return id;
    }
    // One check; the text parsed (null when the text is not JSON).
    Json::Value Check(std::uint32_t data_id) {
        last_text = registry->RunDynamicConfig(data_id);
        Json::Value root;
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        std::string errors;
        reader->parse(last_text.data(), last_text.data() + last_text.size(), &root, &errors);
        return root;
    }
    int OpenAlerts(std::uint32_t data_id) {
        return std::stoi(Main("SELECT count(*) FROM \"alert\" WHERE end_status = 0 AND data_id = " +
                              std::to_string(data_id)));
    }
    int AllAlerts() { return std::stoi(Main("SELECT count(*) FROM \"alert\"")); }
    void Advance(int seconds) { clock.Advance(std::chrono::seconds(seconds)); }

    SimClock clock;
    HttpListener listener;
    int b_mode = 1;
    ValueTable values;
    std::shared_ptr<RecordingControl> control = std::make_shared<RecordingControl>();
    std::unique_ptr<LinkageRegistry> registry;
    std::string last_text;
};

}  // namespace trq::test
