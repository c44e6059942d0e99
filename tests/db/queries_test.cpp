// Configuration keys, device rows, threshold rule sets, linkage rules and
// door-access data, and the start-up overrides taken from the key table.
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "db/ConfigKeys.h"
#include "tests/db/DbFixture.h"
#include "tests/support/OutputCapture.h"

namespace trq::test {
namespace {

using namespace std::chrono_literals;

class QueriesTest : public DbTest {};

// A missing key is created with an empty value at the cost of one pause. The second read finds
// that row, so it returns the same text without a pause.
TEST_F(QueriesTest, GetConfigKeyCreatesAMissingKeyOnce) {
    PauseRecorder pauses;
    EXPECT_EQ(helper->GetConfigKey("sp3"), "");
    EXPECT_EQ(pauses.Count(), 1u);
    EXPECT_EQ(Main("SELECT \"key\"||'='||\"value\" FROM \"config\""), "sp3=");
    pauses.Clear();
    EXPECT_EQ(helper->GetConfigKey("sp3"), "");
    EXPECT_EQ(pauses.Count(), 0u);

    // Eight threads ask for the same missing key. One row at the end means that looking and
    // inserting act as one step; otherwise two threads could both find nothing and both insert.
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&] { helper->GetConfigKey("device_no"); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(Main("SELECT count(*) FROM \"config\" WHERE \"key\"='device_no'"), "1");
}

// Both calls return 1, so the result does not tell an insert from an update. The id staying 1
// shows that the second call changed the row in place.
TEST_F(QueriesTest, SetConfigKeyInsertsThenUpdates) {
    EXPECT_EQ(helper->SetConfigKey("SUId", "a"), 1);
    EXPECT_EQ(helper->SetConfigKey("SUId", "b"), 1);
    EXPECT_EQ(Main("SELECT \"id\",\"value\" FROM \"config\""), "1|b");
    EXPECT_EQ(helper->GetConfigKey("SUId"), "b");
}

TEST(ConfigKeys, BMode) {
    struct Case {
        const char* value;
        int current;
        int expected;
    };
    // The first two cases start from the other mode, so the result must come from the text. Any
    // other text keeps the current mode, and case counts: "Dalvent" leaves 1 where "dalvent" gives
    // 2.
    for (const Case& c : {Case{"dalvent", 1, 2}, Case{"ostrel", 2, 1}, Case{"", 2, 2}, Case{"other", 1, 1},
                          Case{"Dalvent", 1, 1}}) {
        EXPECT_EQ(BModeFromConfig(c.value, c.current), c.expected) << c.value;
    }
}

TEST(ConfigKeys, DeviceNo) {
    struct Case {
        const char* value;
        int expected;
    };
    // Only an empty value falls back to the current number, here 7. Text without a leading number
    // gives 0, leading zeros stay decimal, and reading stops at the first character that is no
    // digit, so " 42x" gives 42.
    for (const Case& c : {Case{"0012", 12}, Case{"abc", 0}, Case{"", 7}, Case{" 42x", 42}, Case{"-3", -3}}) {
        EXPECT_EQ(DeviceIdFromConfig(c.value, 7), c.expected) << c.value;
    }
}

// A device number outside int holds no number: cut, 4294967308 would be 12.
TEST(ConfigKeys, DeviceNoPastIntGivesNoNumber) {
    struct Case {
        const char* value;
        int expected;
    };
    // 4294967308 is 2^32 + 12. 9223372036854775808 is 2^63, one past the signed 64-bit range, so a
    // wider integer alone would not catch it. The last two cases are the limits of int and must
    // still be accepted.
    for (const Case& c : {Case{"4294967308", 0}, Case{"-2147483649", 0}, Case{"9223372036854775808", 0},
                          Case{"-9223372036854775809", 0}, Case{"99999999999999999999x", 0},
                          Case{"2147483647", 2147483647}, Case{"-2147483648", INT_MIN}}) {
        EXPECT_EQ(DeviceIdFromConfig(c.value, 7), c.expected) << c.value;
    }
}

TEST_F(QueriesTest, StartupKeysFromTheTable) {
    Main("INSERT INTO \"config\" VALUES (NULL,'b_mode','dalvent'),(NULL,'device_no','0012')");
    // Both calls pass 1 as the current value, so 2 and 12 can come only from the table.
    EXPECT_EQ(BModeFromConfig(helper->GetConfigKey("b_mode"), 1), 2);
    EXPECT_EQ(DeviceIdFromConfig(helper->GetConfigKey("device_no"), 1), 12);
}

// The daemon's helper uses the two files of the working directory.
TEST_F(QueriesTest, DaemonHelperUsesTheWorkingDirectory) {
    TempDir site;
    const std::string main_file = site.file("TRQDevice.db"), history_file = site.file("TRQDevice_history.db");
    // Both files get their tables before the helper opens them.
    MakeDatabaseFile(main_file);
    MakeDatabaseFile(history_file);
    SqliteTool(main_file, "INSERT INTO \"config\" VALUES (NULL,'b_mode','ostrel')");
    // The working directory belongs to the whole process, so it is saved here and put back before
    // site goes out of scope and before other tests run.
    const std::string previous = std::filesystem::current_path();
    std::filesystem::current_path(site.path());
    {
        // The inner block ends the helper while the directory is still site, so its relative file
        // names keep their meaning for as long as it lives.
        DatabaseHelper daemon_helper(nullptr);  // notifies nothing
        EXPECT_EQ(daemon_helper.GetConfigKey("b_mode"), "ostrel");
        device_history h;
        EXPECT_EQ(daemon_helper.SaveHistoryObject(h), 1u);
    }
    std::filesystem::current_path(previous);
    // Reading the file by its full path proves that the row went into the history file of site,
    // not into the fixture's.
    EXPECT_EQ(SqliteTool(history_file, "SELECT count(*) FROM \"device_history\""), "1");
}

TEST_F(QueriesTest, DeviceRows) {
    EXPECT_EQ(helper->AddDevice(1, 2, 1, "m1", "{\"a\":1}"), 1);
    EXPECT_EQ(helper->AddDevice(2, 2, 1, "m2", "{}"), 1);
    EXPECT_EQ(helper->AddDevice(3, 0, 1, "m3", "{}"), 1);
    EXPECT_EQ(helper->AddDevice(4, 1, 2, "m4", "{}"), 1);
    // The arguments are data_id, dev_type, port, model and extra_para. The columns they do not
    // cover, device_name, device_id and threshold_setting, are stored as empty text.
    EXPECT_EQ(Main("SELECT * FROM \"device\" WHERE \"id\"=1"), "1|1|2|1||m1||{\"a\":1}|");

    PauseRecorder pauses;
    // Both values must match: devices 1 and 2 are of type 2 on port 1 and go, while device 3
    // differs in type and device 4 in type and port.
    helper->RemoveDeviceTypePort(2, 1);
    EXPECT_EQ(Main("SELECT group_concat(\"data_id\") FROM \"device\""), "3,4");
    // The list names the devices to keep. Device 3 is not on it and goes; 99 has no row and none
    // is made for it.
    helper->RemoveDeviceNotInRange({4, 99});
    EXPECT_EQ(Main("SELECT group_concat(\"data_id\") FROM \"device\""), "4");
    EXPECT_EQ(pauses.Count(), 0u);
    // Device 4 has 4 both as its id and as its data_id, so the lookup by either one finds the same
    // row.
    ASSERT_NE(helper->GetDevice(4), nullptr);
    EXPECT_EQ(helper->GetDevice(4)->model, "m4");
    EXPECT_EQ(helper->GetDeviceByDataId(4)->port, 2);
    // An empty list keeps nothing, so the whole table is cleared.
    helper->RemoveDeviceNotInRange({});
    EXPECT_EQ(Main("SELECT count(*) FROM \"device\""), "0");
    EXPECT_EQ(pauses.Count(), 0u);

    EXPECT_EQ(helper->GetDevice(4), nullptr);
    // A lookup that finds no row tries again, with 11 pauses in all before it gives up. Removals
    // and successful lookups do not pause.
    EXPECT_EQ(pauses.Count(), 11u);
}

// A missing row costs the full series of pauses, during which the lookup
// holds no lock: a locking operation completes meanwhile.
TEST_F(QueriesTest, GetDeviceByDataIdRetriesWithoutTheLock) {
    // The key must exist beforehand: creating a missing key pauses too, which would enter the hook
    // from the second thread and spoil the count.
    Main("INSERT INTO \"config\" VALUES (NULL,'k','v')");
    int pauses = 0;
    std::string other;
    // The hook takes the place of the real wait and runs inside the lookup. At the first pause it
    // has another thread read a key, and other is set only if that read finishes while the lookup
    // is still pausing.
    SetTimeHooks({nullptr, [&](std::chrono::microseconds) {
                      if (++pauses == 1) {
                          auto f = std::async(std::launch::async, [&] { return helper->GetConfigKey("k"); });
                          if (f.wait_for(20s) == std::future_status::ready) other = f.get();
                      }
                  }});
    EXPECT_EQ(helper->GetDeviceByDataId(5), nullptr);
    // The hook refers to local variables of this test, so it is removed before they go out of
    // scope.
    SetTimeHooks({});
    EXPECT_EQ(pauses, 11);
    EXPECT_EQ(other, "v");
}

TEST_F(QueriesTest, UpdateDeviceThreshold) {
    Main("INSERT INTO \"device\" VALUES (NULL,5,2,1,'','m','D5','',''),(NULL,6,2,1,'','m','D6','','')");
    EXPECT_EQ(helper->UpdateDeviceThreshold("D5", "{\"t\":[]}"), 1);
    // An unknown device id also returns 1, so the result does not say whether a row was changed.
    EXPECT_EQ(helper->UpdateDeviceThreshold("nobody", "{}"), 1);
    // The text before the semicolon is the new setting of D5; nothing follows it because D6 keeps
    // its empty one.
    EXPECT_EQ(Main("SELECT group_concat(\"threshold_setting\",';') FROM \"device\""), "{\"t\":[]};");
}

// Updating a device's threshold setting writes that one column: values the
// mapping would read differently (a data_id above 32 bits, a fractional port)
// stay as the front end stored them.
TEST_F(QueriesTest, UpdateDeviceThresholdWritesOnlyTheSetting) {
    // 4294967301 is 2^32 + 5 and would come back as 5 from a 32-bit member. Writing the whole
    // record would store that 5, which the quoted comparison below would show.
    Main("INSERT INTO \"device\" VALUES (NULL,4294967301,2,2.5,'d','m','D5','{}','')");
    const std::string others =
        "SELECT quote(\"data_id\")||quote(\"dev_type\")||quote(\"port\")||"
        "quote(\"device_name\")||quote(\"model\")||quote(\"device_id\")||quote(\"extra_para\")"
        " FROM \"device\"";
    const std::string before = Main(others);
    EXPECT_EQ(helper->UpdateDeviceThreshold("D5", "{\"t\":[]}"), 1);
    EXPECT_EQ(Main(others), before);
    EXPECT_EQ(Main("SELECT \"threshold_setting\" FROM \"device\""), "{\"t\":[]}");
}

TEST_F(QueriesTest, ModelThresholds) {
    PauseRecorder pauses;
    // The query for a list takes an empty result as an answer and does not pause, unlike the
    // lookup of a single variable at the end of this test.
    EXPECT_TRUE(helper->GetGlobalDeviceTypeThreshold("ups").empty());
    EXPECT_EQ(pauses.Count(), 0u);

    const auto inserted = helper->SetDeviceTypeVarThreshold("ups", "temp", "[1]");
    ASSERT_NE(inserted, nullptr);
    EXPECT_EQ(inserted->id, 1u);
    // Type and variable together name a rule set: the same pair updates row 1, while a new
    // variable or a new type adds a row, which makes three.
    const auto updated = helper->SetDeviceTypeVarThreshold("ups", "temp", "[2]");
    ASSERT_NE(updated, nullptr);
    EXPECT_EQ(updated->id, 1u);
    helper->SetDeviceTypeVarThreshold("ups", "volt", "[3]");
    helper->SetDeviceTypeVarThreshold("ac", "temp", "[4]");
    EXPECT_EQ(Main("SELECT count(*) FROM \"device_threshold\""), "3");

    EXPECT_EQ(helper->GetGlobalDeviceTypeThreshold("ups").size(), 2u);
    EXPECT_EQ(helper->GetDeviceTypeThresholdVar("ups", "temp")->setting, "[2]");
    EXPECT_EQ(pauses.Count(), 0u);
    EXPECT_EQ(helper->GetDeviceTypeThresholdVar("ups", "none"), nullptr);
    EXPECT_EQ(pauses.Count(), 11u);
}

TEST_F(QueriesTest, LinkageRules) {
    Main(
        "INSERT INTO \"device_dynamic_config\" VALUES (NULL,5,'a','x','[]','[]'),(NULL,6,'b','y','[]','[]'),"
        "(NULL,5,'c','z','[]','[]')");
    const auto rules = helper->GetDeviceDynamicConfig(5);
    // Two of the three rows belong to device 5, and one device may have several rules.
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_TRUE(helper->GetDeviceDynamicConfig(7).empty());
}

TEST_F(QueriesTest, DoorOpenStatusLooksAtTheNewestEventOfTheDoor) {
    const std::string event = "INSERT INTO \"door_record\" VALUES (NULL,";
    // The opening is the oldest of these rows. The two closings after it must be passed over, one
    // for its action and one for its door, or the result would be 0.
    Main(event + "9,1,'c','开关门记录','开启',NULL)");
    Main(event + "9,1,'c','other','关闭',NULL)");       // another action
    Main(event + "8,1,'c','开关门记录','关闭',NULL)");  // another door
    PauseRecorder pauses;
    EXPECT_EQ(helper->GetDoorOpenStatus(9), 1);
    EXPECT_EQ(pauses.Count(), 0u);
    Main(event + "9,1,'c','开关门记录','关闭',NULL)");
    EXPECT_EQ(helper->GetDoorOpenStatus(9), 0);
    // Only an open door answers at once. A newest event that says closed is looked at again
    // through the full series of pauses, and so is a door without events.
    EXPECT_EQ(pauses.Count(), 11u);
    pauses.Clear();
    EXPECT_EQ(helper->GetDoorOpenStatus(10), 0);
    EXPECT_EQ(pauses.Count(), 11u);
}

TEST_F(QueriesTest, UserByCard) {
    Main("INSERT INTO \"user\" VALUES (NULL,'C1','u1','U1')");
    ASSERT_NE(helper->GetUserByAccessId("C1"), nullptr);
    EXPECT_EQ(helper->GetUserByAccessId("C1")->username, "u1");
    PauseRecorder pauses;
    // The text has to be compared as a card number. As part of the statement it would make the
    // condition true for every row and return u1.
    EXPECT_EQ(helper->GetUserByAccessId("' OR 1=1 --"), nullptr);
    EXPECT_EQ(pauses.Count(), 11u);
}

TEST_F(QueriesTest, DoorUserFilters) {
    // User 2 has no card number and user 99, named in a grant below, has no row. Both cases must
    // drop the grant.
    Main("INSERT INTO \"user\" VALUES (1,'C1','a','A'),(2,'','b','B'),(3,'C3','c','C')");
    // id: reason it is (not) returned
    Main(
        "INSERT INTO \"door_user\" VALUES "
        "(1,9,1,'待下发',NULL,'2027-01-01 00:00:00',1),"  // returned
        "(2,9,2,'待下发',NULL,NULL,1),"                   // holder without a card number
        "(3,9,1,'待下发',NULL,NULL,0),"                   // card_control 0
        "(4,9,1,'待下发',NULL,NULL,2),"                   // card_control 2
        "(5,9,99,'待下发',NULL,NULL,1),"                  // no holder row
        "(6,9,1,'已下发',NULL,NULL,1),"                   // state not asked for
        "(7,9,3,'待下发',NULL,'0000-01-01 00:00:00',1),"  // unreadable year: skipped
        "(8,9,3,'待删除',NULL,'2026-13-01 00:00:00',1),"  // unreadable month: skipped
        "(9,8,1,'待下发',NULL,NULL,1),"                   // another door
        "(10,9,3,'待删除',NULL,NULL,1)");                 // returned
    trq::test::OutputCapture capture;
    const auto rows = helper->GetDoorUser(9, {"待下发", "待删除"});
    // Capturing ends before the checks, so their failure messages reach the normal output.
    capture.Stop();
    std::vector<unsigned> ids;
    for (const auto& r : rows) ids.push_back(r->id);
    // The test relies on no order of the returned rows, so the ids are sorted here and row 1 is
    // searched for below.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<unsigned>{1, 10}));
    for (const auto& r : rows) {
        if (r->id == 1) {
            // The grant holds only the user id; the card number comes from the row of user 1.
            EXPECT_EQ(r->card_no, "C1");
            EXPECT_EQ(r->user_id, 1);
            EXPECT_EQ(r->status, "待下发");
            EXPECT_EQ(r->expire_date, boost::posix_time::time_from_string("2027-01-01 00:00:00"));
        }
    }
    // No states asked for means no rows, not all rows, although door 9 has several grants.
    EXPECT_TRUE(helper->GetDoorUser(9, {}).empty());
}

}  // namespace
}  // namespace trq::test
