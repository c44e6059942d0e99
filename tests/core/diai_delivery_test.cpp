// DI/AI delivery end to end: the real port manager samples a board tree
// through the board HAL on a running sample loop; the device manager built
// the DI and AI devices of the test driver plug-ins; their values reach a
// real memcached, and the port status reaches the TLS central-server peer as
// command 4 (power records as command 13).
#include <boost/asio/executor_work_guard.hpp>
#include <thread>

#include "base/CentralDefaults.h"
#include "hal/FsuBaseHAL.h"
#include "north/ConnectionManager.h"
#include "ports/BoardIo.h"
#include "tests/core/ManagerFixture.h"
#include "tests/core/PluginFixture.h"
#include "tests/core/RoutingSite.h"
#include "tests/core/UpstreamSession.h"
#include "tests/hal/FakeBoard.h"
#include "tests/hal/HalEnv.h"
#include "tests/north/central/CentralTestUtil.h"
#include "tests/north/central/RecordingPorts.h"
#include "tests/support/CentralServer.h"

namespace {

using namespace std::chrono_literals;
using trq::test::Eventually;
using Bytes = std::vector<unsigned char>;

const char* const kDeliveryServerIp = "127.0.0.113";
const char* const kDeliveryBrokerIp = "127.0.0.114";
const char* const kDeliveryCacheIp = "127.0.0.21";

class DiAiDelivery : public trq::test::ManagerTest {
  protected:
    void SetUp() override {
        ManagerTest::SetUp();
        trq::test::InstallDiAiPlugins();
        MakeBoard();
        DevManager::Env penv;
        penv.diai_interval = 100;  // milliseconds
        penv.ops = &ops;
        penv.board = &board_io_;
        penv.set_cache_text = [](const std::string&, const std::string&, unsigned) {};
        ports = std::make_unique<DevManager>(sample, penv);
        board_hal = &hal_;
    }
    void TearDown() override {
        StopLoop();
        if (manager) manager->SetReportSink({});
        if (upstream_ && upstream_->session()) upstream_->session()->stop();
        net_.Stop();
        ManagerTest::TearDown();
    }

    // 12 DIs (the second open, the others closed) and 8 AIs.
    void MakeBoard() {
        std::string json = R"({"DI":[)";
        for (int i = 0; i < 12; ++i) {
            tree_.Write("/sys/di" + std::to_string(i), i == 1 ? "0" : "1");
            json += (i ? "," : "") + std::string(R"({"index":)") + std::to_string(i) + R"(,"dev":"/sys/di)" +
                    std::to_string(i) + "\"}";
        }
        json += R"(],"AI":[)";
        const char* volts[8] = {"2.5", "1.0", "0", "0", "0", "0", "0", "5.0"};
        for (int i = 0; i < 8; ++i) {
            tree_.Write("/sys/ai" + std::to_string(i), volts[i]);
            json += (i ? "," : "") + std::string(R"({"index":)") + std::to_string(i) + R"(,"dev":"/sys/ai)" +
                    std::to_string(i) + "\"}";
        }
        Json::Value root;
        std::istringstream(json + "]}") >> root;
        trq::test::CoutCapture quiet;
        ASSERT_EQ(hal_.LoadConfig(root), 0);
    }

    // The unit's central-server session, online and past its login frame.
    void ConnectUpstream() {
        upstream_ =
            trq::test::ConnectUpstream(server_, kDeliveryServerIp, net_.ioc, ssl_.get(), kDeliveryBrokerIp);
        reports = upstream_;
        ASSERT_TRUE(upstream_);
    }

    void StartLoop() {
        guard_.emplace(boost::asio::make_work_guard(sample));
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { sample.run(); });
    }
    void StopLoop() {
        if (ports) ports->SetDataSink(nullptr);
        guard_.reset();
        sample.stop();
        for (auto& t : threads_) t.join();
        threads_.clear();
        sample.restart();
    }

    // The next frame of the command, skipping others.
    std::optional<trq::test::ReceivedFrame> Next(std::uint32_t command) {
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < end) {
            auto f = server_.NextFrame(5s);
            if (f && f->header.command == command) return f;
        }
        return std::nullopt;
    }

    std::string Cached(const std::string& key) {
        cache->SettlePublished();  // the manager's values are written by the cache's own thread
        CacheHelper reader({"memcached", kDeliveryCacheIp});
        std::string value;
        return reader.GetCacheValue(key, value) ? value : "-";
    }

    trq::test::FakeBoardTree tree_;
    FsuBaseHAL hal_{trq::test::TestHalEnv(tree_)};
    trq::HalBoardIo board_io_{hal_};
    trq::test::CentralServerPki pki_{trq::kDefaultKeyPass};
    trq::test::CentralServer server_{pki_, kDeliveryServerIp};
    trq::test::LoopThread net_;
    std::shared_ptr<boost::asio::ssl::context> ssl_ = trq::test::MakeUnitContext(pki_);
    std::shared_ptr<ConnectionManager> upstream_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
    std::vector<std::thread> threads_;
};

