// Register access to a chip with 24-bit registers on the board's spidev bus,
// with a GPIO chip select and a checksum-verified read. Failures are results
// for the caller (and a printed line), never the end of the process.
// Holds no lock: one object serves one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "hal/BoardRoot.h"

class SPGpio;

class SpiChip {
  public:
    // Opens "/dev/spidev0.0" (board revision 9) or "/dev/spidev1.0" under
    // `root` and sets SPI mode 1, 8 bits per word, 500 kHz. A failed open
    // leaves fd -1. The chip selects are written through `gpio`, the board's
    // GPIO writer, which outlives the chip.
    SpiChip(const trq::BoardRoot& root, int chip, int board_version, SPGpio& gpio);
    ~SpiChip();
    SpiChip(const SpiChip&) = delete;
    SpiChip& operator=(const SpiChip&) = delete;

    // Drives the chip's select GPIO to level ('0' or '1'), then pauses 1 ms.
    void SelectChip(char level);
    // Writes the first length (1 to 4) bytes of [command, d0, d1, d2], up to
    // 4 tries: 1 when one went through, 0 when all failed.
    int WriteReg(int length, uint8_t reg, uint8_t d0, uint8_t d1, uint8_t d2);
    // Reads the register's 3 bytes into buffer: 0, or -1 when the transfer
    // failed (printed).
    int Transfer(uint8_t reg, uint8_t buffer[3]);
    // The 24-bit value; with verify, checked against the checksum register
    // 0x2E (up to 10 tries). -1 or -2 (the chip answers its reset pattern)
    // when it never verifies; -1 when a transfer fails.
    int ReadReg(uint8_t reg, int verify);

    int fd() const { return fd_; }
    int chip() const { return chip_; }

    // The select GPIO of a chip on a board version; -1 when there is none.
    static int SelectGpio(int board_version, int chip);
    static std::string DevicePath(int board_version);

    static constexpr uint8_t kChecksumReg = 0x2E;
    static constexpr uint32_t kSpeedHz = 500000;

  private:
    int fd_ = -1;
    int chip_ = 0;
    int board_version_;
    SPGpio& gpio_;
};
