// Arbitrary received chunks, refresh ticks, queued commands, claims, idle
// waits and result queries (some of them writing, in turn or out of it) on
// one serial line of three devices, under an arbitrary port key, on a
// stepped clock over a fake port. Whatever the order:
// - a chunk reaches a device only in that device's own process call;
// - every device call runs as a call of its own device, and no two calls'
//   code runs at once while the line goes (a call waiting in a step of the
//   line is asleep);
// - a write goes out for its writer's own device, and a write the line makes
//   on its loop never goes out while another device's exchange is
//   outstanding (a write granted to a call goes out from the call's own
//   thread, while it holds the line);
// - a request or query is answered at most once;
// - every call's code returns once the line stops, and after its end no
//   device, owner or port code runs again.
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/DeviceLock.h"
#include "core/LineCall.h"
#include "core/LineLoop.h"
#include "core/LineOwner.h"
#include "core/LinePort.h"
#include "core/SerialLine.h"
#include "tests/support/SteppedClock.h"
#include "vdevice/TRQSPDevice.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

// Read only between the loop's handlers or in jobs of the line.
SerialLine* g_line = nullptr;
// Set before the line stops: woken calls may then run side by side.
std::atomic<bool> g_stopping{false};
// Set once EndCalls has answered that every call's code returned.
std::atomic<bool> g_ended{false};
// Device code running outside a wait of its call.
std::atomic<int> g_running{0};

// Device code starts or goes on running.
void Enter() {
    Check(!g_ended.load());
    const int before = g_running.fetch_add(1);
    Check(before == 0 || g_stopping.load());
}

void Leave() {
    g_running.fetch_sub(1);
}

// A local port (a pause before each write, a reader that rests) or a network
// one; a write is answered 1, at once or (late) in a later job of the loop.
class Port : public LinePort {
  public:
    Port(std::shared_ptr<LineLoop> loop, bool local, bool late)
        : loop_(std::move(loop)), local_(local), late_(late) {}
    std::chrono::microseconds WritePause() const override {
        return local_ ? std::chrono::milliseconds(50) : std::chrono::milliseconds(0);
    }
    bool ReaderRests() const override { return local_; }
    bool LinePausesFirstWrite() const override { return local_; }
    std::chrono::microseconds SettleLeft() override { return std::chrono::microseconds(0); }
    void Write(unsigned id, std::vector<unsigned char>, int, const void* holder,
               std::function<void(int)> done) override {
        Check(!g_ended.load());
        const auto* call = static_cast<const LineCall*>(holder);
        // Every device here writes for itself.
        Check(call != nullptr && call->DeviceId() == id);
        if (loop_->RunsHere()) {
            // The line writes for the call it is making, in that device's turn.
            Check(g_line->Calls().InProgress());
            const auto& e = g_line->Schedule().Outstanding();
            Check(!e || e->id == id);
        } else {
            // A granted write: from the call's own thread.
            Check(LineCall::Here() == call);
        }
        if (late_) {
            loop_->Post([done = std::move(done)] { done(1); });
        } else {
            done(1);
        }
    }
    void EndFrame(const void*) override { Check(!g_ended.load()); }

  private:
    const std::shared_ptr<LineLoop> loop_;
    const bool local_;
    const bool late_;
};

class Owner : public LineOwner {
  public:
    LineCall::Guard GuardOf(const TRQSPDevice& device) override {
        Check(!g_ended.load());
        auto& lock = locks_[&device];
        if (!lock) lock = std::make_shared<DeviceLock>();
        return {lock, nullptr};
    }
    void RefreshLinkage(unsigned, const std::vector<unsigned>&, bool) override { Check(!g_ended.load()); }
    int Timeout(unsigned id) override {
        Check(!g_ended.load());
        return static_cast<int>(id % 3);
    }
    int Missed(unsigned) override {
        Check(!g_ended.load());
        return ++missed_;
    }
    void CommFailed(unsigned) override { Check(!g_ended.load()); }
    std::string Describe(unsigned id) override {
        Check(!g_ended.load());
        return "model:m" + std::to_string(id) + " plugin:p.so";
    }
    int GaveUpThread() override {
        Check(!g_ended.load());
        return ++given_up_;
    }

  private:
    std::map<const TRQSPDevice*, std::shared_ptr<DeviceLock>> locks_;
    int missed_ = 0;
    int given_up_ = 0;
};

