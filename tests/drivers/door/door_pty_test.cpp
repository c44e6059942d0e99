// The door controller end to end: a "doorqmb" row in a real site database,
// the real device manager and port manager, the port a pty whose master end
// the QMB simulator answers. The time seam runs on a simulated clock that
// logs the line's pauses, so the mandated 75 ms pauses show between the writes; the
// parity of each write is read back from the tty settings it went out with.
#include <sqlite3.h>
#include <termios.h>

#include <functional>
#include <mutex>
#include <thread>

#include "tests/core/FrameRecorder.h"
#include "tests/core/ManagerFixture.h"
#include "tests/core/SiteLoops.h"
#include "tests/drivers/door/QmbPtyRunner.h"
#include "tests/north/central/CentralTestUtil.h"
#include "tests/support/HookedLineLoop.h"

namespace trq::test {
namespace {

using namespace std::chrono_literals;

constexpr unsigned kDataId = 7391;
constexpr const char* kCacheIp = "127.0.0.21";
constexpr auto kPause = 75ms;  // 150 x 500 us

// A simulated monotonic clock that records every pause taken through the
// seam: the blocking ones, and the timed ones the serial line takes on its
// strand (each runs at once and moves the clock by its length). Other timed
// pauses, such as the port's rest after a chunk, run at once and move
// nothing, so they never pass for one of the line's; nor does the watch over
// a device call's bound, which runs on the real clock (the clock jumping by
// it would give up every call at once).
class PauseLog {
  public:
    PauseLog() {
        SetTimeHooks({[this] { return Now(); }, [this](std::chrono::microseconds d) { Sleep(d); }});
    }
    ~PauseLog() { SetTimeHooks({}); }
    // The line's loop: its pauses are kept here, and take no time.
    std::shared_ptr<LineLoop> LineLoopOn(boost::asio::io_context& io) {
        return std::make_shared<HookedLineLoop>(
            io, [this] { return Now(); }, [this](std::chrono::microseconds d) { Sleep(d); },
            /*real_time_watches=*/true);
    }
    MonoClock::time_point Now() const {
        std::lock_guard<std::mutex> lk(mutex_);
        return MonoClock::time_point(now_);
    }
    // Start times of the pauses of exactly d.
    std::vector<MonoClock::time_point> Starts(std::chrono::microseconds d) const {
        std::lock_guard<std::mutex> lk(mutex_);
        std::vector<MonoClock::time_point> out;
        for (const auto& [at, length] : pauses_)
            if (length == d) out.push_back(MonoClock::time_point(at));
        return out;
    }

  private:
    void Sleep(std::chrono::microseconds d) {
        std::lock_guard<std::mutex> lk(mutex_);
        pauses_.emplace_back(now_, d);
        now_ += d;
    }
    mutable std::mutex mutex_;
    std::chrono::microseconds now_{1'000'000'000};
    std::vector<std::pair<std::chrono::microseconds, std::chrono::microseconds>> pauses_;
};

std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (unsigned char c : bytes) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

// The stick parity a tty was set to: "M:" mark, "S:" space, "N:" none; "?:"
// when the line does not run at the controller's 9600 baud.
std::string ParityTag(const termios& t) {
    if (cfgetospeed(&t) != B9600) return "?:";
    if (!(t.c_cflag & PARENB) || !(t.c_cflag & CMSPAR)) return "N:";
    return (t.c_cflag & PARODD) ? "M:" : "S:";
}

class DoorOnPty : public ManagerTest {
  protected:
    void SetUp() override {
        ManagerTest::SetUp();
        builtin_drivers = true;
        settings.refresh_interval = 1;
        pauses_ = std::make_unique<PauseLog>();
        line_loop = [this](int) { return pauses_->LineLoopOn(sample); };
    }
    void TearDown() override {
        StopLoops();
        runner_.reset();
        ManagerTest::TearDown();
        pauses_.reset();
    }

    void StartSite() {
        runner_ = std::make_unique<QmbPtyRunner>(5);
        board.SetNode(0, runner_->SlavePath());
        Row(kDataId, 2, 1, "doorqmb", R"({"doorId":5,"diId":3,"doId":2})");
        MakeWired(kCacheIp);
        UseController(&recorder_);
        loops_.Start();
    }
    void StopLoops() { loops_.Stop(manager.get()); }

    // Rows of a query, read while the daemon writes (waiting for its locks).
    std::string Query(const std::string& sql) {
        sqlite3* h = nullptr;
        std::string rows;
        if (sqlite3_open_v2(main_path.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_busy_timeout(h, 10000);
            sqlite3_stmt* st = nullptr;
            sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr);
            while (st && sqlite3_step(st) == SQLITE_ROW) {
                rows += rows.empty() ? "" : "\n";
                for (int c = 0; c < sqlite3_column_count(st); ++c) {
                    const auto* text = sqlite3_column_text(st, c);
                    rows += (c ? "|" : "") + std::string(text ? reinterpret_cast<const char*>(text) : "");
                }
            }
            sqlite3_finalize(st);
        }
        sqlite3_close(h);
        return rows;
    }

    // Every write to the port in the rig's notation: parity tag and hex per
    // write, "P" for each 75 ms pause between them.
    std::string Wire() const {
        struct Item {
            MonoClock::time_point at;
            int order;  // a write before a pause that starts at the same time
            std::string text;
        };
        std::vector<Item> items;
        termios current{};
        for (const auto& e : ops.Events()) {
            if (e.kind == RecordingSerialOps::Kind::kSetAttr) current = e.attr;
            if (e.kind == RecordingSerialOps::Kind::kWrite)
                items.push_back({e.at, 0, ParityTag(current) + Hex(e.bytes)});
        }
        for (const auto& at : pauses_->Starts(kPause)) items.push_back({at, 1, "P"});
        std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
            return a.at != b.at ? a.at < b.at : a.order < b.order;
        });
        std::string s;
        for (const auto& i : items) s += (s.empty() ? "" : " ") + i.text;
        return s;
    }

