// Device commands from several RPC connections at once while the refresh
// cycle polls the same port and its reports flow: register writes (serialised
// by the handler), door-style commands that bypass that lock and claim the
// port beside them, result queries and threshold broadcasts. Every call gets
// one of its documented answers, no claim is left behind, and each register
// ends with a value its writer wrote.
#include <atomic>
#include <set>
#include <thread>

#include "tests/rpc/RpcDeviceSite.h"

namespace {

using namespace std::chrono_literals;
using trq::test::WaitFor;

class RpcDevicesAtOnce : public trq::test::RpcDeviceSite {
  protected:
    unsigned Claimant() { return trq::test::Claimant(*Peer().Devices().LineOf(0)); }
};

TEST_F(RpcDevicesAtOnce, CommandsFromSeveralConnectionsWhileThePortIsPolled) {
    StartSimulator({"slave 1 answer", "slave 2 answer", "slave 3 answer"});
    for (unsigned id : {1u, 2u, 3u})
        Row(id, 2, 1, "simmodbus", R"({"addr":)" + std::to_string(id) + R"(,"reg_first":16,"reg_count":1})");
    Main("INSERT INTO device_threshold(id,dev_type,var_name,setting) VALUES(1,'simmodbus','volt','[]');");
    Captured quiet;
    StartSite();
    constexpr int kWrites = 4;
    std::mutex mu;
    std::map<unsigned, std::vector<std::pair<int, int>>> writes;  // id -> (value, answer)
    std::vector<int> door_answers, broadcast_answers;
    std::vector<std::thread> callers;
    for (unsigned id : {1u, 2u, 3u}) {
        callers.emplace_back([&, id] {
            trq::test::RpcClient client(port_);
            for (int i = 1; i <= kWrites; ++i) {
                const int value = static_cast<int>(id) * 100 + i;
                const int answer = client.api->DeviceIoControl(id, 30006, "16=" + std::to_string(value));
                std::lock_guard<std::mutex> lk(mu);
                writes[id].emplace_back(value, answer);
            }
        });
    }
    callers.emplace_back([&] {
        trq::test::RpcClient client(port_);
        for (int i = 0; i < 3 * kWrites; ++i) {
            const int answer = client.api->DoorControl(1 + i % 3, i % 2 == 0 ? 6 : 7);
            std::lock_guard<std::mutex> lk(mu);
            door_answers.push_back(answer);
        }
    });
    callers.emplace_back([&] {
        trq::test::RpcClient client(port_);
        for (int i = 0; i < 3; ++i) {
            const int answer = client.api->DeviceThresholdChange(1, false);
            std::lock_guard<std::mutex> lk(mu);
            broadcast_answers.push_back(answer);
        }
    });
    for (auto& t : callers) t.join();

    // A write: 1 echoed, 0 given up or refused by the device, -1 no result
    // within its polls; -4 never (the parameter is good), nor an unknown device.
    int echoed = 0;
    for (unsigned id : {1u, 2u, 3u}) {
        ASSERT_EQ(writes[id].size(), static_cast<std::size_t>(kWrites));
        for (auto [value, answer] : writes[id]) {
            EXPECT_TRUE(answer == 1 || answer == 0 || answer == -1) << answer;
            echoed += answer == 1;
        }
    }
    EXPECT_GT(echoed, 0);  // the port was not held off for good
    // A door command without a parameter: -4 from the device, or -1 when its
    // claim was refused; a result query: the output int (-1, 0 or 1).
    for (int answer : door_answers) EXPECT_TRUE(answer >= -1 || answer == -4) << answer;
    EXPECT_EQ(broadcast_answers, (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(Claimant(), 0u);

    // The chain reads each register back: a value written no earlier than the
    // last write that was echoed.
    for (unsigned id : {1u, 2u, 3u}) {
        int floor = 0;
        std::set<int> written = {0};  // unless one was echoed, none may have landed
        for (auto [value, answer] : writes[id]) {
            written.insert(value);
            if (answer == 1) floor = value;
        }
        if (floor != 0) written.erase(0);
        float seen = -1.0f;
        EXPECT_TRUE(WaitFor(
            [&] {
                seen = Value(id, "reg16");
                return written.count(static_cast<int>(seen)) && seen >= floor;
            },
            60s))
            << id << " reads " << seen << ", last echoed " << floor;
    }
}

}  // namespace
