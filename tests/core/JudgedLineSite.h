// "simmodbus" devices on the pty of trq-serial-sim, with a line judge
// (LineJudge.h) between the device manager and the simulator, the real
// timers and clocks, and the linkage engine wired to the manager's I/O
// control.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/core/DeviceReadings.h"
#include "tests/core/LineJudge.h"
#include "tests/core/SimModbusSite.h"
#include "tests/core/SiteLoops.h"
#include "tests/north/central/CentralTestUtil.h"

namespace trq::test {

class JudgedLineSite : public SimModbusSite {
  protected:
    void TearDown() override {
        loops_.Stop(manager.get());
        judge_.reset();
        SimModbusSite::TearDown();
    }

    // The simulator with its script, behind the judge, as port 1.
    void StartJudged(const std::vector<std::string>& script) {
        StartSimulator(script);
        judge_ = std::make_unique<LineJudge>(sims_.back()->served_path());
        ASSERT_TRUE(judge_->Open());
        board.SetNode(0, judge_->path());
    }
    // Devices 1 to n at addresses 1 to n, each reading register 16.
    void Devices(int n, const std::string& extra = "") {
        for (int id = 1; id <= n; ++id)
            Row(id, 2, 1, "simmodbus",
                R"({"addr":)" + std::to_string(id) + R"(,"reg_first":16,"reg_count":1)" + extra + "}");
    }
    // A rule of device 1: once its register 16 passes 35, device `target`'s
    // register 16 is set to value.
    void RelayRule(int target, const std::string& value = "7") {
        Main(R"(INSERT INTO device_dynamic_config(data_id,dc_name,dc_script,dc_config,ac_config) VALUES
                (1,'relay','[1,reg16]','[]','[{"name":"on","operator":">","comparevalue":"35",
                  "deviceid":")" +
             std::to_string(target) + R"(","cmdid":"reg16","cmdparam":")" + value + R"("}]');)");
    }
    // Wired as start-up wires it: linkage commands go to the manager, sent
    // from the work loop.
    void Start() {
        MakeWired();
        engine->RegisterDeviceControl(manager);
        engine->SetLinkageCommandLoop(work);
        loops_.Start();
    }
    // A register write as the RPC sends it: the command and up to 50 result queries.
    int Write(unsigned id, int value) {
        return manager->DeviceIoControlWait(id, 6, "16=" + std::to_string(value), 50);
    }
    static bool Until(const std::function<bool()>& pred, std::chrono::seconds limit) {
        return Eventually(pred, limit);
    }

    std::unique_ptr<LineJudge> judge_;
    SiteLoops loops_{sample, work, controller_loop};
};

}  // namespace trq::test
