// Arbitrary received chunks, refresh ticks, queued commands, claims, idle
// waits and result queries (some of them writing, in turn or out of it) on
// one serial line of three devices, under an arbitrary port key. Whatever
// the order: a chunk reaches only the device the line awaits, no device is
// asked while another's request is out, and a stopped line calls no device
// again.
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/Clock.h"
#include "core/SerialLine.h"
#include "tests/support/SteppedClock.h"
#include "vdevice/TRQSPDevice.h"

namespace {

SerialLine* g_line = nullptr;
bool g_stopped = false;

class Owner : public SerialLine::Owner {
  public:
    int CallDevice(TRQSPDevice&, const std::function<int()>& call) override {
        if (g_stopped) std::abort();
        return call();
    }
    void RefreshLinkage(TRQSPDevice&, bool, bool) override {}
    void Flush(unsigned) override {}
    int Timeout(unsigned id) override { return static_cast<int>(id % 3); }
    int Missed(unsigned) override { return ++missed; }
    void CommFailed(unsigned) override {}
    int missed = 0;
};

// Asks when told to; takes any chunk, finishing its round on an even first byte.
class Device : public TRQSPDevice {
  public:
    explicit Device(unsigned id) { Init({}, id, Json::Value()); }
    int RefreshStatus() override {
        Asked();
        return ask;
    }
    int process(unsigned char* data, unsigned len) override {
        if (!g_line->Awaits(DataId())) std::abort();  // a chunk for someone else
        return len > 0 && (data[0] & 1) ? 1 : 0;
    }
    int DeviceIoControl(int code, const void*, int, void*, int, int&) override {
        if (code % 2 == 0) Asked();
        return code % 5 == 0 ? -1 : code % 7 == 0 ? 2 : 0;
    }
    int LoadFromBuffer(const char*, int) override { return 0; }
    int ask = 1;

  private:
    // A request goes out: no other device's may be outstanding. A call on
    // the line first waits for its turn and its pause.
    void Asked() {
        SerialLine::Call* call = g_line->CallHere();
        if (call && !call->BeforeWrite()) return;
        Check(DataId());
    }
    static void Check(unsigned id) {
        const auto e = g_line->Outstanding();
        if (e && e->id != id) std::abort();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    trq::test::SteppedClock clock;
    boost::asio::io_context io;
    Owner owner;
    const int key = data[0] % 2 ? data[1] : 10001 + data[1];
    auto line = std::make_shared<SerialLine>(owner, io, key);
    g_line = line.get();
    g_stopped = false;
    std::vector<std::shared_ptr<Device>> devices;
    for (unsigned id = 1; id <= 3; ++id) {
        devices.push_back(std::make_shared<Device>(id));
        line->Add(devices.back());
    }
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
                line->Enqueue(std::move(r));
                break;
            }
            case 3:
                boost::asio::post(line->LineStrand(), [&line, id] { line->ClaimJob(id); });
                break;
            case 4:
                boost::asio::post(line->LineStrand(), [&line, op] { line->TryClearLine(op & 31); });
                break;
            case 5:
                boost::asio::post(line->LineStrand(), [&line, &devices, id, op] {
                    auto d = devices[id - 1];
                    line->Query(
                        d,
                        [d, op] {
                            int ret = 0;
                            return d->DeviceIoControl(op & 1 ? 1 : 2, nullptr, 0, nullptr, 0, ret);
                        },
                        [](int) {});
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
    line->Stop();
    g_stopped = true;
    clock.RunFor(io, std::chrono::seconds(1));
    return 0;
}