TEST_F(DiAiDelivery, SampledValuesReachTheDevicesAndTheCentralServer) {
    ConnectUpstream();
    Row(8901, 0, 1, "test-di");
    Row(8902, 0, 2, "test-di");
    Row(8911, 1, 1, "test-ai");
    Row(8912, 1, 2, "test-ai");
    Row(8918, 1, 8, "test-ai");
    Row(8919, 1, 9, "test-ai");
    Make(kDeliveryCacheIp);
    {
        CacheHelper writer({"memcached", kDeliveryCacheIp});
        for (const char* key : {"8901", "8902", "8911", "8912", "8918", "8919"})
            writer.SetCacheText(key, "-", 0);
    }
    manager->StartOfflineRun();
    ports->SetDataSink(manager->PortSink());
    StartLoop();
    ports->Start();
    // The debounced second DI reads open from the second pass on.
    std::optional<trq::test::ReceivedFrame> status;
    ASSERT_TRUE(Eventually(
        [&] {
            status = Next(4);
            return !status || (status->body.size() == 28 && status->body[1] == '0');
        },
        60s));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->header.param, 0u);
    EXPECT_EQ(Bytes(status->body.begin(), status->body.begin() + 12),
              Bytes({'1', '0', '1', '1', '1', '1', '1', '1', '1', '1', '1', '1'}));
    const Bytes ai(status->body.begin() + 12, status->body.end());
    EXPECT_EQ(ai, Bytes({0x88, 0x13, 0xD0, 0x07, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10,
                         0x27}));  // 5000 2000 ... 10000
    ASSERT_TRUE(Eventually([&] { return Cached("8919") == "20009"; }));
    EXPECT_EQ(Cached("8901"), "1");
    EXPECT_EQ(Cached("8902"), "0");
    EXPECT_EQ(Cached("8911"), "5000");
    EXPECT_EQ(Cached("8912"), "2000");
    EXPECT_EQ(Cached("8918"), "10000");
    EXPECT_NE(Cached("8911_dc"), "-");  // refreshed
    StopLoop();

    // A power block goes upstream whole, as command 13.
    const Bytes block(300, 0x5A);
    EXPECT_EQ(manager->ProcessPowerData(block.data(), static_cast<int>(block.size())), 1);
    auto power = Next(13);
    ASSERT_TRUE(power);
    EXPECT_EQ(power->body, block);
}

