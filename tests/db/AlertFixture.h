// A database site whose alarm notifications reach a real HTTP listener on
// loopback at the notifier's web_port, for the tests of storing alarms.
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "db/AlertNotifier.h"
#include "north/HttpTool.h"
#include "tests/db/DbFixture.h"
#include "tests/support/HttpListener.h"
#include "tests/support/OutputCapture.h"

namespace trq::test {

class AlertSiteTest : public DbTest {
  protected:
    void SetUp() override {
        static const bool curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
        ASSERT_TRUE(curl_ready);
        notifier = AlertNotifier::ForWebPort(WebPort(), GetAlertUrlOverHttp);
        DbTest::SetUp();  // every helper the test makes notifies through it
    }
    void TearDown() override {
        helper.reset();  // stops its thread of alarm writes kept for later
        ASSERT_TRUE(notifier->WaitIdle(std::chrono::seconds(30)));
        DbTest::TearDown();
    }
    int WebPort() const { return listener.port(); }
    // Requests received once every queued notification has been sent, by
    // alarm id: one alarm's changes in the order sent (different alarms'
    // notifications go side by side, in no set order).
    std::vector<std::string> Paths() {
        EXPECT_TRUE(notifier->WaitIdle(std::chrono::seconds(30)));
        std::vector<std::string> v;
        for (const auto& r : listener.Requests()) v.push_back(r.request_line);
        std::stable_sort(v.begin(), v.end(),
                         [](const std::string& a, const std::string& b) { return IdIn(a) < IdIn(b); });
        return v;
    }
    // The alarm id of a notification's request line.
    static long IdIn(const std::string& request_line) {
        const std::string key = "/id/";
        const std::size_t at = request_line.find(key);
        return at == std::string::npos ? -1
                                       : std::strtol(request_line.c_str() + at + key.size(), nullptr, 10);
    }
    static std::string Get(int id) {
        return "GET /welcome/upload_alert/id/" + std::to_string(id) + " HTTP/1.1";
    }

    HttpListener listener;
};

}  // namespace trq::test
