// A vendor's meter driver, built apart from the daemon's tree as a vendor
// builds one: g++ against the device library's installed headers and
// libvdevice, nothing else of the tree (see build.sh). The meter speaks
// Modbus RTU (one holding register, read with function 3), so trq-serial-sim
// answers it.
//
// The vendor's protocol code is not thread-safe, so every request and every
// answer goes through one lock of the library's own, held across the pauses
// and the write of the request, as such libraries do.
//   models: "vendor-meter"       the lock alone
//           "vendor-meter-deep"  the lock, and each request also uses 2 MB
//                                of stack, as it may on any thread
// The library prints a line when what its lock promises breaks: a request
// that found another one inside the lock, or one that ended on another
// thread than it began on.
#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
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

class VendorMeter : public TRQSPDevice {
  public:
    VendorMeter(const char* model, bool deep) : deep_(deep) { device_type = model; }

    int RefreshStatus() override {
        TRQSPDevice::RefreshStatus();
        got_ = 0;
        if (deep_ && Deep(32) < 0) return 0;
        std::lock_guard<std::mutex> lk(vendor_lock);
        const pthread_t began = pthread_self();
        if (++inside > 1) Complain("two requests inside the lock");
        unsigned char frame[8] = {address, 3, 0, 0, 0, 1};
        const std::uint16_t crc = Crc16(frame, 6);
        frame[6] = static_cast<unsigned char>(crc & 0xFF);
        frame[7] = static_cast<unsigned char>(crc >> 8);
        SendDelayData(20);  // the meter's turn-around before a request
        SendParityData(frame, sizeof frame, static_cast<EnumParity>(parity));
        SendDelayData(20);
        --inside;
        if (!pthread_equal(began, pthread_self())) Complain("a request ended on another thread");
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
    const bool deep_;
    unsigned char answer_[7] = {};
    unsigned got_ = 0;
};

template <bool Deep>
class Maker : public TRQSPDeviceProvider {
  public:
    explicit Maker(const char* model) : model_(model) {}
    TRQSPDevice* create() override { return new VendorMeter(model_, Deep); }

  private:
    const char* model_;
};

}  // namespace

extern "C" void get_providers(std::vector<std::shared_ptr<Provider>>& out) {
    out.push_back(std::make_shared<Maker<false>>("vendor-meter"));
    out.push_back(std::make_shared<Maker<true>>("vendor-meter-deep"));
}
