// Device commands through the python3-thrift client against the real
// handler and the real device manager: "simmodbus" devices on the pty of
// trq-serial-sim, polled by the refresh cycle while commands claim their
// port, wait for a neighbour's exchange, retry after a busy answer and poll
// for the result; the threshold methods' code 999 to every device; and the
// driver-list box action with its cache key.
#include <fcntl.h>
#include <termios.h>

#include <atomic>
#include <thread>

#include "base/LogTopics.h"
#include "tests/drivers/door/QmbSimulator.h"
#include "tests/rpc/RpcDeviceSite.h"
#include "tests/support/PtyPair.h"
#include "vdevice/TRQSPDevice.h"

namespace {

using namespace std::chrono_literals;
using trq::test::WaitFor;
using RpcDevices = trq::test::RpcDeviceSite;

// A command waits for the neighbour's outstanding poll (a silent slave), resets
// it once it is 2 s old, writes, and polls until the echo came back; the
// neighbour is not counted as missed.
TEST_F(RpcDevices, ACommandWaitsForTheNeighboursExchangeAndPollsItsResult) {
    StartSimulator({"slave 1 silent", "slave 2 answer"});
    Row(1, 2, 1, "simmodbus", R"({"addr":1})");
    Row(2, 2, 1, "simmodbus", R"({"addr":2,"reg_first":16,"reg_count":1})");
    Captured quiet;
    StartSite();
    ASSERT_TRUE(WaitFor([&] { return Polling(1); }, 60s));
    const auto outstanding = trq::test::Outstanding(*Peer().Devices().LineOfDevice(1));
    ASSERT_TRUE(outstanding);
    const trq::MonoClock::time_point started = outstanding->since;
    EXPECT_EQ(Python("[" + Ioctl(2, 6, "16=300") + "]"), std::vector<int>{1});
    // Not written before the neighbour's poll was 2 s old.
    EXPECT_GE(trq::MonotonicNow() - started, 2s);
    EXPECT_EQ(Missed(1), 0);
    Script("slave 1 answer");
    EXPECT_TRUE(WaitFor([&] { return Value(2, "reg16") == 300.0f; }, 60s));
}

// With the poll chain held off, two commands on one connection: the first
// asks for its result once, too early (-1); the second meets the first's
// exchange, cuts it short when its late echo arrives, is answered busy by the
// device, retries and gets its own echo.
TEST_F(RpcDevices, ABusyDeviceIsAskedOnceMore) {
    StartSimulator({"slave 1 answer", "slave 2 late 800"});
    Row(1, 2, 1, "simmodbus", R"({"addr":1})");
    Row(2, 2, 1, "simmodbus", R"({"addr":2,"reg_first":16,"reg_count":1})");
    Captured out;
    StartSite();
    manager->LockSpPort(2, true);
    ASSERT_TRUE(WaitFor([&] { return !Polling(1) && !Polling(2); }, 60s));
    trq::SetLogOn(trq::LogTopic::kDriver, true);
    EXPECT_EQ(Python("[" + Ioctl(2, 1006, "16=5") + "," + Ioctl(2, 6, "16=6") + "]"),
              (std::vector<int>{-1, 1}));
    trq::SetLogOn(trq::LogTopic::kDriver, false);
    manager->LockSpPort(2, false);
    EXPECT_TRUE(WaitFor([&] { return Value(2, "reg16") == 6.0f; }, 60s));
    out.Stop();
    EXPECT_EQ(Count(out.out, "vemko:ret1 is 2\n"), 1);
    EXPECT_EQ(Count(out.out, "vemko:ret1 is 0\n"), 1);
    EXPECT_EQ(Count(out.out, "vemko:ret3 is 1\n"), 1);
}

// The device core answers the box action 109 with its loaded drivers.
TEST_F(RpcDevices, DriverListBoxActionWritesItsCacheKey) {
    StartSimulator({});
    Captured quiet;
    StartSite();
    ASSERT_TRUE(cache->SetCacheText("s109", "", 60));
    EXPECT_EQ(Python("[" + Ioctl(0, 3109, "") + "]"), std::vector<int>{0});
    std::string text;
    ASSERT_TRUE(cache->GetCacheValue("s109", text));
    EXPECT_NE(text.find("\"simmodbus\":2"), std::string::npos) << text;
}

// A device that records every code it is sent.
class Listener : public TRQSPDevice {
  public:
    Listener(unsigned id, std::vector<std::string>& seen, std::mutex& mu) : seen_(seen), mu_(mu) {
        Init({}, id, Json::Value());
    }
    int DeviceIoControl(int code, const void*, int, void*, int, int&) override {
        std::lock_guard<std::mutex> lk(mu_);
        seen_.push_back(std::to_string(DataId()) + ":" + std::to_string(code));
        return 0;
    }
    int LoadFromBuffer(const char*, int) override { return 0; }

