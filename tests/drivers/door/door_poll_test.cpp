// The door driver's polling: frames with their parity and pauses, the poll
// schedule, the event download into door_record, the door actions and the
// door state, against the QMB simulator and a real database.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <string>

#include "drivers/BuiltinDrivers.h"
#include "tests/drivers/door/DoorRig.h"

namespace trq::test {
namespace {

using std::chrono::seconds;

// Every poll first makes sure the port runs at the controller's 9600 baud.
const std::string kPoll = "OPEN:9600 M:05 P:150 S:00";
const std::string kStimer = "M:05 P:150 S:09A35354494D455200B7 P:150 S:1A0601020805091B";
const std::string kUserList = "M:05 P:150 S:09A7474554494E4600B0 P:150 S:0101 P:150 S:26";
const std::string kEventList = "M:05 P:150 S:09A7474554494E4600B0 P:150 S:0000 P:150 S:26";
const std::string kOpen = "M:05 P:150 S:09B14F50444F4F5200B8 P:150 S:0000";

std::string HexOf(const Bytes& b) {
    return DoorController::Hex(b.data(), static_cast<unsigned>(b.size()));
}

class DoorPollTest : public DoorTest {
  protected:
    std::string Records() {
        return Main("SELECT data_id,user_id,card_no,action,desc,added_datetime FROM door_record ORDER BY id");
    }
    // The wire of one answered poll.
    std::string PolledWire() {
        const std::size_t from = ctrl->wire.size();
        EXPECT_EQ(Poll(), 0);
        return ctrl->WireFrom(from);
    }
    // The wire of an event round with this many "more" acknowledgements.
    static std::string EventRound(int more) {
        std::string s = kPoll + " " + kEventList;
        while (more--) s += " S:26FA P:150";
        return s + " S:26 P:150";
    }
    // What the controller was first asked after the answer to the last poll.
    std::string FirstAfterPoll(std::size_t from) {
        for (std::size_t i = from; i + 1 < sim.seen.size(); ++i)
            if (sim.seen[i] == "POLL") return sim.seen[i + 1];
        return "";
    }
};

TEST_F(DoorTest, TheFactoryMakesTheDoorDriver) {
    const auto door = trq::MakeDoorController(*helper);
    ASSERT_NE(door, nullptr);
    EXPECT_EQ(door->DeviceType(), "doorqmb");
    EXPECT_TRUE(std::dynamic_pointer_cast<DoorQMB>(door));
}

TEST_F(DoorPollTest, FirstAnswerSetsTheClockThenReadsTheUserList) {
    MakeDoor();
    EXPECT_EQ(Poll(), 0);
    EXPECT_EQ(ctrl->WireFrom(0), kPoll + " " + kStimer + " " + kUserList);
    EXPECT_EQ(HexOf(sim.clock), "1A0601020805091B");
    EXPECT_EQ(ctrl->di_reads, std::vector<int>{3});
    ASSERT_EQ(ctrl->reports.size(), 1u);
    EXPECT_EQ(ctrl->reports[0].type, 5001);
    // data_id, contact closed, polled, then the library's time record of the local time.
    EXPECT_EQ(HexOf(ctrl->reports[0].bytes), "591B00000000EA070601080509");
}

TEST_F(DoorPollTest, DocumentedEventRound) {
    Main("INSERT INTO \"user\" VALUES (3,'0000012345','u','U')");
    sim.AddDate(0x1A, 0x06, 0x01);
    sim.AddEvent({0x00, 0x00, 0x30, 0x39, 0x08, 0x0F});
    sim.AddEvent({0x20, 0x00, 0x30, 0x39, 0x08, 0x10});
    MakeDoor();
    EXPECT_EQ(PolledWire(), EventRound(3));
    EXPECT_EQ(Records(),
              "7001|3|0000012345|正常打卡||2026-06-01 08:15:00\n"
              "7001|3|0000012345|潜回禁止||2026-06-01 08:16:00");
    EXPECT_EQ(sim.StoredEvents(), 0u);
    // One lookup per card and round, written back for a minute.
    EXPECT_EQ(ctrl->cache_writes, std::vector<std::string>{"cardno_0000012345/4/60"});
    ASSERT_EQ(ctrl->reports.size(), 1u);
    // Reading events did not advance the poll counter: the next answer still sets the clock.
    const std::size_t next = sim.seen.size();
    Poll();
    EXPECT_EQ(FirstAfterPoll(next), "STIMER");
}

TEST_F(DoorPollTest, EventCodesAndDateFloor) {
    sim.AddDate(10, 3, 4);  // year 2010 counts as 2017
    sim.AddEvent({145, 242, 0x00, 0x00, 9, 0});
    sim.AddEvent({145, 7, 0x00, 0x00, 9, 1});  // counted, not stored
    sim.AddEvent({5, 0x00, 0x00, 0x01, 9, 2});
    MakeDoor();
    EXPECT_EQ(PolledWire(), EventRound(4));
    EXPECT_EQ(Records(),
              "7001|0||远程开门|门禁控制器事件|2017-03-04 09:00:00\n"
              "7001|0||未知情况5||2017-03-04 09:02:00");
    // Sub-codes and unknown codes are no user's card: nothing was looked up.
    EXPECT_TRUE(ctrl->cache_writes.empty());
}

TEST_F(DoorPollTest, EventBeforeAnyDateRecordTakesTheUnitsDate) {
    sim.AddEvent({0x01, 0x00, 0x00, 0x02, 23, 59});
    sim.AddEvent({0x01, 0x00, 0x00, 0x02, 24, 0});  // no valid time: counted, not stored
    MakeDoor();
    Poll();
    EXPECT_EQ(Records(), "7001|0|0000000002|正常打卡||2026-06-01 23:59:00");
    EXPECT_EQ(sim.StoredEvents(), 0u);
}

TEST_F(DoorPollTest, UnknownCardCostsTheLookupOncePerMinute) {
    MakeDoor();
    const auto one_event_round = [&] {
        sim.AddDate(26, 6, 1);
        sim.AddEvent({0x30, 0x00, 0x03, 0xE7, 8, 0});
        const auto before = mono->Elapsed();
        EXPECT_EQ(Poll(), 0);
        return mono->Elapsed() - before;
    };
    // The database layer retries a missing card for 11 x 0.5 s.
    EXPECT_GE(one_event_round(), seconds(5));
    EXPECT_LT(one_event_round(), seconds(1));
    mono->Advance(seconds(61));
    EXPECT_GE(one_event_round(), seconds(5));
    EXPECT_EQ(Main("SELECT count(*), min(user_id), max(card_no) FROM door_record"), "3|0|0000000999");
}

TEST_F(DoorPollTest, ScheduleOverThreeHundredSixtyPolls) {
    // A download the controller always refuses makes every synchronisation visible.
    Main("INSERT INTO \"user\" VALUES (1,'0000000001','u','U')");
    Main("INSERT INTO \"door_user\" VALUES (1,7001,1,'待下发',NULL,'2030-01-01 00:00:00',1)");
    sim.refuse = {"ADDLST"};
    MakeDoor();
    PollTimes(1);
    EXPECT_EQ(FirstAfterPoll(0), "STIMER");
    std::vector<std::string> first;
    std::map<std::string, int> count;
    for (int i = 0; i < 360; ++i) {
        const std::size_t from = sim.seen.size();
        PollTimes(1);
        const std::string asked = FirstAfterPoll(from);
        if (i < 12) first.push_back(asked);
        ++count[asked];
    }
    std::vector<std::string> expected(11, "REFUSED ADDLST");
    expected.push_back("GETINF users");
    EXPECT_EQ(first, expected);
    EXPECT_EQ(count,
              (std::map<std::string, int>{{"STIMER", 1}, {"GETINF users", 29}, {"REFUSED ADDLST", 330}}));
    // An answer with the event bit reads events and leaves the counter alone.
    sim.AddDate(26, 6, 1);
    sim.AddEvent({0x00, 0x00, 0x00, 0x01, 8, 0});
    std::size_t from = sim.seen.size();
    PollTimes(1);
    EXPECT_EQ(FirstAfterPoll(from), "GETINF events");
    from = sim.seen.size();
    PollTimes(1);
    EXPECT_EQ(FirstAfterPoll(from), "REFUSED ADDLST");
}

TEST_F(DoorPollTest, OpenTheDoor) {
    MakeDoor();
    int answer = 0, len = -1;
    const std::size_t from = ctrl->wire.size();
    EXPECT_EQ(door->DeviceIoControl(1, nullptr, 0, &answer, 4, len), 0);
    EXPECT_EQ(answer, 1);
    EXPECT_EQ(len, 4);
    EXPECT_EQ(ctrl->WireFrom(from), "OPEN:9600 " + kOpen);
    EXPECT_EQ(door->DeviceIoControl(2, nullptr, 0, &answer, 4, len), 0);
    EXPECT_EQ(answer, 0);  // no answer yet
    EXPECT_EQ(Pump(), 0);
    EXPECT_EQ(sim.opened, 1);
    EXPECT_EQ(door->DeviceIoControl(2, nullptr, 0, &answer, 4, len), 0);
    EXPECT_EQ(answer, 1);
    EXPECT_EQ(ctrl->reports.size(), 1u);
    // No room for the answer.
    len = -1;
    EXPECT_EQ(door->DeviceIoControl(2, nullptr, 0, &answer, 2, len), 1);
    EXPECT_EQ(len, 0);
}

TEST_F(DoorPollTest, OpenAnswersOtherThanSuccessFail) {
    const Bytes answers[] = {{0x15}, {0x26, 0x26, 0x00}, {0x26, 0x00, 0x26, 0x26}};
    for (const auto& a : answers) {
        MakeDoor();
        sim.ScriptNext(a);
        int answer = 0, len = 0;
        door->DeviceIoControl(1, nullptr, 0, &answer, 4, len);
        EXPECT_EQ(Pump(), 0);
        door->DeviceIoControl(2, nullptr, 0, &answer, 4, len);
        EXPECT_EQ(answer, 2) << HexOf(a);
    }
}

TEST_F(DoorPollTest, OpenWhileBusySuspendsThePortForTwoSeconds) {
    MakeDoor();
    sim.ScriptNext({});  // the poll goes unanswered: the driver stays busy
    EXPECT_EQ(Poll(), -1);
    int answer = 0, len = 0;
    std::size_t from = ctrl->wire.size();
    EXPECT_EQ(door->DeviceIoControl(1, nullptr, 0, &answer, 4, len), 0);
    EXPECT_EQ(answer, 2);
    EXPECT_EQ(ctrl->WireFrom(from), "CLOSE");
    // Late bytes are dropped; polls wait out the suspension.
    unsigned char late = 0x02;
    EXPECT_EQ(door->process(&late, 1), 1);
    mono->Advance(std::chrono::milliseconds(1900));
    EXPECT_EQ(door->RefreshStatus(), 0);
    // Then the suspension ends on its own and the port is opened again.
    mono->Advance(std::chrono::milliseconds(200));
    from = ctrl->wire.size();
    EXPECT_EQ(door->RefreshStatus(), 1);
    EXPECT_EQ(ctrl->WireFrom(from), kPoll);
    sim.TakeAnswer();
    // The next open request, with the line idle, reopens the port and opens the door.
    door->RoundDone();
    from = ctrl->wire.size();
    door->DeviceIoControl(1, nullptr, 0, &answer, 4, len);
    EXPECT_EQ(answer, 1);
    EXPECT_EQ(ctrl->WireFrom(from), "OPEN:9600 " + kOpen);
    EXPECT_EQ(Pump(), 0);
    door->DeviceIoControl(2, nullptr, 0, &answer, 4, len);
    EXPECT_EQ(answer, 1);
}

TEST_F(DoorPollTest, UnansweredPollHoldsTheLineForFiveSeconds) {
    MakeDoor();
    sim.ScriptNext({});
    EXPECT_EQ(Poll(), -1);
    mono->Advance(std::chrono::milliseconds(4900));
    EXPECT_EQ(door->RefreshStatus(), 0);
    mono->Advance(std::chrono::milliseconds(200));
    EXPECT_EQ(door->RefreshStatus(), 1);
}

TEST_F(DoorPollTest, RelayPulse) {
    MakeDoor();
    int len = -1;
    std::size_t from = ctrl->wire.size();
    EXPECT_EQ(door->DeviceIoControl(4, nullptr, 0, nullptr, 0, len), 0);
    // doId 2 is the second DO.
    EXPECT_EQ(ctrl->WireFrom(from), "DO:2=1 P:3000 DO:2=0");
    const std::string pulse = "801500800123", other = "801500801";
    from = ctrl->wire.size();
    EXPECT_EQ(door->DeviceIoControl(320, other.data(), static_cast<int>(other.size()), nullptr, 0, len), 0);
    EXPECT_EQ(door->DeviceIoControl(320, pulse.data(), static_cast<int>(pulse.size()), nullptr, 0, len), 0);
    EXPECT_EQ(door->DeviceIoControl(320, pulse.data(), 8, nullptr, 0, len), 0);  // text cut short
    EXPECT_EQ(door->DeviceIoControl(77, nullptr, 0, nullptr, 0, len), 0);
    EXPECT_EQ(ctrl->WireFrom(from), "DO:2=1 P:3000 DO:2=0");
}

TEST_F(DoorPollTest, MissingChannelsGiveNoDiOrDo) {
    Json::Value app;
    app["doorId"] = 5;
    MakeDoor(app);
    int len = 0;
    door->DeviceIoControl(4, nullptr, 0, nullptr, 0, len);
    Poll();
    EXPECT_TRUE(ctrl->di_reads.empty());
    EXPECT_EQ(ctrl->WireFrom(0).find("DO:"), std::string::npos);
    // Contact unknown until read: byte 4 stays 0xFF, byte 5 marks the poll.
    EXPECT_EQ(HexOf(ctrl->reports.at(0).bytes).substr(8, 4), "FF00");
}

// Cut to 32 bits, such numbers would name DI and DO 1.
TEST_F(DoorPollTest, ChannelsPast32BitsGiveNoDiOrDo) {
    for (const Json::Int64 channel : {Json::Int64(4294967297), std::numeric_limits<Json::Int64>::min()}) {
        Json::Value app;
        app["doorId"] = 5;
        app["diId"] = channel;
        app["doId"] = channel;
        ctrl->wire.clear();
        ctrl->di_reads.clear();
        MakeDoor(app);
        int len = 0;
        door->DeviceIoControl(4, nullptr, 0, nullptr, 0, len);
        Poll();
        EXPECT_TRUE(ctrl->di_reads.empty()) << channel;
        EXPECT_EQ(ctrl->WireFrom(0).find("DO:"), std::string::npos) << channel;
    }
}

// The door's address is one byte on the line and its rate one a port takes:
// anything else is refused (the door keeps address 0 or 9600 baud), never cut
// into another door's address or rate. A rate the row names is the door's.
TEST_F(DoorPollTest, AddressAndRateOutOfRangeAreRefused) {
    const struct {
        const char* app;
        const char* start;  // the poll's first two wire entries
    } cases[] = {
        {R"({"doorId":5})", "OPEN:9600 M:05"},
        {R"({"doorId":"255"})", "OPEN:9600 M:FF"},
        {R"({"doorId":300})", "OPEN:9600 M:00"},
        {R"({"doorId":-1})", "OPEN:9600 M:00"},
        {R"({"doorId":4294967301})", "OPEN:9600 M:00"},
        {R"({"doorId":"4294967301"})", "OPEN:9600 M:00"},
        {R"({"doorId":5,"baud":19200})", "OPEN:19200 M:05"},
        {R"({"doorId":5,"baud":"4800"})", "OPEN:4800 M:05"},
        {R"({"doorId":5,"baud":61})", "OPEN:9600 M:05"},
        {R"({"doorId":5,"baud":4294986496})", "OPEN:9600 M:05"},
    };
    const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    for (const auto& c : cases) {
        Json::Value app;
        std::string errors;
        ASSERT_TRUE(reader->parse(c.app, c.app + std::strlen(c.app), &app, &errors)) << c.app;
        ctrl->wire.clear();
        MakeDoor(app);
        ASSERT_EQ(door->RefreshStatus(), 1) << c.app;
        EXPECT_EQ(ctrl->WireFrom(0).substr(0, std::strlen(c.start) + 1), std::string(c.start) + " ") << c.app;
    }
}

TEST_F(DoorPollTest, ContactChangesAreRecorded) {
    MakeDoor();
    ctrl->contact = 1;
    Poll();
    ctrl->contact = 1;
    Poll();
    ctrl->contact = 0;
    Poll();
    EXPECT_EQ(Main("SELECT user_id,card_no,action,desc FROM door_record ORDER BY id"),
              "0||开关门记录|开启\n0||开关门记录|关闭");
}

TEST_F(DoorPollTest, CachedStatusOfThirteenBytesIsTakenOthersAreNot) {
    // A 13-byte report says the door is open: closing it is a change.
    ctrl->cache["7001"] = std::string(
        "\x59\x1B\x00\x00\x01\x00"
        "1234567",
        13);
    MakeDoor();
    Poll();
    EXPECT_EQ(Main("SELECT desc FROM door_record"), "关闭");
    // A 7-byte value is ignored: the newest open/close record decides instead.
    ctrl->cache["7001"] = std::string("\x01\x01\x01\x01\x01\x01\x01", 7);
    MakeDoor();
    Poll();
    EXPECT_EQ(Main("SELECT count(*) FROM door_record"), "1");
    Main("INSERT INTO door_record VALUES (NULL,7001,0,'','开关门记录','开启',NULL)");
    MakeDoor();
    Poll();
    EXPECT_EQ(Main("SELECT desc FROM door_record ORDER BY id DESC LIMIT 1"), "关闭");
}

TEST_F(DoorPollTest, LoadFromBufferTakesOnlyThirteenBytes) {
    MakeDoor();
    EXPECT_EQ(door->LoadFromBuffer("1234567", 7), 0);
    EXPECT_EQ(door->LoadFromBuffer("ABCDEFGHIJKLM", 13), 1);
    door->RoundDone();
    EXPECT_EQ(std::string(ctrl->reports.at(0).bytes.begin(), ctrl->reports.at(0).bytes.begin() + 6),
              "ABCDEF");
}

TEST_F(DoorPollTest, DiChangeChecksTheThresholdAndCachesTheStatus) {
    MakeDoor();
    ctrl->contact = 1;
    door->OnDiChange();
    EXPECT_EQ(Main("SELECT desc FROM door_record"), "开启");
    EXPECT_EQ(ctrl->checks, (std::vector<std::string>{"door_open_status=1#1", "batch:0"}));
    EXPECT_EQ(ctrl->cache_writes, std::vector<std::string>{"7001:door_status/13/0"});
    EXPECT_EQ(ctrl->cache["7001:door_status"][4], 1);
}

TEST_F(DoorPollTest, WrongEventCountAnswerTurnsToTheUsers) {
    Main("INSERT INTO \"user\" VALUES (1,'0000000001','u','U')");
    Main("INSERT INTO \"door_user\" VALUES (1,7001,1,'待下发',NULL,'2030-01-01 00:00:00',1)");
    sim.AddEvent({0x00, 0x00, 0x00, 0x01, 8, 0});
    MakeDoor();
    sim.ScriptNext({0x02});                                      // events waiting
    sim.ScriptNext({0x26, 0x26, 0x06, 0x07, 0x00, 0x01, 0x00});  // not a count
    EXPECT_EQ(Poll(), 0);
    EXPECT_EQ(sim.seen, (std::vector<std::string>{"POLL", "GETINF events", "ADDLST 1"}));
    EXPECT_EQ(Records(), "");
}

TEST_F(DoorPollTest, GarbageAndOverflowEndTheRound) {
    MakeDoor();
    sim.ScriptNext({0x00});              // poll answer: set the clock
    sim.ScriptNext({0x26, 0x15, 0x26});  // clock answer that is not 26 26 26
    EXPECT_EQ(Poll(), 0);
    EXPECT_EQ(ctrl->reports.size(), 1u);
    // A chunk that would overflow the receive buffer ends the round too.
    ASSERT_EQ(door->RefreshStatus(), 1);
    sim.TakeAnswer();
    std::vector<unsigned char> flood(4097, 0x26);
    EXPECT_EQ(door->process(flood.data(), static_cast<unsigned>(flood.size())), 0);
    EXPECT_EQ(ctrl->reports.size(), 2u);
}

}  // namespace
}  // namespace trq::test
