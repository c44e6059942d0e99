// The device manager's routing of received chunks: a real DriverManager with
// fake serial devices on local port keys and a network port key, some of
// them listened-to ports with hook routing on, driven by request frames
// (SendSPCmd, RouteSerialFrame) and received chunks (SendSPData) on ports
// the input picks among configured, listened-to, unconfigured and odd keys.
// Whatever the order: nothing reaches a device before devices_ready; a hook
// device gets only bytes of a port its routing entry covers, an 8-byte chunk
// as its two halves; a polled device gets only chunks of its own port while
// its line awaits it; the hook is the device the last routed frame named.
//
// Input: a flags byte (bit 0: hook routing on; bit 1: devices ready from the
// start), then steps: an op byte, a port byte, a length byte and that many
// bytes. Pauses are instant; the sample loop runs between steps.
#include <boost/asio/io_context.hpp>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "alarm/engine/DatabaseThresholdStore.h"
#include <thread>

#include "alarm/engine/ThresholdController.h"
#include "base/Clock.h"
#include "core/DriverManager.h"
#include "core/LineCall.h"
#include "core/SerialLine.h"
#include "core/cache/CacheHelper.h"
#include "db/DatabaseHelper.h"
#include "tests/core/DriverManagerPeer.h"
#include "tests/fuzz/FuzzSupport.h"
#include "vdevice/TRQSPDevice.h"

