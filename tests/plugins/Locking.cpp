// Locking test plug-in: a vendor driver that is not thread-safe, so it
// guards every request with one lock of the library's own, held across the
// pauses and the write of the request, as such libraries do.
//   models: "locking-sp" (a std::mutex), "recursive-sp" (a
//   std::recursive_mutex), "deep-sp" (each request uses 2 MB of stack)
// I/O-control codes of every device (counts of the whole library):
//   2  ret <- requests made to their end
//   4  ret <- times a request entered the lock while another was inside
//   5  ret <- requests that ended on another thread than they began on
//   6  ret <- requests inside the lock now
// A request: a pause of 10 ms, a 4-byte frame, a pause of 10 ms; then 0
// (no answer awaited), so the line goes on to its next device.
#include <pthread.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "core/PluginApi.h"
#include "vdevice/Provider.h"

namespace {

std::atomic<int> done{0}, overlaps{0}, moved{0}, inside{0};
std::mutex plain;
std::recursive_mutex recursive;

enum class Kind { kPlain, kRecursive, kDeep };

// Each level keeps 64 KB of its stack in use until the levels below return.
int Deep(int levels) {
    volatile unsigned char frame[64 * 1024];
    frame[0] = static_cast<unsigned char>(levels);
    frame[sizeof frame - 1] = frame[0];
    if (levels <= 1) return frame[0] + frame[sizeof frame - 1];
    return Deep(levels - 1) + frame[0] + frame[sizeof frame - 1];
}

class Locking : public TRQSPDevice {
  public:
    Locking(const char* model, Kind kind) : kind_(kind) { device_type = model; }
    int LoadFromBuffer(const char*, int len) override { return len; }
    int DeviceIoControl(int code, const void*, int, void*, int, int& ret) override {
        if (code == 2) ret = done;
        else if (code == 4) ret = overlaps;
        else if (code == 5) ret = moved;
        else if (code == 6) ret = inside;
        else return -2;
        return 1;
    }
    int RefreshStatus() override {
        TRQSPDevice::RefreshStatus();
        if (kind_ == Kind::kRecursive) {
            std::lock_guard<std::recursive_mutex> lk(recursive);
            Request();
        } else {
            std::lock_guard<std::mutex> lk(plain);
            if (kind_ == Kind::kDeep) Deep(32);
            Request();
        }
        ++done;
        return 0;
    }
    int process(unsigned char*, unsigned) override { return 0; }

  private:
    void Request() {
        const pthread_t began = pthread_self();
        if (inside.fetch_add(1) > 0) ++overlaps;
        SendDelayData(20);
        const unsigned char frame[] = {address, 3, 0, 16};
        SendData(frame, sizeof frame);
        SendDelayData(20);
        inside.fetch_sub(1);
        if (!pthread_equal(began, pthread_self())) ++moved;
    }

    const Kind kind_;
};

template <Kind K>
class Maker : public TRQSPDeviceProvider {
  public:
    explicit Maker(const char* model) : model_(model) {}
    TRQSPDevice* create() override { return new Locking(model_, K); }

  private:
    const char* model_;
};

}  // namespace

extern "C" void get_providers(std::vector<std::shared_ptr<Provider>>& out) {
    out.push_back(std::make_shared<Maker<Kind::kPlain>>("locking-sp"));
    out.push_back(std::make_shared<Maker<Kind::kRecursive>>("recursive-sp"));
    out.push_back(std::make_shared<Maker<Kind::kDeep>>("deep-sp"));
}
