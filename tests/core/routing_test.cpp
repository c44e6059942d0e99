// Monitor routing, DI/AI delivery, power records and the driver list of the
// device manager on a real site: the test driver plug-ins, the real alarm
// engine (linkage texts), a real memcached (device values) and redis (the
// driver list), a board HAL over a fake file tree.
#include <atomic>
#include <memory>
#include <vector>

#include "base/LogTopics.h"
#include "core/ControllerPlugin.h"
#include "hal/FsuBaseHAL.h"
#include "tests/core/FrameRecorder.h"
#include "tests/core/ManagerFixture.h"
#include "tests/core/PluginFixture.h"
#include "tests/core/RoutingSite.h"
#include "tests/hal/FakeBoard.h"
#include "tests/hal/HalEnv.h"
#include "tests/plugins/TestControllerRecord.h"

namespace {

using trq::test::ModbusRequest;

using Bytes = std::vector<unsigned char>;

const char* const kCacheIp = "127.0.0.21";

TEST(ModbusCrc, ChecksFramesAndNeverReadsOutsideThem) {
    const Bytes frame = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A};
    EXPECT_EQ(ChunkRouter::ModbusCrc16(frame.data(), 6), 0x840A);
    EXPECT_EQ(ChunkRouter::ModbusCrc16(frame.data(), 0), 0xFFFF);
    EXPECT_EQ(ModbusRequest(1), frame);
    // Exactly sized heap buffers, so a read past either end is caught.
    struct Case {
        Bytes bytes;
        int len;
        bool ok;
    };
    const Case cases[] = {
        {frame, 8, true},
        {{0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x0A, 0x84}, 8, false},  // CRC bytes swapped
        {{0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0x84, 0x0A}, 8, false},  // body changed
        {{0xFF, 0xFF}, 2, true},                                       // the CRC of no bytes
        {{0x84}, 1, false},
        {{0x84}, 0, false},
        {{0x84}, -3, false},
    };
    for (const Case& c : cases) {
        auto heap = std::make_unique<unsigned char[]>(c.bytes.size());
        std::copy(c.bytes.begin(), c.bytes.end(), heap.get());
        EXPECT_EQ(ChunkRouter::CheckModbusCrc(heap.get(), c.len), c.ok) << c.len;
    }
    EXPECT_FALSE(ChunkRouter::CheckModbusCrc(nullptr, 8));
}

class Routing : public trq::test::ManagerTest {
  protected:
    // Serial devices by port (device row port = port key + 1): key 3 with
    // addresses 1 and 2, key 5 with address 1 and one without an address
    // (entered under 255), key 16 with address 2, key 20 with address 1.
    void SetUp() override {
        ManagerTest::SetUp();
        Row(8301, 2, 4, "echo-sp", R"({"addr":1})");
        Row(8302, 2, 4, "echo-sp", R"({"addr":2})");
        Row(8501, 2, 6, "echo-sp", R"({"addr":1})");
        Row(8555, 2, 6, "echo-sp");
        Row(8602, 2, 17, "echo-sp", R"({"addr":2})");
        Row(8201, 2, 21, "echo-sp", R"({"addr":1})");
        Make();
        Captured quiet;
        manager->StartOfflineRun();
    }
    unsigned Hook(int port_key) {
        const auto hook = Peer().Hook(port_key);
        return hook ? hook->DataId() : 0;
    }
    static Bytes Tilde(char address, std::size_t len) {
        Bytes f = {'~', '2', '0', '0', static_cast<unsigned char>(address), '0', '4', '0'};
        f.resize(len);
        return f;
    }
};

