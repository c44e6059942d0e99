// Composite devices on the ptys of trq-serial-sim, started as the daemon
// starts them: the loops already run when the devices are built, so a
// simulator that answers at once is heard before the start is over.
#include <algorithm>

#include "tests/core/FrameRecorder.h"
#include "tests/core/PluginFixture.h"
#include "tests/core/SimModbusSite.h"
#include "tests/core/SiteLoops.h"
#include "tests/north/central/CentralTestUtil.h"

namespace {

using namespace std::chrono_literals;

class CompositeStart : public trq::test::SimModbusSite {
  protected:
    void TearDown() override {
        loops_.Stop(manager.get());
        SimModbusSite::TearDown();
    }
    bool Reported(unsigned id) {
        const std::vector<unsigned> ids = recorder_.Ids();
        return std::find(ids.begin(), ids.end(), id) != ids.end();
    }

    FrameRecorder recorder_;
    trq::test::SiteLoops loops_{sample, work, controller_loop};
};

// Each composite's first request is answered at once; no refresh tick comes
// to poll again, so only that first answer can report the device.
TEST_F(CompositeStart, TheAnswerToTheFirstRequestIsHeardWithNoMissedPoll) {
    Captured quiet;
    settings.refresh_interval = 3600;
    const std::vector<unsigned> ids = {101, 102, 103};
    for (int port = 1; port <= 3; ++port) {
        AddSimulator(port - 1, {"-e", "reg 1 0 const " + std::to_string(port)});
        Row(ids[port - 1], 2, port, "simmodbus-rc", R"({"addr":1})");
    }
    Make();
    engine->SetAlertSink(std::make_shared<DatabaseAlertSink>(*helper));
    ports->SetDataSink(manager->PortSink());
    UseController(&recorder_);
    loops_.Start();
    manager->StartOfflineRun();
    for (unsigned id : ids) {
        EXPECT_TRUE(trq::test::Eventually([&] { return Reported(id); }, 30s)) << id;
        EXPECT_TRUE(Peer().CountsMissedPolls(id)) << id;
        EXPECT_EQ(Peer().MissedPolls(id), 0) << id;
    }
    loops_.Stop(manager.get());
    EXPECT_EQ(recorder_.Ids().size(), ids.size());
}

}  // namespace
