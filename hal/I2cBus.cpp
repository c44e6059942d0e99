/*
 * Carries register reads and writes over one I2C descriptor. The four public calls only choose the
 * register width; Write and Read check the length, build the messages and run them with a single
 * ioctl. The descriptor is opened, tested, used and closed under lock_, so Close can't pull it
 * away from a running transfer. Open must come first, since a transfer does not open the bus
 * itself.
 */
#include "hal/I2cBus.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/Clock.h"
#include "base/PrintLine.h"
#include "hal/DeviceIoctl.h"

namespace {

constexpr auto kPause = std::chrono::milliseconds(5);

bool BadLength(const I2cRequest& req) {
    // Null data is accepted only with length 0, which sends just the register bytes.
    return req.length < 0 || req.length > I2cBus::kMaxLength || (req.length > 0 && req.data == nullptr);
}

}  // namespace

I2cBus::~I2cBus() {
    Close();
}

int I2cBus::Open() {
    std::lock_guard<std::mutex> lock(lock_);
    // A second Open returns the descriptor already held, so one Close ends the use for every
    // caller that shares the bus.
    if (fd_ < 0) fd_ = ::open(root_.Path(path_).c_str(), O_RDWR | O_CLOEXEC);
    return fd_;
}

int I2cBus::Close() {
    std::lock_guard<std::mutex> lock(lock_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;  // never reuse a closed descriptor number
    return 0;
}

bool I2cBus::IsOpen() {
    std::lock_guard<std::mutex> lock(lock_);
    return fd_ >= 0;
}

int I2cBus::Write(const I2cRequest& req, int reg_bytes, const char* what) {
    if (BadLength(req)) {
        trq::PrintLine("I2cBus ", what, " bad length ", req.length);
        return 0;
    }
    // Register and data share one buffer because they must go out as one message. Register 0x0040
    // with 16 bits starts it with 0x00, 0x40.
    std::vector<uint8_t> buf;
    if (reg_bytes == 2) buf.push_back(static_cast<uint8_t>(req.reg >> 8));
    buf.push_back(static_cast<uint8_t>(req.reg & 0xFF));
    if (req.length > 0) buf.insert(buf.end(), req.data, req.data + req.length);

    i2c_msg msg{};
    msg.addr = req.addr;
    msg.flags = 0;
    // At most 2 + 4096 bytes, so the count fits the 16-bit field.
    msg.len = static_cast<uint16_t>(buf.size());
    msg.buf = buf.data();
    i2c_rdwr_ioctl_data xfer{&msg, 1};

    std::lock_guard<std::mutex> lock(lock_);
    if (fd_ < 0) {
        trq::PrintLine("I2cBus ", path_, " not open, ", what, " failed");
        return 0;
    }
    int rc = trq::DeviceIoctlCall(fd_, I2C_RDWR, &xfer);
    if (rc < 0) std::perror(reg_bytes == 2 ? "ioctl(writeWord)" : "ioctl(write)");
    // The pause is taken with the lock still held, and after a failure too, so the next transfer
    // from another thread also waits for it.
    trq::SleepFor(kPause);
    return rc < 0 ? 0 : 1;
}

int I2cBus::Read(const I2cRequest& req, int reg_bytes) {
    if (BadLength(req)) {
        trq::PrintLine("I2cBus read bad length ", req.length);
        return 0;
    }
    uint8_t reg[2];
    int n = 0;
    if (reg_bytes == 2) reg[n++] = static_cast<uint8_t>(req.reg >> 8);
    reg[n++] = static_cast<uint8_t>(req.reg & 0xFF);
    // The reply goes to a local buffer first, so the caller's bytes stay untouched when the
    // transfer fails.
    std::vector<uint8_t> in(static_cast<size_t>(req.length), 0);

    // The first message writes the register number and the second reads the data. Passing both in
    // one I2C_RDWR keeps other transfers from coming between them and changing the selected
    // register.
    i2c_msg msgs[2]{};
    msgs[0].addr = req.addr;
    msgs[0].flags = 0;
    msgs[0].len = static_cast<uint16_t>(n);
    msgs[0].buf = reg;
    msgs[1].addr = req.addr;
    msgs[1].flags = I2C_M_RD;
    msgs[1].len = static_cast<uint16_t>(req.length);
    msgs[1].buf = in.data();
    i2c_rdwr_ioctl_data xfer{msgs, 2};

    std::lock_guard<std::mutex> lock(lock_);
    // The state is tested under the lock because another thread may have closed the bus since the
    // request was built.
    if (fd_ < 0) {
        trq::PrintLine("I2cBus ", path_, " not open, read failed");
        return 0;
    }
    int rc = trq::DeviceIoctlCall(fd_, I2C_RDWR, &xfer);
    if (rc < 0) {
        std::perror("ioctl(read)");
    } else if (req.length > 0) {
        std::memcpy(req.data, in.data(), in.size());
    }
    trq::SleepFor(kPause);
    return rc < 0 ? 0 : 1;
}

int I2cBus::write(const I2cRequest& req) {
    return Write(req, 1, "write");
}
int I2cBus::writeWord(const I2cRequest& req) {
    return Write(req, 2, "writeWord");
}
int I2cBus::read(const I2cRequest& req) {
    return Read(req, 1);
}
int I2cBus::readWord(const I2cRequest& req) {
    return Read(req, 2);
}
