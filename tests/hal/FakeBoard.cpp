/*
 * Backs the board tests with real files under a temporary root and with in-memory models of two
 * bus devices. Each model hands itself to SetDeviceIoctl when built and clears that hook when
 * destroyed, so only one should be alive at a time. A test prepares registers or failures through
 * the setters, the code under test sends its transfers through Ioctl, and the test then reads back
 * what was recorded. The methods here that touch a model's state hold its mutex, so test and
 * transfers may run on different threads.
 */
#include "tests/hal/FakeBoard.h"

#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <linux/spi/spidev.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace trq::test {

// Real appends the logical path to the root as plain text, so the path has to start with a slash.
// The folders come first because an ofstream does not create them.
void FakeBoardTree::Write(const std::string& logical, const std::string& content) const {
    std::filesystem::path p(Real(logical));
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

// A file that cannot be opened reads as an empty string, just like an empty file; Exists tells the
// two apart.
std::string FakeBoardTree::Read(const std::string& logical) const {
    std::ifstream in(Real(logical), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool FakeBoardTree::Exists(const std::string& logical) const {
    return std::filesystem::exists(Real(logical));
}

// A missing path is no error here, but a folder that still has entries makes filesystem::remove
// throw.
void FakeBoardTree::Remove(const std::string& logical) const {
    std::filesystem::remove(Real(logical));
}

void FakeBoardTree::MakeGpio(int gpio, const std::string& content) const {
    Write("/sys/class/gpio/gpio" + std::to_string(gpio) + "/value", content);
}

// ---- I2C controller

FakeI2cController::FakeI2cController() {
    SetDeviceIoctl(this);
}

FakeI2cController::~FakeI2cController() {
    SetDeviceIoctl(nullptr);
}

int FakeI2cController::Ioctl(int, unsigned long request, void* arg) {
    // Other requests fail before anything is recorded, so Transfers() holds I2C_RDWR calls only.
    if (request != I2C_RDWR) {
        errno = ENOTTY;
        return -1;
    }
    auto* xfer = static_cast<i2c_rdwr_ioctl_data*>(arg);
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<I2cMsgRecord> record;
    for (unsigned i = 0; i < xfer->nmsgs; ++i) {
        const i2c_msg& m = xfer->msgs[i];
        I2cMsgRecord r{m.addr, m.flags, {}};
        if (m.flags & I2C_M_RD) {
            r.bytes.assign(m.len, 0);
        } else {
            r.bytes.assign(m.buf, m.buf + m.len);
        }
        record.push_back(std::move(r));
    }
    // Recorded ahead of the failure checks, so attempts that fail below still show up in
    // Transfers(). An absent device is checked before fail_next_ and so does not use up a planned
    // failure.
    transfers_.push_back(record);
    if (!present_) {
        errno = ENXIO;
        return -1;
    }
    if (fail_next_ > 0) {
        --fail_next_;
        errno = EIO;
        return -1;
    }
    // One message to a foreign address fails the whole transfer, before any state changes.
    for (const auto& r : record) {
        if (r.addr != kAddress) {
            errno = ENXIO;
            return -1;
        }
    }
    // A write of register and data, or a register write followed by a read.
    const i2c_msg& first = xfer->msgs[0];
    if (first.len < 2) {
        errno = EIO;
        return -1;
    }
    // The register is sent high byte first: bytes 0x00, 0x20 select 0x0020.
    uint16_t reg = static_cast<uint16_t>(first.buf[0] << 8 | first.buf[1]);
    if (xfer->nmsgs == 1) {
        if (reg != 0x0040 || first.len < 4) {
            errno = EIO;
            return -1;
        }
        // The length check above guarantees at least two bytes after the register: the output
        // number and its '0' or '1' character.
        std::vector<uint8_t> cmd(first.buf + 2, first.buf + first.len);
        do_commands_.push_back(cmd);
        // Outputs count from 1 and fill bytes 4 to 7 of the status block, low bit first. Output 10
        // gives out = 9, which is byte 5, bit 1. A number outside 1 to 32 is still recorded and
        // answered as a success, but changes no bit.
        int out = cmd[0] - 1;
        if (out >= 0 && out < 32) {
            uint8_t& byte = status_[4 + out / 8];
            if (cmd[1] == '1') {
                byte = static_cast<uint8_t>(byte | (1u << (out % 8)));
            } else {
                byte = static_cast<uint8_t>(byte & ~(1u << (out % 8)));
            }
        }
        // Like the kernel, a successful I2C_RDWR answers the number of messages done.
        return 1;
    }
    if (xfer->nmsgs != 2 || !(xfer->msgs[1].flags & I2C_M_RD)) {
        errno = EIO;
        return -1;
    }
    const std::array<uint8_t, 17>* block = reg == 0x0020 ? &status_ : reg == 0x0030 ? &ai_ : nullptr;
    if (block == nullptr) {
        errno = EIO;
        return -1;
    }
    i2c_msg& in = xfer->msgs[1];
    // A read longer than the 17-byte block is padded with zeros; a shorter one gets the leading
    // bytes.
    for (unsigned i = 0; i < in.len; ++i) in.buf[i] = i < block->size() ? (*block)[i] : 0;
    return 2;
}

void FakeI2cController::SetStatus(const std::array<uint8_t, 17>& block) {
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = block;
}

void FakeI2cController::SetAi(const std::array<uint8_t, 17>& block) {
    std::lock_guard<std::mutex> lock(mutex_);
    ai_ = block;
}

std::array<uint8_t, 17> FakeI2cController::Status() {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_;
}

std::vector<std::vector<uint8_t>> FakeI2cController::DoCommands() {
    std::lock_guard<std::mutex> lock(mutex_);
    return do_commands_;
}

std::vector<std::vector<I2cMsgRecord>> FakeI2cController::Transfers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return transfers_;
}

// Replaces what is left of an earlier count, so 0 cancels the planned failures.
void FakeI2cController::FailNext(int count) {
    std::lock_guard<std::mutex> lock(mutex_);
    fail_next_ = count;
}

void FakeI2cController::SetPresent(bool present) {
    std::lock_guard<std::mutex> lock(mutex_);
    present_ = present;
}

// ---- SPI chip

FakeSpiChip::FakeSpiChip() {
    SetDeviceIoctl(this);
}

FakeSpiChip::~FakeSpiChip() {
    SetDeviceIoctl(nullptr);
}

int FakeSpiChip::Ioctl(int, unsigned long request, void* arg) {
    std::lock_guard<std::mutex> lock(mutex_);
    switch (request) {
        case SPI_IOC_WR_MODE:
            mode_ = *static_cast<uint8_t*>(arg);
            return 0;
        case SPI_IOC_RD_MODE:
            *static_cast<uint8_t*>(arg) = mode_;
            return 0;
        case SPI_IOC_WR_BITS_PER_WORD:
            bits_ = *static_cast<uint8_t*>(arg);
            return 0;
        case SPI_IOC_RD_BITS_PER_WORD:
            *static_cast<uint8_t*>(arg) = bits_;
            return 0;
        case SPI_IOC_WR_MAX_SPEED_HZ:
            speed_ = *static_cast<uint32_t*>(arg);
            return 0;
        case SPI_IOC_RD_MAX_SPEED_HZ:
            *static_cast<uint32_t*>(arg) = speed_;
            return 0;
        default:
            break;
    }
    // Mode, word size and speed requests have returned by now, so only the remaining requests use
    // up a planned failure.
    if (fail_next_ > 0) {
        --fail_next_;
        errno = EIO;
        return -1;
    }
    auto* xfer = static_cast<spi_ioc_transfer*>(arg);
    if (request == SPI_IOC_MESSAGE(1)) {
        const auto* tx = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(xfer[0].tx_buf));
        std::vector<uint8_t> bytes(tx, tx + xfer[0].len);
        writes_.push_back(bytes);
        if (!bytes.empty()) {
            // Masking off the write bit gives the register: bytes 0x90, 1, 2, 3 store 1, 2, 3 in
            // register 0x10. A shorter write leaves the register's other bytes as they were, and
            // data past the third byte is recorded but not stored.
            auto& reg = regs_[static_cast<uint8_t>(bytes[0] & 0x7F)];
            for (size_t i = 1; i < bytes.size() && i <= 3; ++i) reg[i - 1] = bytes[i];
        }
        return static_cast<int>(xfer[0].len);
    }
    if (request == SPI_IOC_MESSAGE(2)) {
        uint8_t reg = *reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(xfer[0].tx_buf));
        auto* rx = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(xfer[1].rx_buf));
        std::array<uint8_t, 3> out{};
        // The checksum register answers for the latest read of another register. The faults alter
        // only the copy in out, so once their counts run out a repeated read gives the right sum
        // again. A pending wrong echo goes first and leaves corrupt_ untouched.
        if (reg == 0x2E) {
            ++checksum_reads_;
            out = checksum_;
            if (wrong_echo_ > 0) {
                --wrong_echo_;
                out[0] = static_cast<uint8_t>(out[0] + 1);
            } else if (corrupt_ > 0) {
                --corrupt_;
                out[2] = static_cast<uint8_t>(out[2] + 1);
            }
        } else {
            auto it = regs_.find(reg);
            if (it != regs_.end()) out = it->second;
            // Register 0x10 holding FF FF 01 sums to 255 + 255 + 1 + 16 = 527 = 0x020F, which
            // leaves 10 02 0F. A register that was never set reads as zeros and sums to its own
            // number.
            int sum = out[0] + out[1] + out[2] + reg;
            checksum_ = {reg, static_cast<uint8_t>((sum >> 8) & 0xFF), static_cast<uint8_t>(sum & 0xFF)};
        }
        for (unsigned i = 0; i < xfer[1].len && i < 3; ++i) rx[i] = out[i];
        return static_cast<int>(xfer[0].len + xfer[1].len);
    }
    errno = EINVAL;
    return -1;
}