// Each step routes one frame and names the hook devices it expects after.
TEST_F(Routing, FramesSetTheHookDeviceOfTheirPortTable) {
    struct Step {
        const char* what;
        int port;
        Bytes frame;
        std::vector<std::pair<int, unsigned>> hooks;  // port key -> data_id (0: none)
    };
    Bytes swapped = ModbusRequest(1);
    std::swap(swapped[6], swapped[7]);
    const Step steps[] = {
        {"modbus to 1", 3, ModbusRequest(1), {{3, 8301}, {20, 0}}},
        {"bad crc dropped", 3, swapped, {{3, 8301}}},
        {"~ to 2", 3, Tilde('2', 6), {{3, 8302}}},
        {"~ of 5 bytes dropped", 3, Tilde('1', 5), {{3, 8302}}},
        {"key 20 apart from 3", 20, ModbusRequest(1), {{20, 8201}, {3, 8302}}},
        {"key 16 shares with 20", 16, ModbusRequest(2), {{16, 8602}, {20, 8602}, {3, 8302}}},
        {"key 20 reaches 16's entry", 20, ModbusRequest(1), {{16, 8201}}},
        {"no such address clears", 3, ModbusRequest(9), {{3, 0}, {20, 8201}}},
        {"255 takes a ~ frame", 5, Tilde('1', 6), {{5, 8555}}},
        {"255 takes a modbus frame", 5, ModbusRequest(7), {{5, 8555}}},
    };
    for (const Step& s : steps) {
        Peer().Router().RouteSerialFrame(s.port, s.frame.data(), static_cast<int>(s.frame.size()));
        for (const auto& [key, id] : s.hooks) EXPECT_EQ(Hook(key), id) << s.what << " key " << key;
    }
}

// Queued from outside the strand, the job routes the bytes as they were
// when SendSPCmd was called; on the strand it routes at once.
TEST_F(Routing, SendSPCmdQueuesACopyAndRunsAtOnceOnTheStrand) {
    auto frame = std::make_unique<Bytes>(ModbusRequest(1));
    trq::SetLogOn(trq::LogTopic::kDriver, true);
    Captured out;
    manager->SendSPCmd(3, frame->data(), static_cast<int>(frame->size()));
    *frame = ModbusRequest(2);
    frame.reset();
    EXPECT_EQ(Hook(3), 0u);
    sample.poll();
    EXPECT_EQ(Hook(3), 8301u);
    unsigned seen = 0;
    boost::asio::post(Peer().ManagerStrand(), [&] {
        const Bytes two = ModbusRequest(2);
        manager->SendSPCmd(3, two.data(), static_cast<int>(two.size()));
        seen = Hook(3);
    });
    sample.poll();
    out.Stop();
    EXPECT_EQ(seen, 8302u);
    EXPECT_EQ(Count(out.out, "DriverManager::SendSPCmd 3 len: 8\n"), 2);
}

// DI and AI devices with the board's states and the sampler's samples.
class Delivery : public trq::test::ManagerTest {
  protected:
    void SetUp() override {
        ManagerTest::SetUp();
        trq::test::InstallDiAiPlugins();
        tree_.Write("/sys/di0", "1");
        tree_.Write("/sys/di1", "0");
        trq::test::CoutCapture quiet;
        ASSERT_EQ(hal_.LoadConfig(
                      ParseJson(R"({"DI":[{"index":0,"dev":"/sys/di0"},{"index":1,"dev":"/sys/di1"}]})")),
                  0);
        hal_.ReadAllDI();
        board_hal = &hal_;
    }
    void TearDown() override {
        UseController(nullptr);
        ManagerTest::TearDown();
    }
    static Json::Value ParseJson(const std::string& text) {
        Json::Value v;
        std::istringstream(text) >> v;
        return v;
    }
    void Start() {
        Make(kCacheIp);
        Captured quiet;
        manager->StartOfflineRun();
    }
    std::string Cached(unsigned data_id) {
        cache->SettlePublished();  // the manager's values are written by the cache's own thread
        CacheHelper reader({"memcached", kCacheIp});
        std::string value;
        return reader.GetCacheValue(std::to_string(data_id), value) ? value : "-";
    }
    void Forget(std::initializer_list<unsigned> ids) {
        cache->SettlePublished();  // the manager's values are written by the cache's own thread
        CacheHelper writer({"memcached", kCacheIp});
        for (unsigned id : ids) {
            writer.SetCacheText(std::to_string(id), "-", 0);
            writer.SetCacheText(std::to_string(id) + "_dc", "-", 0);
        }
    }
    std::string Linkage(unsigned data_id) {
        cache->SettlePublished();  // the manager's values are written by the cache's own thread
        CacheHelper reader({"memcached", kCacheIp});
        std::string value;
        return reader.GetCacheValue(std::to_string(data_id) + "_dc", value) ? value : "-";
    }

