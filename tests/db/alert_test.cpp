// Alarms: raising, ending, listing, and the notification of the web front
// end at a real HTTP listener on loopback web_port.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

#include "tests/db/AlertFixture.h"
#include "tests/support/OutputCapture.h"

namespace trq::test {
namespace {

using namespace std::chrono_literals;

using AlertTest = AlertSiteTest;

TEST_F(AlertTest, RejectedArgumentsStoreNothing) {
    EXPECT_EQ(helper->AddAlert(1, 0, "n", "i", "s", 1), 0);
    EXPECT_EQ(helper->AddAlert(1, 1, "", "i", "s", 1), 0);
    EXPECT_EQ(helper->AddAlert(1, 1, "n", "", "s", 1), 0);
    EXPECT_EQ(helper->RestoreAlert(1, 0, "i", 1), 0);
    EXPECT_EQ(helper->RestoreAlert(1, 1, "", 1), 0);
    EXPECT_EQ(Main("SELECT count(*) FROM \"alert\""), "0");
    EXPECT_TRUE(Paths().empty());
}

TEST_F(AlertTest, RaiseThenEndNotifiesEachChange) {
    trq::test::OutputCapture capture;
    EXPECT_EQ(helper->AddAlert(3000000000u, 2, "温度过高", "001", "subject", 1005), 1);
    ASSERT_TRUE(listener.WaitForRequests(1));
    ASSERT_TRUE(notifier->WaitIdle(30s));
    const std::string out = capture.Out();
    const std::string url = "http://127.0.0.1:" + std::to_string(WebPort()) + "/welcome/upload_alert/id/1";
    EXPECT_EQ(out,
              "DatabaseHelper::AddAlert 3000000000 level:2 signal_name:温度过高 signal_id:001\n"
              "DatabaseHelper::AddAlert 3000000000\n"
              "in AddAlert\n" +
                  url + " done \n");

    const std::string open = Main(
        "SELECT "
        "\"id\",\"data_id\",\"level\",\"signal_name\",\"signal_id\",\"subject\",\"signal_index\",\"status\","
        "\"end_status\",\"restore_datetime\" FROM \"alert\"");
    EXPECT_EQ(open, "1|3000000000|2|温度过高|001|subject|5|0|0|NULL");
    const std::regex whole_seconds(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");
    EXPECT_TRUE(std::regex_match(Main("SELECT \"added_datetime\" FROM \"alert\""), whole_seconds));

    // Index 5 and 1005 name the same alarm: already open, nothing stored or sent.
    EXPECT_EQ(helper->AddAlert(3000000000u, 2, "温度过高", "001", "other text", 5), 1);
    EXPECT_TRUE(helper->HasAlert(3000000000u, 2, "001", 5));
    EXPECT_FALSE(helper->HasAlert(3000000000u, 3, "001", 5));
    EXPECT_EQ(Main("SELECT count(*) FROM \"alert\""), "1");

    EXPECT_EQ(helper->RestoreAlert(3000000000u, 2, "001", 1005), 1);
    EXPECT_EQ(Main("SELECT \"end_status\",typeof(\"restore_datetime\") FROM \"alert\""), "3|text");
    EXPECT_TRUE(std::regex_match(Main("SELECT \"restore_datetime\" FROM \"alert\""), whole_seconds));
    EXPECT_FALSE(helper->HasAlert(3000000000u, 2, "001", 5));

    // Nothing open any more: 1, no change, no notification.
    EXPECT_EQ(helper->RestoreAlert(3000000000u, 2, "001", 5), 1);
    // A new raise after the end opens a new row.
    EXPECT_EQ(helper->AddAlert(3000000000u, 2, "温度过高", "001", "again", 5), 1);
    EXPECT_EQ(Main("SELECT group_concat(\"end_status\") FROM \"alert\""), "3,0");
    EXPECT_EQ(Paths(), (std::vector<std::string>{Get(1), Get(1), Get(2)}));
}

TEST_F(AlertTest, AnotherLevelIsAnotherAlarm) {
    EXPECT_EQ(helper->AddAlert(7, 1, "n", "i", "s", 1), 1);
    EXPECT_EQ(helper->AddAlert(7, 2, "n", "i", "s", 1), 1);
    EXPECT_EQ(Main("SELECT count(*) FROM \"alert\" WHERE \"end_status\"=0"), "2");
    EXPECT_EQ(Paths(), (std::vector<std::string>{Get(1), Get(2)}));
}

TEST_F(AlertTest, RestoreEndsEveryOpenRowWithOneNotification) {
    Main(
        "INSERT INTO \"alert\" VALUES (NULL,7,1,'n','i','',5,0,0,'2026-06-01 08:30:05',NULL),"
        "(NULL,7,1,'n','i','',5,0,0,'2026-06-01 08:30:06',NULL),(NULL,7,1,'n','j','',5,0,0,NULL,NULL)");
    EXPECT_EQ(helper->RestoreAlert(7, 1, "i", 1005), 1);
    EXPECT_EQ(Main("SELECT group_concat(\"end_status\") FROM \"alert\""), "3,3,0");
    // The rows keep their begin times.
    EXPECT_EQ(Main("SELECT \"added_datetime\" FROM \"alert\" WHERE \"id\"=2"), "2026-06-01 08:30:06");
    EXPECT_EQ(Paths(), (std::vector<std::string>{Get(2)}));
}

// A row whose begin time the front end wrote unreadably is still found and ended.
TEST_F(AlertTest, MalformedTimeDoesNotHideAnOpenAlarm) {
    Main("INSERT INTO \"alert\" VALUES (NULL,7,1,'n','i','',1,0,0,'0000-00-00 00:00:00',NULL)");
    EXPECT_EQ(helper->AddAlert(7, 1, "n", "i", "s", 1), 1);
    EXPECT_EQ(helper->GetAlertList(0, 0).size(), 1u);
    EXPECT_EQ(helper->RestoreAlert(7, 1, "i", 1), 1);
    EXPECT_EQ(Main("SELECT count(*) FROM \"alert\" WHERE \"end_status\"=3"), "1");
}

// Ending an alarm writes only the end state and the restore time: every
// other column keeps the text the front end stored, readable or not.
TEST_F(AlertTest, EndingAnAlarmKeepsEveryOtherColumnAsStored) {
    const std::vector<std::string> begins = {
        "'0000-00-00 00:00:00'",    "'2026-06-01T08:30:05'", "'2026-06-01'", "'2026/06/01 08:30:05'",
        "'2026-06-01 08:30:05.25'", "'2026-06-01 08:30:05'", "NULL"};
    for (const auto& begin : begins) {
        Main("INSERT INTO \"alert\" VALUES (NULL,7,1,'n','i','s',5,0,0," + begin + ",NULL)");
    }
    const std::string kept =
        "SELECT "
        "group_concat(quote(\"data_id\")||quote(\"level\")||quote(\"signal_name\")||quote(\"signal_id\")"
        "||quote(\"subject\")||quote(\"signal_index\")||quote(\"status\")||quote(\"added_datetime\"),';') "
        "FROM \"alert\"";
    const std::string before = Main(kept);
    EXPECT_EQ(helper->RestoreAlert(7, 1, "i", 5), 1);
    EXPECT_EQ(Main(kept), before);
    EXPECT_EQ(Main("SELECT count(*) FROM \"alert\" WHERE \"end_status\"=3"), std::to_string(begins.size()));
    const std::regex whole_seconds(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");
    for (const auto& begin : begins) {
        SCOPED_TRACE(begin);
        EXPECT_EQ(
            Main("SELECT quote(\"added_datetime\") FROM \"alert\" WHERE \"added_datetime\" IS " + begin),
            begin);
        EXPECT_TRUE(std::regex_match(
            Main("SELECT \"restore_datetime\" FROM \"alert\" WHERE \"added_datetime\" IS " + begin),
            whole_seconds));
    }
    EXPECT_EQ(Paths(), (std::vector<std::string>{Get(static_cast<int>(begins.size()))}));
}

TEST_F(AlertTest, EventsAreStoredEveryTimeWithoutNotification) {
    EXPECT_EQ(helper->AddEventAlert(9, "门禁", "刷卡"), 1);
    EXPECT_EQ(helper->AddEventAlert(9, "门禁", "刷卡"), 1);
    EXPECT_EQ(
        Main("SELECT \"level\",\"signal_id\",\"signal_index\",\"status\",\"end_status\",\"signal_name\" "
             "FROM \"alert\""),
        "1|1|1|0|0|门禁\n1|1|1|0|0|门禁");
    EXPECT_TRUE(Paths().empty());
}

TEST_F(AlertTest, AlertListPages) {
    std::string values;
    for (int i = 1; i <= 45; ++i) {
        values += (i > 1 ? "," : "") + std::string("(NULL,1,1,'n','i','',1,") + (i % 3 == 0 ? "1" : "0") +
                  ",0,NULL,NULL)";
    }
    Main("INSERT INTO \"alert\" VALUES " + values);
    const auto ids = [&](int status, int offset) {
        std::vector<unsigned> v;
        for (const auto& a : helper->GetAlertList(status, offset)) v.push_back(a->id);
        return v;
    };
    const auto all = ids(0, 0);
    ASSERT_EQ(all.size(), 20u);
    EXPECT_EQ(all.front(), 45u);
    EXPECT_EQ(all.back(), 26u);
    EXPECT_EQ(ids(0, -5), all);  // a negative offset gives the first page

    // status != 0: only rows whose status is 0 (ids not divisible by 3), 21st to 30th newest.
    std::vector<unsigned> status0;
    for (unsigned id = 45; id >= 1; --id) {
        if (id % 3 != 0) status0.push_back(id);
    }
    const auto page2 = ids(1, 20);
    EXPECT_EQ(page2, std::vector<unsigned>(status0.begin() + 20, status0.end()));
    EXPECT_EQ(ids(7, 0), std::vector<unsigned>(status0.begin(), status0.begin() + 20));
}

TEST_F(AlertTest, ConcurrentRaisesOfOneAlarmOpenOneRow) {
    trq::test::OutputCapture capture;
    std::vector<std::thread> threads;
    std::atomic<int> ones{0};
    for (int i = 0; i < 16; ++i) {
        threads.emplace_back([&] { ones += helper->AddAlert(11, 1, "n", "i", "s", 1); });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ones, 16);
    EXPECT_EQ(Main("SELECT count(*) FROM \"alert\""), "1");
    EXPECT_EQ(Paths(), (std::vector<std::string>{Get(1)}));
    capture.Stop();
}

// A full queue drops and counts instead of piling up: one line when the
// dropping starts, one that counts what was dropped once it has room again.
TEST(AlertNotifierTest, FullQueueDropsAndCounts) {
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::vector<int> sent;
    int started = 0;
    AlertNotifier notifier(
        2,
        [&](int id) {
            std::unique_lock<std::mutex> lock(m);
            ++started;
            cv.notify_all();
            cv.wait(lock, [&] { return release; });
            sent.push_back(id);
            return 0;
        },
        1);
    trq::test::OutputCapture capture;
    EXPECT_TRUE(notifier.Enqueue(1));
    {
        // The one sender holds id 1 (the limit only bounds a hung test).
        std::unique_lock<std::mutex> lock(m);
        EXPECT_TRUE(cv.wait_for(lock, 60s, [&] { return started == 1; }));
    }
    int queued = 0;
    for (int id = 2; id <= 10; ++id) queued += notifier.Enqueue(id);
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(notifier.WaitIdle(30s));
    EXPECT_TRUE(notifier.Enqueue(11));  // room again
    ASSERT_TRUE(notifier.WaitIdle(30s));
    const std::string out = capture.Out();
    // Two queued behind the one in flight; the rest dropped, in order kept.
    EXPECT_EQ(queued, 2);
    EXPECT_EQ(notifier.Dropped(), 7u);
    EXPECT_EQ(sent, (std::vector<int>{1, 2, 3, 11}));
    EXPECT_EQ(
        Occurrences(out,
                    "alert notification queue full, dropped id 4; further notifications are dropped until "
                    "it has room\n"),
        1)
        << out;
    EXPECT_EQ(Occurrences(out, "alert notification queue has room again: 7 notifications dropped\n"), 1)
        << out;
    EXPECT_EQ(Occurrences(out, "alert notification queue"), 2) << out;
}

// A front end that needs 6 s for each notification (it forwards the alarm
// upstream) while three alarms are stored at once: the three requests are
// under way together, none waits behind another, and each gets its answer
// (none is cut off by a time-out shorter than the front end's work).
TEST(AlertNotifierTest, NotificationsToASlowFrontEndGoTogetherAndAreEachAnswered) {
    static const bool curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    ASSERT_TRUE(curl_ready);
    HttpListener front_end;
    front_end.Delay(6s);
    const auto notifier = AlertNotifier::ForWebPort(front_end.port(), GetAlertUrlOverHttp);
    trq::test::OutputCapture capture;
    for (int id : {21, 22, 23}) ASSERT_TRUE(notifier->Enqueue(id));
    ASSERT_TRUE(notifier->WaitIdle(120s));
    capture.Stop();
    const auto requests = front_end.Requests();
    ASSERT_EQ(requests.size(), 3u);
    int most_at_once = 0;
    std::vector<std::string> paths;
    for (const auto& r : requests) {
        most_at_once = std::max(most_at_once, r.overlapping);
        EXPECT_TRUE(r.answered) << r.request_line << ": the client gave up before the answer";
        paths.push_back(r.request_line);
    }
    EXPECT_EQ(most_at_once, 3);  // the third arrived before the first was answered
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"GET /welcome/upload_alert/id/21 HTTP/1.1",
                                               "GET /welcome/upload_alert/id/22 HTTP/1.1",
                                               "GET /welcome/upload_alert/id/23 HTTP/1.1"}));
}

// The changes of one alarm go one after the other, in order, while other
// alarms' notifications go beside them.
TEST(AlertNotifierTest, ChangesOfOneAlarmGoInOrderOthersBesideThem) {
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::vector<std::string> events;  // "start 5", "end 5", ...
    AlertNotifier notifier(100, [&](int id) {
        std::unique_lock<std::mutex> lock(m);
        events.push_back("start " + std::to_string(id));
        cv.notify_all();
        if (id == 5) cv.wait(lock, [&] { return release; });
        events.push_back("end " + std::to_string(id));
        return 0;
    });
    trq::test::OutputCapture capture;
    for (int id : {5, 5, 6, 5}) EXPECT_TRUE(notifier.Enqueue(id));
    {
        std::unique_lock<std::mutex> lock(m);
        // The limit only bounds a hung test.
        const bool beside = cv.wait_for(lock, 60s, [&] {
            return std::count(events.begin(), events.end(), "end 6") == 1 &&
                   std::count(events.begin(), events.end(), "start 5") >= 1;
        });
        EXPECT_TRUE(beside) << "another alarm's notification waited behind a slow one";
        EXPECT_EQ(std::count(events.begin(), events.end(), "start 5"), 1);  // the next change of 5 waits
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(notifier.WaitIdle(30s));
    std::vector<std::string> of5;
    for (const auto& e : events)
        if (e.back() == '5') of5.push_back(e);
    EXPECT_EQ(of5, (std::vector<std::string>{"start 5", "end 5", "start 5", "end 5", "start 5", "end 5"}));
}

// The port form sends each id's upload address at that port (8 here is a
// port, not a capacity), through the request it is handed (two alarms' side
// by side, in no set order).
TEST(AlertNotifierTest, ForWebPortGetsEachIdsUploadAddressAtThatPort) {
    std::mutex m;
    std::vector<std::string> urls;
    const auto notifier = AlertNotifier::ForWebPort(8, [&](const std::string& url) {
        std::lock_guard<std::mutex> lock(m);
        urls.push_back(url);
    });
    trq::test::OutputCapture capture;
    ASSERT_TRUE(notifier->Enqueue(5));
    ASSERT_TRUE(notifier->Enqueue(17));
    ASSERT_TRUE(notifier->WaitIdle(30s));
    capture.Stop();
    std::lock_guard<std::mutex> lock(m);
    std::sort(urls.begin(), urls.end());
    EXPECT_EQ(urls, (std::vector<std::string>{"http://127.0.0.1:8/welcome/upload_alert/id/17",
                                              "http://127.0.0.1:8/welcome/upload_alert/id/5"}));
    const std::string out = capture.Out();
    EXPECT_NE(out.find("in AddAlert\n"), std::string::npos);
    EXPECT_NE(out.find("http://127.0.0.1:8/welcome/upload_alert/id/17 done \n"), std::string::npos);
}

// A notifier without a request is refused when it is made, not on its thread.
TEST(AlertNotifierTest, ARequestIsRequiredWhenMade) {
    EXPECT_THROW(AlertNotifier(4, std::function<int(int)>()), std::invalid_argument);
    EXPECT_THROW(AlertNotifier::ForWebPort(80, AlertUrlGet()), std::invalid_argument);
}

}  // namespace
}  // namespace trq::test
