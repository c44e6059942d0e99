// The device tables as their readers hold them: one view, made with the
// manager, that the start fills in place and the teardown empties of every
// device before the plug-ins whose code the devices run are closed.
#include <memory>
#include <vector>

#include "core/PortKeys.h"
#include "tests/core/ManagerFixture.h"
#include "tests/core/PluginFixture.h"

namespace {

using trq::test::ManagerTest;

class DeviceView : public ManagerTest {
  protected:
    void Start() {
        Captured out;
        manager->StartOfflineRun();
    }
    // One row of each kind the tables hold a device for.
    void Rows() {
        Row(1, 0, 3, "echo-di");
        Row(2, 1, 2, "echo-ai");
        Row(3, 2, 3, "echo-sp");
        Row(4, 5, 4, "echo-sp");
        Row(5, 4, 7000, "echo-socket");
    }
};

TEST_F(DeviceView, AViewTakenBeforeTheStartSeesTheBuiltDevicesOnceReady) {
    Rows();
    Make();
    const std::shared_ptr<const DeviceTables> view = Peer().View();
    EXPECT_FALSE(view->Ready());
    EXPECT_TRUE(view->Rows().empty() && view->DiDevices().empty() && view->AiDevices().empty() &&
                view->SpDevices().empty() && view->PowerDevices().empty() && view->SocketDevices().empty());
    EXPECT_EQ(view->LineOf(trq::PortKey(3)), nullptr);

    Start();
    EXPECT_EQ(Peer().View(), view);
    EXPECT_TRUE(view->Ready());
    EXPECT_EQ(view->Rows().size(), 5u);
    EXPECT_EQ(view->DiDevices().count(3), 1u);
    EXPECT_EQ(view->AiDevices().count(2), 1u);
    ASSERT_EQ(view->SpDevices().count(trq::PortKey(3)), 1u);
    EXPECT_EQ(view->RoutingTable(trq::PortKey(3)).at(255), view->SpDevices().find(trq::PortKey(3))->second);
    EXPECT_EQ(view->PowerDevices().count(3), 1u);
    EXPECT_EQ(view->SocketDevices().count(5), 1u);
    EXPECT_NE(view->LineOfDevice(3), nullptr);
}

// A reader may hold the view past the manager: by then no device and no
// line is left in it, so none outlives the plug-in it came from.
TEST_F(DeviceView, TeardownEmptiesAHeldViewOfEveryDeviceAndLine) {
    Rows();
    Make();
    Start();
    const std::shared_ptr<const DeviceTables> view = Peer().View();
    std::vector<std::weak_ptr<TRQVDevice>> devices;
    for (const auto& [channel, d] : view->DiDevices()) devices.push_back(d);
    for (const auto& [channel, d] : view->AiDevices()) devices.push_back(d);
    for (const auto& [key, d] : view->SpDevices()) devices.push_back(d);
    for (const auto& [key, d] : view->PowerDevices()) devices.push_back(d);
    for (const auto& [id, d] : view->SocketDevices()) devices.push_back(d);
    ASSERT_EQ(devices.size(), 5u);
    std::weak_ptr<SerialLine> line = view->LineOf(trq::PortKey(3))->shared_from_this();

    // The engine holds the devices weakly, with code of the plug-ins.
    engine.reset();
    Shutdown();

    for (const auto& d : devices) EXPECT_TRUE(d.expired());
    EXPECT_TRUE(line.expired());
    EXPECT_TRUE(view->DiDevices().empty() && view->AiDevices().empty() && view->SpDevices().empty() &&
                view->PowerDevices().empty() && view->SocketDevices().empty() &&
                view->SocketPortDevices().empty() && view->RoutingTable(trq::PortKey(3)).empty());
    EXPECT_EQ(view->LineOfDevice(3), nullptr);
}

}  // namespace