void FakeSpiChip::SetReg(uint8_t reg, uint8_t d0, uint8_t d1, uint8_t d2) {
    std::lock_guard<std::mutex> lock(mutex_);
    regs_[reg] = {d0, d1, d2};
}

// Asking for an unknown register adds it as zeros, which is what a read over the bus answers for
// it anyway.
std::array<uint8_t, 3> FakeSpiChip::Reg(uint8_t reg) {
    std::lock_guard<std::mutex> lock(mutex_);
    return regs_[reg];
}

std::vector<std::vector<uint8_t>> FakeSpiChip::Writes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
}

void FakeSpiChip::FailNext(int count) {
    std::lock_guard<std::mutex> lock(mutex_);
    fail_next_ = count;
}

void FakeSpiChip::CorruptChecksums(int count) {
    std::lock_guard<std::mutex> lock(mutex_);
    corrupt_ = count;
}

void FakeSpiChip::WrongEcho(int count) {
    std::lock_guard<std::mutex> lock(mutex_);
    wrong_echo_ = count;
}

int FakeSpiChip::ChecksumReads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return checksum_reads_;
}

// The builder's defaults accept a root that is not an object, such as null or a bare string, which
// the load tests depend on.
Json::Value ParseJson(const std::string& text) {
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    Json::Value v;
    std::string err;
    if (!r->parse(text.data(), text.data() + text.size(), &v, &err)) throw std::runtime_error("bad JSON: " + err);
    return v;
}

}  // namespace trq::test