  private:
    std::vector<std::string>& seen_;
    std::mutex& mu_;
};

// Each threshold method that changes rules sends code 999 to every device,
// ascending by data_id; one that changes nothing sends none.
TEST_F(RpcDevices, ThresholdMethodsSendCode999ToEveryDevice) {
    Row(9, 2, 2, "listener");
    Row(3, 2, 1, "listener");
    Row(5, 2, 1, "listener");
    Main("INSERT INTO device_threshold(id,dev_type,var_name,setting) VALUES(1,'listener','volt','[]');");
    Make();
    std::vector<std::string> seen;
    std::mutex mu;
    for (unsigned id : {9u, 3u, 5u}) {
        Peer().EnterRow(helper->GetDeviceByDataId(id));
        Peer().EnterPolledDevice(id == 9 ? 1 : 0, id, std::make_shared<Listener>(id, seen, mu));
    }
    Peer().SetReady(true);
    Serve();
    trq::SetTimeHooks({nullptr, [](std::chrono::microseconds) {}});  // the unknown row's read retries
    Captured quiet;
    EXPECT_EQ(Python(R"([{"method":"DeviceThresholdFieldChange","args":[5,"x"]},
                         {"method":"DeviceThresholdChange","args":[1,false]},
                         {"method":"DeviceThresholdFieldChange","args":[77,"x"]},
                         {"method":"SetDevTypeAlertSetting","args":["listener","curr","[]"]}])"),
              (std::vector<int>{0, 0, 2, 0}));
    trq::SetTimeHooks({});
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_EQ(seen, (std::vector<std::string>{"3:999", "5:999", "9:999", "3:999", "5:999", "9:999"}));
}

// The far end of a door controller's line. A pty carries no parity, so each
// write the port made is taken with the parity its termios gave it (mark for
// an address byte) and handed to the QMB controller simulator; the
// simulator's answers go back on the pty.
class QmbOnPty {
  public:
    QmbOnPty(trq::test::RecordingSerialOps& ops, unsigned char address) : ops_(ops), sim_(address) {
        fcntl(pty_.masterFd(), F_SETFL, fcntl(pty_.masterFd(), F_GETFL) | O_NONBLOCK);
        thread_ = std::thread([this] { Run(); });
    }
    ~QmbOnPty() {
        stop_ = true;
        thread_.join();
    }
    const std::string& path() const { return pty_.slavePath(); }
    int Count(const std::string& what) {
        std::lock_guard<std::mutex> lk(mu_);
        return static_cast<int>(std::count(sim_.seen.begin(), sim_.seen.end(), what));
    }

  private:
    void Run() {
        std::size_t done = 0;
        bool mark = false;
        unsigned char drain[256];
        while (!stop_) {
            while (::read(pty_.masterFd(), drain, sizeof drain) > 0) {
            }
            const auto events = ops_.Events();
            for (; done < events.size(); ++done) {
                const auto& e = events[done];
                if (e.kind == trq::test::RecordingSerialOps::Kind::kSetAttr)
                    mark = (e.attr.c_cflag & PARODD) != 0;
                if (e.kind != trq::test::RecordingSerialOps::Kind::kWrite) continue;
                std::lock_guard<std::mutex> lk(mu_);
                sim_.OnWrite(reinterpret_cast<const unsigned char*>(e.bytes.data()),
                             static_cast<unsigned>(e.bytes.size()), mark ? 3 : 4);
                while (auto answer = sim_.TakeAnswer())
                    pty_.WriteMaster(std::string(answer->begin(), answer->end()));
            }
            std::this_thread::sleep_for(2ms);
        }
    }

    trq::test::RecordingSerialOps& ops_;
    trq::test::PtyPair pty_;
    std::mutex mu_;
    QmbSimulator sim_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// DoorControl reaches a door controller on its line: the open command goes
// out once, as the controller understands it, and the call answers 1 (sent).
TEST_F(RpcDevices, DoorControlOpensADoorOnItsLine) {
    QmbOnPty line(ops, 5);
    board.SetNode(0, line.path());
    Row(7, 2, 1, "doorqmb", R"({"doorId":5})");
    builtin_drivers = true;
    Captured quiet;
    StartSite();
    ASSERT_TRUE(WaitFor([&] { return line.Count("POLL") >= 1; }, 60s));
    // Between two polls, so that the door is not busy with one.
    manager->LockSpPort(7, true);
    ASSERT_TRUE(WaitFor([&] { return !Polling(7); }, 60s));
    EXPECT_EQ(Python(R"([{"method":"DoorControl","args":[7,1]},{"method":"DoorControl","args":[8,1]}])"),
              (std::vector<int>{1, -3}));
    EXPECT_TRUE(WaitFor([&] { return line.Count("OPDOOR") == 1; }, 60s));
    EXPECT_EQ(line.Count("BAD parity"), 0);
}

}  // namespace
