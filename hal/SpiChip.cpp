/*
 * Talks to one chip over spidev, driving its chip select by GPIO around every transfer. The
 * constructor opens and configures the device; if the open fails, later transfers report failure
 * instead of reaching it. WriteReg retries by itself, while ReadReg builds on Transfer and can
 * confirm a value by reading the checksum register straight afterwards. That register describes
 * the previous read, so nothing else may address the chip between the two.
 */
#include "hal/SpiChip.h"

#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "base/Clock.h"
#include "base/PrintLine.h"
#include "hal/DeviceIoctl.h"
#include "hal/SPGpio.h"

namespace {

constexpr int kWriteTries = 4;
constexpr int kReadTries = 10;

}  // namespace

std::string SpiChip::DevicePath(int version) {
    return version == 9 ? "/dev/spidev0.0" : "/dev/spidev1.0";
}

int SpiChip::SelectGpio(int version, int chip) {
    static const int k9[] = {122, 118, 119, 120};
    static const int k10[] = {104, 138, 167, 168};
    // Revisions 9 and 10 look the pin up and accept chips 0 to 3 only. The others count up from a
    // base: chip 1 is GPIO 84 on revision 6 and 69 elsewhere.
    if (version == 9 || version == 10) {
        if (chip < 0 || chip > 3) return -1;
        return version == 9 ? k9[chip] : k10[chip];
    }
    return (version == 6 ? 83 : 68) + chip;
}

SpiChip::SpiChip(const trq::BoardRoot& root, int chip, int board_version, SPGpio& gpio)
    : chip_(chip), board_version_(board_version), gpio_(gpio) {
    std::string path = DevicePath(board_version_);
    fd_ = ::open(root.Path(path).c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) return;
    uint8_t mode = SPI_MODE_1;
    uint8_t bits = 8;
    uint32_t speed = kSpeedHz;
    // The chain stops at the first call that fails. The failure is only printed and the descriptor
    // stays open, so transfers are still attempted.
    bool ok = trq::DeviceIoctlCall(fd_, SPI_IOC_WR_MODE, &mode) >= 0 &&
              trq::DeviceIoctlCall(fd_, SPI_IOC_RD_MODE, &mode) >= 0 &&
              trq::DeviceIoctlCall(fd_, SPI_IOC_WR_BITS_PER_WORD, &bits) >= 0 &&
              trq::DeviceIoctlCall(fd_, SPI_IOC_RD_BITS_PER_WORD, &bits) >= 0 &&
              trq::DeviceIoctlCall(fd_, SPI_IOC_WR_MAX_SPEED_HZ, &speed) >= 0 &&
              trq::DeviceIoctlCall(fd_, SPI_IOC_RD_MAX_SPEED_HZ, &speed) >= 0;
    if (!ok) trq::PrintLine("SpiChip ", path, " set-up failed");
}

SpiChip::~SpiChip() {
    if (fd_ != -1) ::close(fd_);
}

void SpiChip::SelectChip(char level) {
    int gpio = SelectGpio(board_version_, chip_);
    // Without a select GPIO the write is skipped, but the pause is still taken.
    if (gpio >= 0) gpio_.writeGpioByNum(gpio, level);
    trq::SleepFor(std::chrono::milliseconds(1));
}

int SpiChip::WriteReg(int length, uint8_t reg, uint8_t d0, uint8_t d1, uint8_t d2) {
    if (length < 1 || length > 4) {
        trq::PrintLine("SpiChip::WriteReg bad length ", length);
        return 0;
    }
    // Registers 0xC0 and up are commands of their own and go out unchanged.
    uint8_t cmd = (reg & 0xC0) == 0xC0 ? reg : static_cast<uint8_t>(reg | 0x80);
    // Other registers get the top bit set: 0x0B goes out as 0x8B. With length 1 only this command
    // byte is sent.
    uint8_t tx[4] = {cmd, d0, d1, d2};
    for (int i = 0; i < kWriteTries; ++i) {
        spi_ioc_transfer xfer;
        // Zeroing gives the fields not set below, such as delays, their neutral value.
        std::memset(&xfer, 0, sizeof xfer);
        xfer.tx_buf = reinterpret_cast<uintptr_t>(tx);
        xfer.len = static_cast<uint32_t>(length);
        xfer.speed_hz = kSpeedHz;
        xfer.bits_per_word = 8;
        SelectChip('0');
        int rc = fd_ < 0 ? -1 : trq::DeviceIoctlCall(fd_, SPI_IOC_MESSAGE(1), &xfer);
        // The chip is released before the result is looked at, so a failed try doesn't leave it
        // selected.
        SelectChip('1');
        if (rc >= 0) return 1;
    }
    trq::PrintLine("写入spi错误！");
    return 0;
}

int SpiChip::Transfer(uint8_t reg, uint8_t buffer[3]) {
    spi_ioc_transfer xfer[2];
    // The command and the 3-byte reply are two parts of one message, with the GPIO held low across
    // both, so the chip sees them as one exchange.
    std::memset(xfer, 0, sizeof xfer);
    xfer[0].tx_buf = reinterpret_cast<uintptr_t>(&reg);
    xfer[0].len = 1;
    xfer[0].speed_hz = kSpeedHz;
    xfer[0].bits_per_word = 8;
    xfer[1].rx_buf = reinterpret_cast<uintptr_t>(buffer);
    xfer[1].len = 3;
    xfer[1].speed_hz = kSpeedHz;
    xfer[1].bits_per_word = 8;
    SelectChip('0');
    int rc = fd_ < 0 ? -1 : trq::DeviceIoctlCall(fd_, SPI_IOC_MESSAGE(2), xfer);
    SelectChip('1');
    if (rc < 0) {
        trq::PrintLine("读取spi错误！");
        return -1;
    }
    return 0;
}

int SpiChip::ReadReg(uint8_t reg, int verify) {
    for (int i = 0; i < kReadTries; ++i) {
        uint8_t d[3] = {0, 0, 0};
        // A failed transfer ends the read at once; the tries are only for values that don't
        // verify.
        if (Transfer(reg, d) < 0) return -1;
        // High byte first: 1, 2, 3 gives 66051. Three bytes can't make a negative number, so the
        // negative results stay distinct from values.
        int value = d[0] * 65536 + d[1] * 256 + d[2];
        if (verify == 0) return value;
        uint8_t c[3] = {0, 0, 0};
        if (Transfer(kChecksumReg, c) < 0) return -1;
        // The first checksum byte must name the register just read; otherwise the sum belongs to
        // another access.
        if (c[0] != reg) {
            trq::PrintLine("read spi verify fail");
            trq::SleepFor(std::chrono::milliseconds(50));
            continue;
        }
        // The sum includes the register number. For register 0x0B with bytes 0x10, 0x20, 0xF0 it
        // is 299, or 0x12B, so c[1] must be 0x01 and c[2] 0x2B. A mismatch retries without a
        // pause.
        int sum = d[0] + d[1] + d[2] + reg;
        if (c[2] == (sum & 0xFF) && c[1] == ((sum >> 8) & 0xFF)) return value;
    }
    // Reached only when no try verified. Register 0 then decides between -2 and -1.
    uint8_t id[3] = {0, 0, 0};
    if (Transfer(0, id) < 0) return -1;
    return (id[0] == 0x71 && id[1] == 0x22 && id[2] == 0xA0) ? -2 : -1;
}