    trq::test::FakeBoardTree tree_;
    FsuBaseHAL hal_{trq::test::TestHalEnv(tree_)};
    const char di_[12] = {'1', '0', '1', '1', '1', '1', '1', '1', '1', '1', '1', '1'};
};

// Channels 1 to 8 read their sample, as far as the sampler passed samples;
// any other channel gets 20000 plus the channel (20000 below channel 1).
TEST_F(Delivery, AiChannelsReadOnlyTheSamplesPassed) {
    Row(8811, 1, 1, "test-ai");
    Row(8818, 1, 8, "test-ai");
    Row(8819, 1, 9, "test-ai");
    Row(8810, 1, 0, "test-ai");
    Start();
    struct Case {
        std::vector<unsigned short> samples;
        const char* ch1;
        const char* ch8;
    };
    const Case cases[] = {
        {{5000, 2, 3, 4, 5, 6, 7, 800, 900, 1000}, "5000", "800"},
        {{5001, 2, 3}, "5001", "20008"},
        {{}, "20001", "20008"},
    };
    for (const Case& c : cases) {
        Forget({8811, 8818, 8819, 8810});
        auto heap = std::make_unique<unsigned short[]>(c.samples.size());
        std::copy(c.samples.begin(), c.samples.end(), heap.get());
        Captured out;
        EXPECT_EQ(manager->ProcessDiAi(di_, 12, c.samples.empty() ? nullptr : heap.get(),
                                       static_cast<int>(c.samples.size())),
                  1);
        out.Stop();
        EXPECT_EQ(Cached(8811), c.ch1);
        EXPECT_EQ(Cached(8818), c.ch8);
        EXPECT_EQ(Cached(8819), "20009");
        EXPECT_EQ(Cached(8810), "20000");
        EXPECT_EQ(Count(out.out, std::string("index is 0 ai value:") + (c.samples.empty() ? "none" : c.ch1)),
                  1);
        EXPECT_NE(Linkage(8819), "-");  // refreshed
    }
}

// first is passed on a channel's first delivery only, and only with
// first_time; the controller plug-in sees the report and every DI byte.
TEST_F(Delivery, DiDevicesGetTheBoardStateAndFirstOnlyOnce) {
    Row(8801, 0, 1, "test-di");
    Row(8802, 0, 2, "test-di");
    // The switch is read at each report: the central session clears it at run
    // time. Static: it outlives the manager, which the fixture ends later.
    static std::atomic<bool> first_time{true};
    settings.first_time = &first_time;
    Start();
    for (bool with_first : {true, false}) {
        first_time = with_first;
        Peer().DiAi().ForgetDiSeen();
        FrameRecorder recorder;
        UseController(&recorder);
        Captured quiet;
        EXPECT_EQ(manager->ProcessDiAi(di_, 12, nullptr, 0), 1);
        EXPECT_EQ(manager->ProcessDiAi(di_, 12, nullptr, 0), 1);
        quiet.Stop();
        UseController(nullptr);
        const auto frames = recorder.Frames();
        ASSERT_EQ(frames.size(), 6u);
        EXPECT_EQ(frames[0].data_id, 0u);
        EXPECT_EQ(frames[0].bytes, Bytes(di_, di_ + 12));
        const unsigned char f = with_first ? 10 : 0;
        const std::vector<std::pair<unsigned, Bytes>> want = {{0, Bytes(di_, di_ + 12)},
                                                              {8801, {static_cast<unsigned char>(1 + f)}},
                                                              {8802, {f}},
                                                              {0, Bytes(di_, di_ + 12)},
                                                              {8801, {1}},
                                                              {8802, {0}}};
        for (std::size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(frames[i].data_id, want[i].first) << i;
            EXPECT_EQ(frames[i].kind, 0) << i;
            EXPECT_EQ(frames[i].bytes, want[i].second) << i << " first_time " << with_first;
        }
        EXPECT_EQ(Cached(8801), "1");
        EXPECT_EQ(Cached(8802), "0");
    }
}

