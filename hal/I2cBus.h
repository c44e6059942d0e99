// The board's I2C bus "/dev/i2c-0": register reads and writes, each one
// combined transfer (I2C_RDWR) followed by a 5 ms pause, both under the bus
// lock, so transfers from several threads run one after another.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "hal/BoardRoot.h"

// One transfer: 7-bit device address, register (8 or 16 bits used), the
// bytes to send or room for the bytes read, and their count.
struct I2cRequest {
    uint8_t addr = 0;
    uint16_t reg = 0;
    uint8_t* data = nullptr;
    int length = 0;
};

class I2cBus {
  public:
    static constexpr const char* kDefaultPath = "/dev/i2c-0";

    // The bus of the device node at `path` (a logical board path, opened
    // under `root`), not yet open. The board step makes the board's one bus
    // and hands it to the HAL that uses it.
    explicit I2cBus(trq::BoardRoot root, std::string path = kDefaultPath)
        : root_(std::move(root)), path_(std::move(path)) {}
    // Closes the descriptor if it is still open.
    ~I2cBus();
    I2cBus(const I2cBus&) = delete;
    I2cBus& operator=(const I2cBus&) = delete;

    // Opens the device node read-write (an open bus stays as it is): the
    // descriptor, or -1.
    int Open();
    // Closes the descriptor; later transfers fail until the next Open. 0.
    int Close();
    bool IsOpen();
    const std::string& Path() const { return path_; }

    // 1 when the transfer went through, 0 when it failed (also on a bus that
    // is not open); failures are printed.
    int write(const I2cRequest& req);      // 8-bit register
    int read(const I2cRequest& req);       // 8-bit register
    int writeWord(const I2cRequest& req);  // 16-bit register, high byte first
    int readWord(const I2cRequest& req);   // 16-bit register, high byte first

    static constexpr int kMaxLength = 4096;

  private:
    int Write(const I2cRequest& req, int reg_bytes, const char* what);
    int Read(const I2cRequest& req, int reg_bytes);

    int fd_ = -1;  // guarded by lock_
    const trq::BoardRoot root_;
    const std::string path_;
    std::mutex lock_;
};