namespace {

using Bytes = std::vector<unsigned char>;

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

// What the target is doing while a device is called.
struct Phase {
    enum Kind { kIdle, kHookChunk, kRoute, kLoop } kind = kIdle;
    int port = 0;
    Bytes bytes;
    std::size_t delivered = 0;  // bytes handed over so far in this call
    int calls = 0;
};

DriverManager* g_manager = nullptr;
Phase g_phase;
std::map<int, std::deque<Bytes>> g_pending;  // chunks queued to each port's line
trq::MonoClock::time_point g_now{std::chrono::seconds(1000)};

// The Modbus RTU CRC computed bit by bit, low byte first on the line.
Bytes WithCrc(Bytes f) {
    unsigned crc = 0xFFFF;
    for (unsigned char b : f) {
        crc ^= b;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    f.push_back(static_cast<unsigned char>(crc & 0xFF));
    f.push_back(static_cast<unsigned char>(crc >> 8));
    return f;
}

class FakeSp : public TRQSPDevice {
  public:
    FakeSp(unsigned id, int port_key) : port_key_(port_key) { Init({}, id, Json::Value()); }
    int RefreshStatus() override { return 1; }  // every round writes a request
    int process(unsigned char* data, unsigned len) override {
        Check(g_manager && g_manager->DevicesReady());
        Check(data != nullptr);
        const Bytes got(data, data + len);
        const int table = trq::PortTableIndex(port_key_);
        switch (g_phase.kind) {
            case Phase::kHookChunk: {
                Check(trq::PortTableIndex(g_phase.port) == table);
                const Bytes& sent = g_phase.bytes;
                if (sent.size() == 8)
                    Check(len == 4 && g_phase.calls < 2);
                else
                    Check(len == sent.size() && g_phase.calls == 0);
                Check(std::equal(got.begin(), got.end(), sent.begin() + g_phase.delivered));
                g_phase.delivered += len;
                ++g_phase.calls;
                break;
            }
            case Phase::kRoute:
                Check(trq::PortTableIndex(g_phase.port) == table && got == g_phase.bytes);
                ++g_phase.calls;
                break;
            case Phase::kLoop: {
                // A chunk its line took for the device, handed on in the
                // device's own call of its line, in order.
                Check(LineCall::Here() && LineCall::Here()->DeviceId() == DataId() &&
                      LineCall::Here()->Kind() == LineCall::What::kProcess);
                // Chunks no device awaited were dropped before it.
                auto& q = g_pending[port_key_];
                while (!q.empty() && q.front() != got) q.pop_front();
                Check(!q.empty());
                q.pop_front();
                break;
            }
            default:
                Check(false);
        }
        return len > 0 && (data[0] & 1);
    }
    int DeviceIoControl(int, const void*, int, void*, int, int&) override { return 0; }
    int LoadFromBuffer(const char*, int) override { return 0; }

  private:
    const int port_key_;
};

struct Site {
    trq::fuzz::FuzzDb db{"routing"};
    trq::fuzz::FuzzDb history{"routing-history"};
    DatabaseHelper helper{db.Path(), history.Path(), 0};
    boost::asio::io_context controller;  // outlives the loops whose handlers hold its strands
    boost::asio::io_context sample;
    boost::asio::io_context work;
    ThresholdController engine{sample, std::make_shared<DatabaseThresholdStore>(helper), &helper};
    CacheHelper cache{CacheHelper::Config{"none", "127.0.0.1"}};
};

// Devices: (port key, address); 255 takes every frame of its port.
struct Placement {
    int port_key;
    int address;
};
constexpr Placement kDevices[] = {{0, 1}, {0, 2}, {3, 1}, {3, 7}, {5, 255}, {20, 2}, {10003, 1}, {10003, 4}};
constexpr int kPorts[] = {0, 3, 5, 20, 10003, 7, 1, 16, 15, 10001, 10000, -1, -100000, INT_MAX, INT_MIN};

// The ports the manager only listens to, this input's.
trq::CoreSettings g_settings;

std::shared_ptr<DriverManager> MakeManager(Site& site, std::vector<std::shared_ptr<FakeSp>>& devices) {
    DriverManager::Env env;
    env.db = &site.helper;
    env.engine = &site.engine;
    env.cache = &site.cache;
    env.settings = g_settings;
    auto m = std::make_shared<DriverManager>(site.sample, site.work, site.controller, env);
    unsigned id = 9001;
    for (const Placement& p : kDevices) {
        auto dev = std::make_shared<FakeSp>(id++, p.port_key);
        trq::test::DriverManagerPeer(*m).EnterPolledDevice(p.port_key, dev->DataId(), dev);
        trq::test::DriverManagerPeer(*m).Route(p.port_key, p.address, dev);
        devices.push_back(dev);
    }
    return m;
}

// The hook device after the frame is routed: a dropped frame (short '~'
// frame, bad CRC) leaves it as it was; else the device it names, or none.
std::shared_ptr<TRQSPDevice> ExpectedHook(DriverManager& m, int port, const Bytes& f,
                                          const std::shared_ptr<TRQSPDevice>& before, bool& dropped) {
    const auto& table = trq::test::DriverManagerPeer(m).Devices().RoutingTable(port);
    dropped = f[0] == '~' ? f.size() < 6 : f.size() < 2 || WithCrc(Bytes(f.begin(), f.end() - 2)) != f;
    if (dropped) return before;
    const int address = f[0] == '~' ? f[4] - '0' : f[0];
    auto it = table.find(255);
    if (it == table.end()) it = table.find(address);
    return it == table.end() ? nullptr : it->second;
}

// No line has a device call in progress or waiting for a turn. Read between
// the sample loop's handlers, on the one thread that runs them (the lines'
// strands are on it).
bool LinesQuiet() {
    if (!g_manager) return true;  // the manager is gone: its lines ended with it
    const auto& tables = trq::test::DriverManagerPeer(*g_manager).Devices();
    for (int key : tables.SpPorts())
        if (const SerialLine* line = tables.LineOf(key))
            if (line->Calls().InProgress() || line->Calls().AnyParked()) return false;
    return true;
}

// Runs what is ready on the sample loop, a bounded number of handlers, and
// what the device calls on the lines' call threads hand back, until the
// loop and the lines are quiet (a call still running would meet the next
// phase).
void Drain(Site& site) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int handlers = 0; handlers < 2000;) {
        const bool idle = LinesQuiet();
        site.sample.restart();  // a loop that ran out of work stays stopped until restarted
        if (site.sample.poll_one() > 0) {
            ++handlers;
            continue;
        }
        if (idle || std::chrono::steady_clock::now() > limit) return;
        std::this_thread::yield();
    }
}

