// The report path on a real site: a device's bytes reach the controller
// plug-in, a real memcached (under the decimal data_id, with its ":time"
// companion) and the TLS central-server peer as a command-30 frame, unchanged;
// "comm_fail" opens an alert row after missed polls and a report ends it.
#include <boost/asio/executor_work_guard.hpp>
#include <chrono>
#include <mutex>
#include <thread>

#include "base/CentralDefaults.h"
#include "north/ConnectionManager.h"
#include "north/TRQSessionFrame.h"
#include "tests/core/FrameRecorder.h"
#include "tests/core/ManagerFixture.h"
#include "tests/core/PluginFixture.h"
#include "tests/core/UpstreamSession.h"
#include "tests/north/central/CentralTestUtil.h"
#include "tests/north/central/RecordingPorts.h"
#include "tests/support/CentralServer.h"
#include "tests/support/SimClock.h"

namespace {

using namespace std::chrono_literals;
using trq::test::Eventually;

const char* const kServerIp = "127.0.0.86";
const char* const kBrokerIp = "127.0.0.85";
const char* const kCacheIp = "127.0.0.21";

class ReportPath : public trq::test::ManagerTest {
  protected:
    void StartManager() {
        Captured quiet;
        manager->StartOfflineRun();
    }
    std::string Alerts() { return Main("SELECT data_id, signal_id, end_status FROM alert ORDER BY id"); }
};

TEST_F(ReportPath, BytesReachControllerCacheAndCentralServerUnchanged) {
    trq::test::CentralServerPki pki(trq::kDefaultKeyPass);
    trq::test::CentralServer server(pki, kServerIp);
    trq::test::LoopThread net;
    auto ssl = trq::test::MakeUnitContext(pki);
    auto upstream = trq::test::ConnectUpstream(server, kServerIp, net.ioc, ssl.get(), kBrokerIp);
    ASSERT_TRUE(upstream);
    reports = upstream;
    FrameRecorder recorder;
    UseController(&recorder);

    Row(31, 2, 10001, "echo-sp");
    Make(kCacheIp);
    StartManager();
    const unsigned char report[] = {0x01, 0x00, 0xff, 0x7f, 0x00, 0x42};
    Captured out;
    EXPECT_EQ(manager->SendSP(31, 7, report, sizeof report, false), 1);
    EXPECT_EQ(manager->SendSP(31, 8, nullptr, 0, true), 1);  // an empty report still goes upstream
    out.Stop();
    EXPECT_EQ(Count(out.out, "DriverManager::SendSP send to cache server 31 len:6\n"), 1);
    EXPECT_EQ(Count(out.out, "DriverManager::SendSP send to cache server 31 len:0\n"), 1);
    EXPECT_EQ(Count(out.out, "DriverManager save cache pass\n"), 2);

    auto frame = server.NextFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->header.command, 30u);
    EXPECT_EQ(frame->header.param, 0u);
    EXPECT_EQ(frame->body, std::vector<unsigned char>(report, report + sizeof report));
    frame = server.NextFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->header.command, 30u);
    EXPECT_TRUE(frame->body.empty());

    // The controller loop hands the frames on through the manager's strand.
    {
        auto guard = boost::asio::make_work_guard(sample);
        std::thread sample_thread([&] { sample.run(); });
        controller_loop.restart();
        controller_loop.run();
        EXPECT_TRUE(Eventually([&] { return recorder.Frames().size() == 2; }));
        guard.reset();
        sample.stop();
        sample_thread.join();
        sample.restart();
    }
    const auto frames = recorder.Frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].data_id, 31u);
    EXPECT_EQ(frames[0].kind, 2);
    EXPECT_EQ(frames[0].type, 7);
    EXPECT_EQ(frames[0].bytes, std::vector<unsigned char>(report, report + sizeof report));
    EXPECT_EQ(frames[1].type, 8);
    EXPECT_TRUE(frames[1].bytes.empty());

    UseController(nullptr);
    manager->SetReportSink({});
    upstream->session()->stop();
    net.Stop();

    cache->SettlePublished();
    CacheHelper reader({"memcached", kCacheIp});
    std::string value, stamp;
    ASSERT_TRUE(reader.GetCacheValue("31:time", stamp));
    const long long now = static_cast<long long>(std::time(nullptr));
    EXPECT_LE(std::abs(std::stoll(stamp) - now), 5);
    // The last report was empty; one more with bytes is read back exactly.
    Captured quiet;
    manager->SendSP(31, 7, report, sizeof report, false);
    cache->SettlePublished();
    ASSERT_TRUE(reader.GetCacheValue("31", value));
    EXPECT_EQ(value, std::string(reinterpret_cast<const char*>(report), sizeof report));
}

// Reports after missed polls: "comm_fail" evaluated with 0 raises the
// device's alert (after its begin delay); a report ends it. A report also
// clears the missed-poll count.
TEST_F(ReportPath, CommFailRaisesAnAlertThatAReportEnds) {
    trq::test::SimClock clock;
    Row(40, 2, 10001, "echo-sp", "",
        R"({"comm_fail":[{"type":"lower","level":1,"value":0.5,"msg":"通信中断","signal_id":"0499001"}]})");
    Row(41, 2, 10001, "echo-sp");  // no threshold: nothing raised
    Make();
    engine->SetAlertSink(std::make_shared<DatabaseAlertSink>(*helper));
    StartManager();
    auto run = [&](const std::function<void()>& step) {
        Captured quiet;
        for (int t = 0; t < 60; ++t) {
            if (t % 5 == 0) step();
            if (t % 2 == 0) engine->RunTimerPass();
            clock.Advance(1s);
        }
    };
    run([&] {
        Peer().Reports().ReportCommFail(40);
        Peer().Reports().ReportCommFail(41);
        Peer().Reports().ReportCommFail(99);  // no device row
    });
    EXPECT_EQ(Alerts(), "40|0499001001|0");  // signal index 1
    Peer().SetMissedPolls(40, 4);
    run([&] { manager->SendSP(40, 1, nullptr, 0, false); });
    EXPECT_EQ(Peer().MissedPolls(40), 0);
    EXPECT_EQ(Alerts(), "40|0499001001|3");
}

}  // namespace