// The test controller plug-in answers 0 to DI states: nothing is delivered.
TEST_F(Delivery, AVetoingControllerPlugInStopsTheDelivery) {
    Row(8831, 0, 1, "test-di");
    Row(8832, 1, 1, "test-ai");
    Start();
    Forget({8831, 8832});
    std::filesystem::create_directories("3rdController");
    std::filesystem::copy_file(std::string(TEST_PLUGIN_DIR) + "/plugin_controller.so",
                               "3rdController/veto.so");
    trq::ControllerPlugin plugin = trq::LoadControllerPlugin(
        "veto", manager, &sample, [] { return std::vector<boost::shared_ptr<device>>(); });
    ASSERT_TRUE(plugin.controller);
    // The plug-in keeps the manager it was given; it lets go before the end.
    plugin.library->GetFunction<ControllerCreateRecord* (*)()>("last_create")()->io.reset();
    UseController(plugin.controller);
    const unsigned short ai[8] = {5000};
    Captured out;
    EXPECT_EQ(manager->ProcessDiAi(di_, 12, ai, 8), 0);
    out.Stop();
    UseController(nullptr);
    EXPECT_EQ(Cached(8831), "-");
    EXPECT_EQ(Cached(8832), "-");
    EXPECT_EQ(Linkage(8831), "-");
    EXPECT_EQ(Count(out.out, "index is"), 0);
}

// A block of records: record k goes to the power device entered under k
// (device row port k + 1); a device without a whole record gets nothing.
TEST_F(Delivery, PowerRecordsGoToTheirChannelDevices) {
    Row(8841, 5, 2, "echo-sp");
    Row(8842, 5, 3, "echo-sp");
    Row(8843, 5, 4, "echo-sp");
    Start();
    Forget({8841, 8842, 8843});
    const Bytes block(248 * 2 + 100, 0x5A);
    Captured quiet;
    EXPECT_EQ(manager->ProcessPowerData(block.data(), static_cast<int>(block.size())), 1);
    EXPECT_EQ(manager->ProcessPowerData(nullptr, 8), 0);
    quiet.Stop();
    EXPECT_NE(Linkage(8841), "-");  // refreshed
    EXPECT_NE(Linkage(8842), "-");  // refreshed
    EXPECT_EQ(Linkage(8843), "-");
}

// The driver list on redis: a model loaded as a serial and as a socket
// driver stands once, with the later kind.
TEST_F(Delivery, DriverListKeepsTheLaterKindOfAModel) {
    std::filesystem::copy_file(std::string(TEST_PLUGIN_DIR) + "/plugin_mixed.so", "SPPlugins/mixed_sp.so");
    std::filesystem::copy_file(std::string(TEST_PLUGIN_DIR) + "/plugin_mixed.so",
                               "SocketPlugins/mixed_socket.so");
    cache_kind = "redis";
    Make("127.0.0.22");
    Captured quiet;
    manager->StartOfflineRun();
    quiet.Stop();
    CacheHelper reader({"redis", "127.0.0.22"});
    std::string value;
    ASSERT_TRUE(reader.GetCacheValue("s109", value));
    EXPECT_EQ(value,
              "{\"camera\":4,\"echo\":2,\"echo-ai\":1,\"echo-di\":0,\"echo-socket\":4,"
              "\"echo-sp\":2,\"mixed\":4,\"py\":2,\"test-ai\":1,\"test-di\":0}\n");
}

}  // namespace