// Asks when told to; takes any chunk, finishing its round on an even first
// byte and asking again from it on a first byte with bit 1 set. Every call
// checks it is a call of its own device.
class Device : public TRQSPDevice {
  public:
    explicit Device(unsigned id) { Init({}, id, Json::Value()); }
    int RefreshStatus() override {
        Enter();
        Own(LineCall::What::kRefreshStatus);
        const int r = ask.load();
        if (r) Write();
        Leave();
        return r;
    }
    int process(unsigned char* data, unsigned len) override {
        Enter();
        Own(LineCall::What::kProcess);  // a chunk for someone else's exchange
        const int r = len > 0 && (data[0] & 1) ? 1 : 0;
        if (len > 0 && (data[0] & 2)) Write();
        Leave();
        return r;
    }
    int DeviceIoControl(int code, const void*, int, void*, int, int&) override {
        Enter();
        Own(LineCall::What::kDeviceIoControl);
        if (code % 2 == 0) Write();
        Leave();
        return code % 5 == 0 ? -1 : code % 7 == 0 ? 2 : 0;
    }
    void Reset() override {
        Enter();
        Own(LineCall::What::kReset);
        Leave();
    }
    int LoadFromBuffer(const char*, int) override { return 0; }
    std::atomic<int> ask{1};

  private:
    void Own(LineCall::What kind) const {
        const LineCall* call = LineCall::Here();
        Check(call != nullptr && call->DeviceId() == DataId() && call->Kind() == kind);
    }
    // A request goes out through the call: it waits for the line's turn and
    // the pause before it, asleep.
    void Write() {
        LineCall* call = LineCall::Here();
        const std::vector<unsigned char> bytes{static_cast<unsigned char>(DataId())};
        int result = 0;
        Leave();
        call->Write(DataId(), bytes, 0, &result);
        Enter();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // The clock's timers left armed hold strands of io: they go first.
    boost::asio::io_context io;
    trq::test::SteppedClock clock;
    Owner owner;
    const bool local = data[0] % 2 == 1;
    const int key = local ? data[1] : 10001 + data[1];
    auto loop = clock.LineLoopOn(io);
    auto port = std::make_shared<Port>(loop, local, data[0] & 2);
    auto line = std::make_shared<SerialLine>(owner, loop, port, key);
    g_line = line.get();
    g_stopping = false;
    g_ended = false;
    g_running = 0;
    std::vector<std::shared_ptr<Device>> devices;
    for (unsigned id = 1; id <= 3; ++id) {
        devices.push_back(std::make_shared<Device>(id));
        line->Add(devices.back());
    }
    // An answer goes to its asker at most once.
    auto once = [] {
        return [answers = std::make_shared<int>(0)](int) { Check(++*answers == 1); };
    };
    for (size_t i = 2; i < size; ++i) {
        const uint8_t op = data[i];
        const unsigned id = 1 + op % 3;
        switch (op >> 5) {
            case 0:
                line->Tick();
                break;
            case 1: {
                const size_t n = std::min<size_t>(op & 7, size - i - 1);
                line->Received(data + i + 1, static_cast<int>(n));
                i += n;
                break;
            }
            case 2: {
                SerialLine::Request r;
                r.device = devices[id - 1];
                r.command = op & 1;
                r.call = [d = devices[id - 1], op] {
                    int ret = 0;
                    return d->DeviceIoControl(op & 15, nullptr, 0, nullptr, 0, ret);
                };
                if (op & 16) r.refused = [](int result) { return result == 2; };
                r.done = once();
                line->Enqueue(std::move(r));
                break;
            }
            case 3:
                line->OnLine([id](SerialLine& l) { l.ClaimJob(id); });
                break;
            case 4:
                line->OnLine([op](SerialLine& l) { l.TryClearLine(op & 31); });
                break;
            case 5:
                line->OnLine([d = devices[id - 1], op, done = once()](SerialLine& l) {
                    l.Query(
                        d,
                        [d, op] {
                            int ret = 0;
                            return d->DeviceIoControl(op & 1 ? 1 : 2, nullptr, 0, nullptr, 0, ret);
                        },
                        done);
                });
                break;
            case 6:
                devices[id - 1]->ask = op & 1;
                line->SetLocked(op & 2);
                break;
            default:
                clock.RunFor(io, std::chrono::milliseconds(op * 4));
                break;
        }
        clock.RunFor(io, std::chrono::microseconds(0));
    }
    clock.RunFor(io, std::chrono::seconds(30));
    g_stopping = true;
    line->Stop();
    clock.RunFor(io, std::chrono::seconds(1));
    // Nothing here blocks: every call's code returns once the line stops.
    Check(line->EndCalls());
    g_ended = true;
    clock.RunFor(io, std::chrono::seconds(1));
    line.reset();
    g_line = nullptr;
    return 0;
}
