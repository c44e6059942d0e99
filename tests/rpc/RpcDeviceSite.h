// A device manager site for device commands through the RPC: the real
// manager and handler, "simmodbus" devices on the pty of trq-serial-sim
// (port 1), the python client, and views of the manager's poll state.
#pragma once

#include <sstream>

#include "rpc/DaemonRpcServices.h"
#include "rpc/ThriftServerHandler.h"
#include "tests/core/LineState.h"
#include "tests/core/DeviceReadings.h"
#include "tests/core/NetworkPeers.h"
#include "tests/core/PluginFixture.h"
#include "tests/core/SimModbusSite.h"
#include "tests/rpc/FakeSystemActions.h"
#include "tests/rpc/RpcTestServer.h"
#include "tests/support/ProcessRunner.h"
#include "tests/support/Servers.h"

namespace trq::test {

using namespace std::chrono_literals;

class RpcDeviceSite : public SimModbusSite {
  protected:
    void TearDown() override {
        server_.reset();
        loops_.clear();
        SimModbusSite::TearDown();
    }

    // The manager (with the cache), its loops and the RPC server over it.
    void StartSite() {
        MakeWired(trq::test::kFixtureMemcachedIp);
        Serve();
    }
    void Serve() {
        loops_.push_back(std::make_unique<trq::test::LoopThreads>(sample, 2));
        loops_.push_back(std::make_unique<trq::test::LoopThreads>(work, 1));
        trq::rpc::DaemonRpcServices::Links links;
        links.database = [this]() -> DatabaseHelper& { return *helper; };
        links.engine = [this]() -> ThresholdController& { return *engine; };
        links.devices = [this] { return manager.get(); };
        links.cache = [this] { return cache.get(); };
        links.notify_threshold_changed = [this] { manager->NotifyThresholdChanged(); };
        links.system = std::make_shared<trq::test::FakeSystemActions>();
        auto services = std::make_shared<trq::rpc::DaemonRpcServices>(links);
        server_ = std::make_unique<trq::test::RpcTestServer>(
            [services] { return std::make_shared<ThriftServerHandler>(services); });
        port_ = server_->WaitListening();
        ASSERT_NE(port_, 0);
    }

    // The calls on one connection of the python client; one result each.
    std::vector<int> Python(const std::string& calls) {
        const auto r = trq::test::RunProcess(
            "/usr/bin/python3", {TRQ_RPC_PY_CLIENT, TRQ_RPC_PY_GEN_DIR, std::to_string(port_), calls}, {},
            120s);
        EXPECT_TRUE(r.exited && r.status == 0) << r.err;
        std::vector<int> results;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) results.push_back(std::stoi(line));
        return results;
    }
    static std::string Ioctl(unsigned id, int action, const std::string& parameter) {
        return R"({"method":"DeviceIoControl","args":[)" + std::to_string(id) + "," + std::to_string(action) +
               ",\"" + parameter + "\"]}";
    }

    bool Polling(unsigned id) {
        SerialLine* line = Peer().Devices().LineOfDevice(id);
        return line && trq::test::Awaits(*line, id);
    }
    int Missed(unsigned id) { return MissedPolls(*manager, id); }
    float Value(unsigned id, const std::string& key) { return DeviceValue(*manager, id, key); }

    std::unique_ptr<trq::test::RpcTestServer> server_;
    std::vector<std::unique_ptr<trq::test::LoopThreads>> loops_;
    int port_ = 0;
};

}  // namespace trq::test
