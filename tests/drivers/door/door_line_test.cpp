// The door controller and a neighbour on one line: the real device manager
// and port manager, the port a pty whose master end the QMB simulator
// answers. The neighbour asks with a byte the controller ignores and never
// hears an answer, so its poll stays outstanding until its time-out; an open
// command given meanwhile is an exchange of the door's own, and the
// controller's "26 26 26" reaches the door.
#include <atomic>
#include <thread>

#include "tests/core/LineState.h"
#include "tests/core/ManagerFixture.h"
#include "tests/core/PluginFixture.h"
#include "tests/core/SiteLoops.h"
#include "tests/drivers/door/QmbPtyRunner.h"
#include "tests/north/central/CentralTestUtil.h"
#include "vdevice/TRQSPDevice.h"

namespace trq::test {
namespace {

using namespace std::chrono_literals;

constexpr unsigned kDoor = 7391;
constexpr unsigned kNeighbour = 7392;

// Writes one byte outside any controller frame and keeps whatever comes back.
class Neighbour : public TRQSPDevice {
  public:
    int RefreshStatus() override {
        TRQSPDevice::RefreshStatus();
        const unsigned char ask = 0x7E;
        SendParityData(&ask, 1, ParityNone);
        ++asked;
        return 1;
    }
    int process(unsigned char*, unsigned len) override {
        heard += static_cast<int>(len);
        return 1;
    }
    int LoadFromBuffer(const char*, int) override { return 0; }
    std::atomic<int> asked{0}, heard{0};
};

class DoorAndNeighbour : public ManagerTest {
  protected:
    void SetUp() override {
        ManagerTest::SetUp();
        builtin_drivers = true;
        settings.refresh_interval = 1;
    }
    void TearDown() override {
        loops_.Stop(manager.get());
        runner_.reset();
        ManagerTest::TearDown();
    }
    // The door first in the chain, the neighbour after it; the neighbour's
    // poll is missed after a second.
    void StartSite() {
        runner_ = std::make_unique<QmbPtyRunner>(5);
        board.SetNode(0, runner_->SlavePath());
        Row(kDoor, 2, 1, "doorqmb", R"({"doorId":5})");
        MakeWired();
        neighbour_->Init(std::weak_ptr<TRQController>(manager), kNeighbour, Json::Value());
        EnterSerialDevice(kNeighbour, 1, neighbour_, "neighbour");
        Peer().SetPollTimeout(kNeighbour, 1);
        loops_.Start();
    }
    bool NeighbourAwaited() { return Awaits(*Peer().Devices().LineOf(0), kNeighbour); }
    int Seen(const std::string& what) {
        return runner_->With([&](QmbSimulator& s) {
            return static_cast<int>(std::count(s.seen.begin(), s.seen.end(), what));
        });
    }

    std::shared_ptr<Neighbour> neighbour_ = std::make_shared<Neighbour>();
    std::unique_ptr<QmbPtyRunner> runner_;
    SiteLoops loops_{sample, work, controller_loop};
};

TEST_F(DoorAndNeighbour, TheOpenAnswerReachesTheDoorNotTheNeighbour) {
    Captured quiet;
    StartSite();
    ASSERT_TRUE(Eventually([&] { return Seen("POLL") >= 1 && neighbour_->asked >= 1; }, 60s));
    ASSERT_TRUE(Eventually([&] { return NeighbourAwaited(); }, 60s));
    // The command as DoorControl(id, 1) gives it: sent.
    EXPECT_EQ(manager->DeviceIoControlInt(kDoor, 1, ""), 1);
    EXPECT_TRUE(Eventually([&] { return manager->DeviceIoControlInt(kDoor, 2, "") == 1; }, 60s));
    EXPECT_EQ(Seen("OPDOOR"), 1);
    EXPECT_EQ(neighbour_->heard, 0);
    EXPECT_EQ(Seen("BAD parity"), 0);
}

}  // namespace
}  // namespace trq::test
