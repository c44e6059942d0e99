// The monitor routing on the strand while the receive path hands a
// monitored port's bytes to its hook device, and DI/AI reports from two
// sampler threads at once: run under ThreadSanitizer, the hook slot and the
// DI/AI state are never touched by two threads unguarded.
#include <atomic>
#include <thread>

#include "tests/core/ManagerFixture.h"
#include "tests/core/PluginFixture.h"
#include "tests/core/RoutingSite.h"

namespace {

using trq::test::ModbusRequest;

class RoutingConcurrency : public trq::test::ManagerTest {};

TEST_F(RoutingConcurrency, RoutingReceivingAndReportsAtOnce) {
    trq::test::InstallDiAiPlugins();
    Row(8701, 2, 4, "echo-sp", R"({"addr":1})");
    Row(8702, 2, 4, "echo-sp", R"({"addr":2})");
    Row(8711, 0, 1, "test-di");
    Row(8712, 1, 1, "test-ai");
    settings.enable_sp_hook = 1;
    settings.sp_monitor = {3};
    static const std::atomic<bool> first_time{true};  // outlives the manager
    settings.first_time = &first_time;
    Make();
    Captured quiet;
    manager->StartOfflineRun();
    std::vector<std::thread> threads;
    {
        auto guard = boost::asio::make_work_guard(sample);
        for (int i = 0; i < 3; ++i) threads.emplace_back([this] { sample.run(); });
        std::atomic<bool> go{true};
        threads.emplace_back([&] {
            const std::vector<unsigned char> answer = {0x01, 0x03, 0x02, 0x00, 0x2A, 0x00, 0x00, 0x00};
            while (go) manager->SendSPData(3, answer.data(), static_cast<int>(answer.size()));
        });
        for (int t = 0; t < 2; ++t)
            threads.emplace_back([&] {
                const char di[12] = {'1'};
                const unsigned short ai[8] = {100};
                for (int i = 0; i < 200; ++i) manager->ProcessDiAi(di, 12, ai, 8);
            });
        for (int i = 0; i < 500; ++i) {
            const auto frame = ModbusRequest(static_cast<unsigned char>(1 + i % 2));
            manager->SendSPCmd(3, frame.data(), static_cast<int>(frame.size()));
        }
        const auto last = ModbusRequest(1);
        std::atomic<bool> routed{false};
        boost::asio::post(Peer().ManagerStrand(), [&] {
            Peer().Router().RouteSerialFrame(3, last.data(), static_cast<int>(last.size()));
            routed = true;
        });
        while (!routed) std::this_thread::yield();
        go = false;
        for (std::size_t i = 3; i < threads.size(); ++i) threads[i].join();
        sample.stop();
        for (std::size_t i = 0; i < 3; ++i) threads[i].join();
        sample.restart();
    }
    const auto hook = Peer().Hook(3);
    ASSERT_TRUE(hook);
    EXPECT_EQ(hook->DataId(), 8701u);
    EXPECT_TRUE(Peer().DiAi().DiSeen(1));
}

}  // namespace