    std::unique_ptr<PauseLog> pauses_;
    std::unique_ptr<QmbPtyRunner> runner_;
    FrameRecorder recorder_;
    trq::test::SiteLoops loops_{sample, work, controller_loop};
};

const std::string kPoll = "M:05 P S:00";
const std::string kGetInf = "M:05 P S:09A7474554494E4600B0 P ";

TEST_F(DoorOnPty, ClockUserDownloadAndEventRoundThroughTheDeviceManager) {
    CacheHelper reader({"memcached", kCacheIp});
    for (const char* key : {"7391", "cardno_0000012345"}) reader.SetCacheValue(key, "", 0, 0);
    Main("INSERT INTO \"user\" VALUES (42,'0000012345','u','U')");
    Main("INSERT INTO door_user VALUES (1," + std::to_string(kDataId) +
         ",42,'待下发',NULL,'2027-03-20 00:00:00',1)");
    StartSite();

    // First answered poll: the clock, then the user list (empty on both
    // sides). Second: the pending user is downloaded and marked.
    ASSERT_TRUE(Eventually([&] { return Query("SELECT status FROM door_user") == "已下发"; }, 60s));
    // Then the controller holds two events behind a date record.
    runner_->With([](QmbSimulator& sim) {
        sim.AddDate(0x1A, 0x06, 0x01);
        sim.AddEvent({0x00, 0x00, 0x30, 0x39, 0x08, 0x0F});
        sim.AddEvent({0x20, 0x00, 0x30, 0x39, 0x08, 0x10});
    });
    ASSERT_TRUE(Eventually(
        [&] { return runner_->With([](QmbSimulator& s) { return s.StoredEvents(); }) == 0; }, 60s));
    StopLoops();

    EXPECT_EQ(Query("SELECT data_id,user_id,card_no,action,desc,added_datetime FROM door_record ORDER BY id"),
              "7391|42|0000012345|正常打卡||2026-06-01 08:15:00\n"
              "7391|42|0000012345|潜回禁止||2026-06-01 08:16:00");
    EXPECT_NE(Query("SELECT down_datetime FROM door_user"), "");

    const std::string clock =
        runner_->With([](QmbSimulator& s) { return Hex(std::string(s.clock.begin(), s.clock.end())); });
    const std::string first =
        kPoll + " M:05 P S:09A35354494D455200B7 P S:" + clock + " " + kGetInf + "S:0101 P S:26";
    const std::string download = kPoll + " P M:05 P S:09A84144444C535400A2 P S:5500003039" +
                                 std::string(10, '0') + "3432" + std::string(34, '0') + "9B438200";
    const std::string events = kPoll + " " + kGetInf + "S:0000 P S:26 S:26FA P S:26FA P S:26FA P S:26 P";
    const std::string wire = Wire();
    EXPECT_EQ(wire.rfind(first + " " + download + " ", 0), 0u) << wire;
    EXPECT_NE(wire.find(" " + events), std::string::npos) << wire;
    EXPECT_EQ(wire.find("?:"), std::string::npos) << "a write off 9600 baud: " << wire;

    // What the controller understood of the plain bytes on the pty.
    const auto seen = runner_->With([](QmbSimulator& s) { return s.seen; });
    const std::vector<std::string> expected = {"POLL",         "STIMER",   "GETINF users",  "POLL",
                                               "ADDLST 12345", "POLL",     "GETINF events", "ACK more",
                                               "ACK more",     "ACK more", "ACK done"};
    const auto at = std::search(seen.begin(), seen.end(), expected.begin() + 5, expected.end());
    EXPECT_TRUE(std::equal(expected.begin(), expected.begin() + 5, seen.begin()));
    EXPECT_NE(at, seen.end());

    // The status report went to the controller plug-in and the cache, the
    // card's owner to the cache for a minute.
    std::string status, owner;
    ASSERT_TRUE(reader.GetCacheValue("7391", status));
    ASSERT_EQ(status.size(), 13u);
    EXPECT_EQ(Hex(status.substr(0, 6)), "DF1C00000000");  // data_id, door closed, polled
    ASSERT_TRUE(reader.GetCacheValue("cardno_0000012345", owner));
    EXPECT_EQ(Hex(owner), "2A000000");
    const auto frames = recorder_.Frames();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().type, 5001);
    EXPECT_EQ(frames.back().bytes.size(), 13u);
}

// A controller that refuses a download has still answered: each refused
// round ends with its report, so the next refresh polls again at once and no
// answer counts as missed.
TEST_F(DoorOnPty, RefusedDownloadsCostNoMissedPolls) {
    Main("INSERT INTO \"user\" VALUES (42,'0000012345','u','U')");
    Main("INSERT INTO door_user VALUES (1," + std::to_string(kDataId) +
         ",42,'待下发',NULL,'2027-03-20 00:00:00',1)");
    StartSite();
    runner_->With([](QmbSimulator& sim) { sim.refuse = {"ADDLST"}; });
    const auto refusals = [&] {
        const auto seen = runner_->With([](QmbSimulator& s) { return s.seen; });
        return std::count(seen.begin(), seen.end(), "REFUSED ADDLST");
    };
    ASSERT_TRUE(Eventually([&] { return refusals() >= 3; }, 60s));
    StopLoops();
    EXPECT_EQ(Peer().MissedPolls(kDataId), 0);
    EXPECT_EQ(Query("SELECT status FROM door_user"), "待下发");
}

}  // namespace
}  // namespace trq::test