// Inputs whose files vanish while the unit runs reach every peer as the
// board reads them: a DI as '1' and an AI as 0, in the status frame, in the
// DI and AI devices' values and in the board snapshot.
TEST_F(DiAiDelivery, InputsThatCannotBeReadReachPeersAsOneAndZero) {
    ConnectUpstream();
    // Ids of its own: the other cases write the same cache at the same time.
    Row(8952, 0, 2, "test-di");
    Row(8961, 1, 1, "test-ai");
    Make(kDeliveryCacheIp);
    manager->StartOfflineRun();
    ports->SetDataSink(manager->PortSink());
    StartLoop();
    ports->Start();
    auto ai0 = [](const trq::test::ReceivedFrame& f) { return f.body[12] | f.body[13] << 8; };
    std::optional<trq::test::ReceivedFrame> status;
    // Bounds only a hung test.
    ASSERT_TRUE(Eventually(
        [&] {
            status = Next(4);
            return !status || (status->body.size() == 28 && status->body[1] == '0' && ai0(*status) == 5000);
        },
        60s));
    ASSERT_TRUE(status);
    ASSERT_TRUE(Eventually([&] { return Cached("8952") == "0" && Cached("8961") == "5000"; }));

    tree_.Remove("/sys/di1");
    tree_.Remove("/sys/ai0");
    // Both changes are reported at once, each by its own pass.
    bool di_seen = false, ai_seen = false;
    ASSERT_TRUE(Eventually(
        [&] {
            status = Next(4);
            if (!status || status->body.size() != 28) return true;
            di_seen = di_seen || status->body[1] != '0';
            ai_seen = ai_seen || ai0(*status) != 5000;
            return di_seen && ai_seen;
        },
        60s));
    ASSERT_TRUE(status);
    EXPECT_EQ(Bytes(status->body.begin(), status->body.begin() + 12),
              Bytes({'1', '1', '1', '1', '1', '1', '1', '1', '1', '1', '1', '1'}));
    EXPECT_EQ(ai0(*status), 0);
    EXPECT_TRUE(Eventually([&] { return Cached("8952") == "1" && Cached("8961") == "0"; }))
        << Cached("8952") << " " << Cached("8961");
    const std::string snapshot = hal_.GetChannelSnapshot();
    EXPECT_EQ(snapshot.rfind(R"({"AI":{"0":0.0,"1":1.0,)", 0), 0u) << snapshot;
    EXPECT_NE(snapshot.find(R"("DI":{"0":49,"1":49,)"), std::string::npos) << snapshot;
}

// The status frame holds 12 DI bytes whatever count is passed (missing ones
// and missing samples go as 0), and each report sends it once.
TEST_F(DiAiDelivery, StatusFrameIsBoundedToTwelveDiBytesAndEightSamples) {
    ConnectUpstream();
    Make();
    Captured quiet;
    manager->StartOfflineRun();
    struct Case {
        int di_count, ai_count;
        std::size_t di_kept;
        int ai_kept;
    };
    const Case cases[] = {{20, 10, 12, 8}, {5, 3, 5, 3}, {0, 0, 0, 0}};
    for (const Case& c : cases) {
        auto di = std::make_unique<char[]>(static_cast<std::size_t>(std::max(c.di_count, 1)));
        for (int i = 0; i < c.di_count; ++i) di[i] = static_cast<char>('a' + i);
        auto ai = std::make_unique<unsigned short[]>(static_cast<std::size_t>(std::max(c.ai_count, 1)));
        for (int i = 0; i < c.ai_count; ++i) ai[i] = static_cast<unsigned short>(0x0101 * (i + 1));
        EXPECT_EQ(manager->ProcessDiAi(di.get(), c.di_count, ai.get(), c.ai_count), 1);
        auto f = Next(4);
        ASSERT_TRUE(f);
        ASSERT_EQ(f->body.size(), 28u);
        for (std::size_t i = 0; i < 12; ++i)
            EXPECT_EQ(static_cast<int>(f->body[i]), i < c.di_kept ? static_cast<int>('a' + i) : 0)
                << c.di_count << " di " << i;
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(static_cast<int>(f->body[12 + 2 * i]), i < c.ai_kept ? i + 1 : 0)
                << c.ai_count << " ai " << i;
    }
    // One frame a report: nothing follows the three.
    const auto extra = server_.NextFrame(500ms);
    EXPECT_FALSE(extra) << "command " << extra->header.command;
}

}  // namespace