void RunLoop(Site& site) {
    g_phase = Phase{Phase::kLoop, 0, {}};
    Drain(site);
    g_phase = Phase{};
    g_pending.clear();
}

std::shared_ptr<TRQSPDevice> HookOf(DriverManager& m, int port) {
    return trq::test::DriverManagerPeer(m).Hook(port);
}

void HookChunk(DriverManager& m, int port, const Bytes& bytes) {
    const bool to_hook =
        m.DevicesReady() && g_settings.enable_sp_hook && trq::Listed(g_settings.sp_monitor, port);
    const auto hook = to_hook ? HookOf(m, port) : nullptr;
    if (!to_hook && m.DevicesReady() && trq::test::DriverManagerPeer(m).Devices().LineOf(port))
        g_pending[port].push_back(bytes);
    g_phase = Phase{Phase::kHookChunk, port, bytes};
    m.SendSPData(port, bytes.data(), static_cast<int>(bytes.size()));
    Check(g_phase.delivered == (hook ? bytes.size() : 0));
    g_phase = Phase{};
}

void Route(DriverManager& m, int port, const Bytes& frame, bool queued, Site& site) {
    bool dropped = true;
    const auto before = HookOf(m, port);
    const bool routes = m.DevicesReady() && !frame.empty();
    const auto expected = routes ? ExpectedHook(m, port, frame, before, dropped) : before;
    if (queued) {
        m.SendSPCmd(port, frame.data(), static_cast<int>(frame.size()));
        g_phase = Phase{Phase::kRoute, port, frame};
        Drain(site);
    } else {
        g_phase = Phase{Phase::kRoute, port, frame};
        trq::test::DriverManagerPeer(m).Router().RouteSerialFrame(port, frame.data(),
                                                                  static_cast<int>(frame.size()));
    }
    Check(HookOf(m, port) == expected && g_phase.calls == (!dropped && expected ? 1 : 0));
    g_phase = Phase{};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    trq::fuzz::Quiet();
    static Site site;
    if (size == 0) return 0;
    trq::SetTimeHooks({[] { return g_now; }, [](std::chrono::microseconds d) { g_now += d; }});
    trq::SetTimerHook([](std::chrono::microseconds d) { g_now += d; });
    g_settings.enable_sp_hook = data[0] & 1;
    g_settings.sp_monitor = {3, 7, 20, 10003};
    g_pending.clear();
    std::vector<std::shared_ptr<FakeSp>> devices;
    auto manager = MakeManager(site, devices);
    g_manager = manager.get();
    trq::test::DriverManagerPeer(*manager).SetReady(data[0] & 2);

    std::size_t pos = 1;
    while (pos + 2 <= size) {
        const std::uint8_t op = data[pos];
        const int port = kPorts[data[pos + 1] % (sizeof kPorts / sizeof kPorts[0])];
        pos += 2;
        std::size_t len = 0;
        if (pos < size) {
            len = data[pos++];
            len = std::min(len, size - pos);
        }
        Bytes bytes(data + pos, data + pos + len);
        pos += len;
        switch (op % 6) {
            case 0:
                HookChunk(*manager, port, bytes);
                break;
            case 1:
                Route(*manager, port, bytes, true, site);
                break;
            case 2:
                Route(*manager, port, bytes, false, site);
                break;
            case 3:  // a frame with its CRC made here
                if (!bytes.empty()) Route(*manager, port, WithCrc(bytes), op & 8, site);
                break;
            case 4:
                if (SerialLine* line = trq::test::DriverManagerPeer(*manager).Devices().LineOf(port);
                    line && manager->DevicesReady())
                    line->Tick();
                break;
            default:
                trq::test::DriverManagerPeer(*manager).SetReady(true);
                g_now += std::chrono::seconds(op >> 3);
        }
        RunLoop(site);
    }
    trq::test::DriverManagerPeer(*manager).StopLines();
    RunLoop(site);
    g_manager = nullptr;
    manager.reset();
    RunLoop(site);
    trq::SetTimerHook(nullptr);
    trq::SetTimeHooks({});
    return 0;
}
