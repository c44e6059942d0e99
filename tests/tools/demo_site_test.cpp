// The demo site as a newcomer starts it: scripts/run-demo.sh on a site of
// its own, with its own memcached, the simulated devices on a pty and the
// daemon in the foreground; then Ctrl-C (SIGINT to the script's process
// group) as a terminal sends it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

#include "core/cache/CacheHelper.h"
#include "tests/support/ProcessRunner.h"

namespace {

using namespace std::chrono_literals;
using trq::test::ChildProcess;
using trq::test::TempDir;

// A loopback address no other test's server uses: the script starts a
// memcached of its own there.
const char kCacheIp[] = "127.0.0.31";

// The temperature's alarm as the demo's rows configure it.
const char kAlarm[] = "3001|0418001001";

// Every process of the script's group (it leads one, as a terminal's job
// does): a failing test leaves none behind.
class GroupGuard {
  public:
    explicit GroupGuard(pid_t group) : group_(group) {}
    ~GroupGuard() {
        if (!Gone()) kill(-group_, SIGTERM);
        for (int i = 0; i < 100 && !Gone(); ++i) std::this_thread::sleep_for(50ms);
        if (!Gone()) kill(-group_, SIGKILL);
    }
    bool Gone() const { return kill(-group_, 0) != 0 && errno == ESRCH; }

  private:
    pid_t group_;
};

bool Accepts(const char* ip, int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, ip, &a.sin_addr);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// "data_id|signal_id|end_status" of every alert row, read while the daemon writes.
std::string Alerts(const std::string& db) {
    sqlite3* h = nullptr;
    std::string rows;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(h, 10000);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(h,
                           "SELECT data_id || '|' || signal_id || '|' || end_status FROM alert ORDER BY id",
                           -1, &st, nullptr);
        while (st && sqlite3_step(st) == SQLITE_ROW)
            rows += reinterpret_cast<const char*>(sqlite3_column_text(st, 0)) + std::string("\n");
        sqlite3_finalize(st);
    }
    sqlite3_close(h);
    return rows;
}

class DemoSite : public ::testing::Test {
  protected:
    // The demo's own options, rows and simulator script, with a ramp that
    // crosses the threshold every 12 s and a refresh every second.
    void SetUp() override {
        site_ = dir_.file("site");
        demo_ = std::make_unique<ChildProcess>(
            "/usr/bin/env",
            std::vector<std::string>{"DEMO_SITE=" + site_, "DEMO_BUILD=" TRQ_BUILD_DIR, "DEMO_NO_SETUP=1",
                                     std::string("DEMO_CACHE_IP=") + kCacheIp, "DEMO_RAMP_MS=12000", "setsid",
                                     "/bin/bash", TRQ_SOURCE_DIR "/scripts/run-demo.sh", "--refresh_interval",
                                     "1"});
        group_ = std::make_unique<GroupGuard>(demo_->pid());
    }
    void TearDown() override {
        group_.reset();
        demo_.reset();
    }

    // Polls pred while keeping the script's output drained (a full pipe
    // would stall the daemon); the limit only bounds a hung test.
    bool Until(const std::function<bool()>& pred, std::chrono::seconds limit = 120s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            demo_->Output();
            if (pred()) return true;
            std::this_thread::sleep_for(100ms);
        }
        return pred();
    }

    TempDir dir_;
    std::string site_;
    std::unique_ptr<ChildProcess> demo_;
    std::unique_ptr<GroupGuard> group_;
};

TEST_F(DemoSite, DevicesReachTheCacheTheAlarmIsRaisedAndEndedAndCtrlCStopsEverything) {
    ASSERT_TRUE(demo_->WaitForOutput("device id:", 180s)) << demo_->Output();
    const std::string banner = demo_->Output();
    for (const char* where : {"Ctrl-C", "\"3001\"", "select", "9000", "8081", "9500"})
        EXPECT_NE(banner.find(where), std::string::npos) << where << " missing in:\n" << banner;

    // Each simulated device's registers, high byte first, under its data_id,
    // with the time companion.
    CacheHelper cache({"memcached", kCacheIp});
    std::string value;
    const auto reading = [&](const std::string& key) {
        return Until([&] { return cache.GetCacheValue(key, value) && value.size() == 4; }) ? value : "";
    };
    EXPECT_EQ(reading("3002"), std::string("\0\xE6\0\x32", 4));         // 230 V, 50 Hz
    EXPECT_EQ(reading("3001").substr(0, 2), std::string("\0\x37", 2));  // humidity 55
    EXPECT_EQ(reading("3003").substr(2), std::string("\0\x07", 2));
    for (const char* key : {"3001:time", "3002:time", "3003:time"}) {
        ASSERT_TRUE(cache.GetCacheValue(key, value)) << key;
        EXPECT_TRUE(std::regex_match(value, std::regex("[0-9]{10}"))) << key << " " << value;
    }

    // The ramp passes 35: the alarm is raised, then ended when it falls back.
    const std::string db = site_ + "/TRQDevice.db";
    ASSERT_TRUE(Until([&] { return Alerts(db).find(std::string(kAlarm) + "|3\n") != std::string::npos; }))
        << Alerts(db);
    EXPECT_EQ(Alerts(db).find("3002|"), std::string::npos) << "device 3002 answers: " << Alerts(db);

    // The helper the banner names shows the same.
    const auto look =
        trq::test::RunProcess("/usr/bin/env", {std::string("DEMO_CACHE_IP=") + kCacheIp, "/bin/bash",
                                               TRQ_SOURCE_DIR "/scripts/demo/look.sh", site_});
    EXPECT_EQ(look.status, 0) << look.err;
    EXPECT_NE(look.out.find("3002: registers 230 50 "), std::string::npos) << look.out;
    EXPECT_NE(look.out.find("0418001001"), std::string::npos) << look.out;

    // Nothing the demo's own set-up could have avoided.
    const std::string out = demo_->Output();
    for (const char* fault : {"Could not open", "failed", "not found", "Failed", "rror"})
        EXPECT_EQ(out.find(fault), std::string::npos) << fault << " in:\n" << out;

    // The RPC service, the live view and the serial bridge of port 1 listen.
    for (int port : {9000, 8081, 9500}) EXPECT_TRUE(Accepts("127.0.0.1", port)) << port;

    ASSERT_EQ(kill(-demo_->pid(), SIGINT), 0);
    const auto r = demo_->Wait(60s);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 130);
    EXPECT_TRUE(Until([&] { return group_->Gone(); }, 60s)) << "a helper outlived the script";
    EXPECT_FALSE(Accepts(kCacheIp, CacheHelper::kMemcachedPort)) << "the script's memcached still runs";
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(site_ + "/board/dev/ttyS1")));
}

}  // namespace
