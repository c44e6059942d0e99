// A vendor's meter driver, built apart from the daemon's tree as a vendor
// builds one: g++ against the device library's installed headers and
// libvdevice, nothing else of the tree (see build.sh). The meter speaks
// Modbus RTU (one holding register, read with function 3), so trq-serial-sim
// answers it.
//
// The vendor's protocol code is not thread-safe, so every request and every
// answer goes through one lock of the library's own, held across the pauses
// and the write of the request, as such libraries do.
//   models: "vendor-meter"        the lock alone
//           "vendor-meter-deep"   the lock, and each request also uses 2 MB
//                                 of stack, as it may on any thread
// The library prints a line when what its lock promises breaks: a request
// that found another one inside the lock, or one that ended on another
// thread than it began on.
//
// Models that misbehave as vendor code does, each a meter otherwise (none
// holds the lock while it misbehaves, so the meters beside it go on):
//           "vendor-meter-throws" every request throws
//                                 std::runtime_error("vendor library failed")
//           "vendor-meter-hangs"  writes its request, then does not return
//                                 while a file "hang" is in the working
//                                 directory (looked for every 50 ms)
//           "vendor-meter-late"   850 ms after its first request returned, a
//                                 thread of its own calls SendData twice (a
//                                 request to address 119), SendDelayData and
//                                 SendSP (3 bytes), printing what each returned
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "vdevice/Provider.h"

namespace {

std::mutex vendor_lock;
int inside = 0;  // requests inside vendor_lock; only read or written under it

std::uint16_t Crc16(const unsigned char* p, unsigned n) {
    std::uint16_t crc = 0xFFFF;
    while (n--) {
        crc ^= *p++;
        for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

// 2 MB of stack in 32 frames of 64 KB, each page touched from the top down as
// code built with stack probes touches it.
int Deep(int levels) {
    volatile unsigned char frame[64 * 1024];
    for (unsigned i = sizeof frame; i >= 4096; i -= 4096) frame[i - 1] = static_cast<unsigned char>(levels);
    frame[0] = static_cast<unsigned char>(levels);
    if (levels <= 1) return frame[0];
    return Deep(levels - 1) + frame[sizeof frame - 1];
}

void Complain(const char* what) {
    std::printf("vendor-meter: %s\n", what);
    std::fflush(stdout);
}

// A read of holding register 0 from address.
struct ReadRequest {
    unsigned char bytes[8];
    explicit ReadRequest(unsigned char address) : bytes{address, 3, 0, 0, 0, 1} {
        const std::uint16_t crc = Crc16(bytes, 6);
        bytes[6] = static_cast<unsigned char>(crc & 0xFF);
        bytes[7] = static_cast<unsigned char>(crc >> 8);
    }
};

enum class Kind { kMeter, kDeep, kThrows, kHangs, kLate };

class VendorMeter : public TRQSPDevice {
  public:
    VendorMeter(const char* model, Kind kind) : kind_(kind) { device_type = model; }

    int RefreshStatus() override {
        TRQSPDevice::RefreshStatus();
        got_ = 0;
        if (kind_ == Kind::kThrows) throw std::runtime_error("vendor library failed");
        if (kind_ == Kind::kDeep && Deep(32) < 0) return 0;
        Request();
        if (kind_ == Kind::kHangs) {
            while (::access("hang", F_OK) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (kind_ == Kind::kLate && !late_started_) {
            late_started_ = true;
            std::thread(&VendorMeter::CallLate, std::static_pointer_cast<VendorMeter>(shared_from_this()))
                .detach();
        }
        return 1;
    }

    // addr, 3, 2, value (2 bytes), CRC (2 bytes).
    int process(unsigned char* data, unsigned len) override {
        TRQSPDevice::process(data, len);
        std::lock_guard<std::mutex> lk(vendor_lock);
        for (unsigned i = 0; i < len && got_ < sizeof answer_; ++i) answer_[got_++] = data[i];
        if (got_ < sizeof answer_) return 1;
        const std::uint16_t crc = Crc16(answer_, 5);
        if (answer_[0] == address && answer_[1] == 3 && answer_[2] == 2 && answer_[5] == (crc & 0xFF) &&
            answer_[6] == (crc >> 8)) {
            has_data = true;
            values["reg0"] = static_cast<float>(answer_[3] << 8 | answer_[4]);
            SendSP(6000, answer_ + 3, 2, false);
        }
        Reset();
        return 0;
    }

    int LoadFromBuffer(const char*, int len) override { return len == 2; }

  private:
    void Request() {
        std::lock_guard<std::mutex> lk(vendor_lock);
        const pthread_t began = pthread_self();
        if (++inside > 1) Complain("two requests inside the lock");
        const ReadRequest frame(address);
        SendDelayData(20);  // the meter's turn-around before a request
        SendParityData(frame.bytes, sizeof frame.bytes, static_cast<EnumParity>(parity));
        SendDelayData(20);
        --inside;
        if (!pthread_equal(began, pthread_self())) Complain("a request ended on another thread");
    }

    // The vendor library's own thread, long after the call that started it.
    static void CallLate(std::shared_ptr<VendorMeter> self) {
        std::this_thread::sleep_for(std::chrono::milliseconds(850));
        const ReadRequest stray(119);
        for (int i = 0; i < 2; ++i)
            std::printf("vendor-meter: late SendData returned %d\n",
                        self->SendData(stray.bytes, sizeof stray.bytes));
        std::printf("vendor-meter: late SendDelayData returned %d\n", self->SendDelayData(20));
        const unsigned char report[3] = {0, 42, 1};
        std::printf("vendor-meter: late SendSP returned %d\n",
                    self->SendSP(6000, report, sizeof report, false));
        std::fflush(stdout);
    }

    const Kind kind_;
    bool late_started_ = false;
    unsigned char answer_[7] = {};
    unsigned got_ = 0;
};

class Maker : public TRQSPDeviceProvider {
  public:
    Maker(const char* model, Kind kind) : model_(model), kind_(kind) {}
    TRQSPDevice* create() override { return new VendorMeter(model_, kind_); }

  private:
    const char* model_;
    const Kind kind_;
};

}  // namespace

extern "C" void get_providers(std::vector<std::shared_ptr<Provider>>& out) {
    out.push_back(std::make_shared<Maker>("vendor-meter", Kind::kMeter));
    out.push_back(std::make_shared<Maker>("vendor-meter-deep", Kind::kDeep));
    out.push_back(std::make_shared<Maker>("vendor-meter-throws", Kind::kThrows));
    out.push_back(std::make_shared<Maker>("vendor-meter-hangs", Kind::kHangs));
    out.push_back(std::make_shared<Maker>("vendor-meter-late", Kind::kLate));
}
