// Test doubles of the board: a fake file tree to hand the board parts as
// their root, and ioctl-level models of the I2C I/O controller and of an SPI
// chip.
#pragma once

#include <json/json.h>

#include <array>
#include <cstdint>
#include <iostream>
#include <map>
#include <mutex>
#include <streambuf>
#include <string>
#include <vector>

#include "hal/BoardRoot.h"
#include "hal/DeviceIoctl.h"
#include "hal/SPGpio.h"
#include "tests/support/ProcessRunner.h"

namespace trq::test {

// A temporary directory that the board parts a test makes are handed as
// their root.
class FakeBoardTree {
  public:
    FakeBoardTree() = default;
    FakeBoardTree(const FakeBoardTree&) = delete;
    FakeBoardTree& operator=(const FakeBoardTree&) = delete;

    const std::string& root() const { return dir_.path(); }
    BoardRoot board_root() const { return BoardRoot(dir_.path()); }
    // A GPIO writer under the tree, for the HALs made on it.
    SPGpio& gpio() { return gpio_; }
    std::string Real(const std::string& logical) const { return dir_.path() + logical; }
    // Creates the file (and its folders) with the content.
    void Write(const std::string& logical, const std::string& content) const;
    std::string Read(const std::string& logical) const;
    bool Exists(const std::string& logical) const;
    void Remove(const std::string& logical) const;
    // An exported GPIO: its value file with the content.
    void MakeGpio(int gpio, const std::string& content = "0") const;

  private:
    TempDir dir_;
    SPGpio gpio_{BoardRoot(dir_.path())};
};

// Captures std::cout while it lives; safe for writers on several threads.
class CoutCapture {
  public:
    CoutCapture() : old_(std::cout.rdbuf(&buf_)) {}
    ~CoutCapture() { std::cout.rdbuf(old_); }
    std::string str() {
        std::lock_guard<std::mutex> lock(buf_.mutex);
        return buf_.text;
    }

  private:
    struct LockedBuf : std::streambuf {
        std::mutex mutex;
        std::string text;
        int_type overflow(int_type c) override {
            if (c == traits_type::eof()) return traits_type::not_eof(c);
            std::lock_guard<std::mutex> lock(mutex);
            text.push_back(traits_type::to_char_type(c));
            return c;
        }
        std::streamsize xsputn(const char* s, std::streamsize n) override {
            std::lock_guard<std::mutex> lock(mutex);
            text.append(s, static_cast<size_t>(n));
            return n;
        }
    };
    LockedBuf buf_;
    std::streambuf* old_;
};

// One message of an I2C transfer as the controller saw it.
struct I2cMsgRecord {
    uint16_t addr;
    uint16_t flags;
    std::vector<uint8_t> bytes;  // sent bytes, or the length of a read as zeros
};

// The "pavro" I/O controller at 0x22 behind I2C_RDWR: the 17-byte status
// block (0x0020) and AI block (0x0030) are read with a 16-bit register, a DO
// command (0x0040) sets or clears the output's bit in the status block.
// Installed as the process's ioctl while it lives.
class FakeI2cController : public DeviceIoctl {
  public:
    FakeI2cController();
    ~FakeI2cController() override;

    int Ioctl(int fd, unsigned long request, void* arg) override;

    void SetStatus(const std::array<uint8_t, 17>& block);
    void SetAi(const std::array<uint8_t, 17>& block);
    std::array<uint8_t, 17> Status();
    std::vector<std::vector<uint8_t>> DoCommands();
    std::vector<std::vector<I2cMsgRecord>> Transfers();
    void FailNext(int count);       // the next count transfers fail with EIO
    void SetPresent(bool present);  // absent: every transfer fails with ENXIO

    static constexpr uint16_t kAddress = 0x22;

  private:
    std::mutex mutex_;
    std::array<uint8_t, 17> status_{};
    std::array<uint8_t, 17> ai_{};
    std::vector<std::vector<uint8_t>> do_commands_;
    std::vector<std::vector<I2cMsgRecord>> transfers_;
    int fail_next_ = 0;
    bool present_ = true;
};

// A chip with 24-bit registers behind spidev: a read of register r answers
// its 3 bytes and leaves [r, sum >> 8, sum & 0xFF] (sum = the bytes + r) in
// the checksum register 0x2E; a write (command = register | 0x80) stores the
// data bytes. Installed as the process's ioctl while it lives.
class FakeSpiChip : public DeviceIoctl {
  public:
    FakeSpiChip();
    ~FakeSpiChip() override;

    int Ioctl(int fd, unsigned long request, void* arg) override;

    void SetReg(uint8_t reg, uint8_t d0, uint8_t d1, uint8_t d2);
    std::array<uint8_t, 3> Reg(uint8_t reg);
    std::vector<std::vector<uint8_t>> Writes();  // bytes of each write transfer
    void FailNext(int count);                    // the next count transfers fail
    void CorruptChecksums(int count);            // the next count checksum reads answer wrong sums
    void WrongEcho(int count);                   // the next count checksum reads name another register
    int ChecksumReads();
    uint8_t mode() const { return mode_; }
    uint8_t bits() const { return bits_; }
    uint32_t speed() const { return speed_; }

  private:
    std::mutex mutex_;
    std::map<uint8_t, std::array<uint8_t, 3>> regs_;
    std::array<uint8_t, 3> checksum_{};
    std::vector<std::vector<uint8_t>> writes_;
    int fail_next_ = 0;
    int corrupt_ = 0;
    int wrong_echo_ = 0;
    int checksum_reads_ = 0;
    uint8_t mode_ = 0;
    uint8_t bits_ = 0;
    uint32_t speed_ = 0;
};

// A board document as the board step parses it (comments allowed); throws
// on text that is not JSON.
Json::Value ParseJson(const std::string& text);

}  // namespace trq::test
