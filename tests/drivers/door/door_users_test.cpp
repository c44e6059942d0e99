// The door driver's user synchronisation: downloads, deletions and the
// reconciliation of the controller's card list with door_user.
#include <gtest/gtest.h>

#include "tests/drivers/door/DoorRig.h"
#include "tests/support/OutputCapture.h"

namespace trq::test {
namespace {

class DoorUsersTest : public DoorTest {
  protected:
    // A card holder and his grant on this door.
    void Grant(int id, const std::string& card, const std::string& status,
               const std::string& expire = "'2030-01-01 00:00:00'") {
        const std::string n = std::to_string(id);
        Main("INSERT INTO \"user\" VALUES (" + n + ",'" + card + "','u" + n + "','U')");
        Main("INSERT INTO \"door_user\" VALUES (" + n + ",7001," + n + ",'" + status + "',NULL," + expire +
             ",1)");
    }
    std::string Grants() { return Main("SELECT id,status,down_datetime FROM door_user ORDER BY id"); }
    // The clock setting and first user-list reading of the first poll, done.
    void FirstPoll() {
        MakeDoor();
        Poll();
        sim.seen.clear();
    }
    std::vector<std::string> Cards() const {
        std::vector<std::string> cards;
        for (const auto& u : sim.users) cards.push_back(std::to_string(u.first));
        return cards;
    }
};

TEST_F(DoorUsersTest, DocumentedDownload) {
    FirstPoll();
    Grant(42, "0000012345", "待下发", "'2027-03-20 00:00:00'");
    local = boost::posix_time::time_from_string("2026-06-01 09:00:00");
    const std::size_t from = ctrl->wire.size();
    EXPECT_EQ(Poll(), 0);
    EXPECT_EQ(ctrl->WireFrom(from),
              "OPEN:9600 M:05 P:150 S:00 "
              "P:150 M:05 P:150 S:09A84144444C535400A2 P:150 "
              "S:5500003039" +
                  std::string(10, '0') + "3432" + std::string(34, '0') + "9B438200");
    EXPECT_EQ(Grants(), "42|已下发|2026-06-01 09:00:00");
    EXPECT_EQ(Cards(), std::vector<std::string>{"12345"});
}

TEST_F(DoorUsersTest, DocumentedDeletion) {
    sim.AddUser(99);
    FirstPoll();
    Grant(3, "99", "待删除");
    const std::size_t from = ctrl->wire.size();
    EXPECT_EQ(Poll(), 0);
    EXPECT_EQ(ctrl->WireFrom(from),
              "OPEN:9600 M:05 P:150 S:00 M:05 P:150 S:09A944454C4C535400AF P:150 S:0000006363");
    EXPECT_EQ(Grants(), "");
    EXPECT_TRUE(sim.users.empty());
}

TEST_F(DoorUsersTest, RefusalLeavesTheDatabaseAndEndsTheRound) {
    FirstPoll();
    Grant(1, "0000000001", "待下发");
    for (const Bytes& refusal : {Bytes{0x15}, Bytes{0x26, 0x15, 0x26}}) {
        const std::size_t reports = ctrl->reports.size();
        sim.ScriptNext({0x00});  // the poll answer
        sim.ScriptNext(refusal);
        // The controller answered: the round ends with its report, so the
        // device manager counts no missed answer.
        EXPECT_EQ(Poll(), 0);
        EXPECT_EQ(ctrl->reports.size(), reports + 1);
        EXPECT_EQ(Grants(), "1|待下发|NULL");
        EXPECT_EQ(door->RefreshStatus(), 1);
        sim.TakeAnswer();
        door->RoundDone();
    }
}

TEST_F(DoorUsersTest, RefusedDeletionDoesNotTakeTheNextDownloadsAcknowledgement) {
    sim.AddUser(7);
    sim.AddUser(99);
    Grant(1, "0000000007", "已下发");
    sim.refuse = {"DELLST"};
    MakeDoor();
    EXPECT_EQ(Poll(), 0);  // card 99 is unknown, its deletion refused
    sim.refuse.clear();
    Grant(2, "0000000008", "待下发");
    sim.seen.clear();
    EXPECT_EQ(Poll(), 0);
    EXPECT_EQ(sim.seen, (std::vector<std::string>{"POLL", "ADDLST 8"}));
    EXPECT_EQ(Main("SELECT id, status FROM door_user ORDER BY id"), "1|已下发\n2|已下发");
}

TEST_F(DoorUsersTest, UnsendableUsersAreSkipped) {
    FirstPoll();
    Grant(1, "abc", "待下发");
    Grant(2, "-5", "待删除");
    Grant(3, "4294967296", "待下发");
    Grant(4, "0000000011", "待下发", "NULL");  // no expiry date
    Grant(5, "0000000012", "待下发");
    trq::test::OutputCapture capture;
    EXPECT_EQ(Poll(), 0);
    const std::string out = capture.Out();
    EXPECT_EQ(sim.seen, (std::vector<std::string>{"POLL", "ADDLST 12"}));
    EXPECT_NE(out.find("door_user:1 card_no:abc skipped: not a card number"), std::string::npos) << out;
    EXPECT_NE(out.find("door_user:4 card_no:0000000011 skipped: no expiry date"), std::string::npos) << out;
    EXPECT_EQ(Main("SELECT group_concat(status) FROM door_user"), "待下发,待删除,待下发,待下发,已下发");
}

TEST_F(DoorUsersTest, ReconciliationOfTheUserList) {
    struct Case {
        const char* what;
        std::vector<std::uint32_t> controller;
        std::vector<std::string> downloaded;  // cards of grants marked downloaded
        std::vector<std::string> asked;       // after the user list was requested
        std::vector<std::string> after;       // the controller's cards at the end
    } cases[] = {
        {"unknown card deleted",
         {7, 99},
         {"0000000007"},
         {"ACK more", "ACK more", "ACK done", "DELLST 99"},
         {"7"}},
        {"missing user downloaded",
         {7},
         {"0000000007", "0000000008"},
         {"ACK more", "ACK done", "ADDLST 8"},
         {"7", "8"}},
        {"leading zeros kept", {12345}, {"12345", "8"}, {"ACK more", "ACK done", "ADDLST 8"}, {"8", "12345"}},
        {"emptied controller", {}, {"7", "8"}, {"ADDLST 7", "ADDLST 8"}, {"7", "8"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Main("DELETE FROM door_user; DELETE FROM \"user\"");
        sim.users.clear();
        sim.seen.clear();
        for (auto card : c.controller) sim.AddUser(card);
        for (std::size_t i = 0; i < c.downloaded.size(); ++i)
            Grant(static_cast<int>(i + 1), c.downloaded[i], "已下发");
        MakeDoor();
        EXPECT_EQ(Poll(), 0);
        std::vector<std::string> asked = {"POLL", "STIMER", "GETINF users"};
        asked.insert(asked.end(), c.asked.begin(), c.asked.end());
        EXPECT_EQ(sim.seen, asked);
        EXPECT_EQ(Cards(), c.after);
        // Acknowledged downloads of users already marked downloaded change nothing.
        EXPECT_EQ(Main("SELECT count(*) FROM door_user WHERE status='已下发' AND down_datetime IS NULL"),
                  std::to_string(c.downloaded.size()));
    }
}

TEST_F(DoorUsersTest, EmptyControllerAndNothingDownloadedSendsEveryUser) {
    FirstPoll();  // counts 0 and -1: the database is read, 0 agrees
    // Polls 2 to 12: nothing to synchronise, so each round ends with its report.
    for (int i = 0; i < 11; ++i) EXPECT_EQ(Poll(), 0);
    EXPECT_EQ(ctrl->reports.size(), 12u);
    Grant(1, "0000000001", "待下发");
    sim.seen.clear();
    EXPECT_EQ(Poll(), 0);  // the 13th answer reads the user list
    EXPECT_EQ(sim.seen, (std::vector<std::string>{"POLL", "GETINF users", "ADDLST 1"}));
    EXPECT_EQ(Main("SELECT status FROM door_user"), "已下发");
}

}  // namespace
}  // namespace trq::test
