// The board operations the port layer uses, as a narrow interface over the
// board HAL (HalBoardIo) so the sampler and the ports can run against a
// scripted board in tests. Channel indexes are 0-based.
#pragma once

#include <string>

#include "hal/SampleLayout.h"

class FsuBaseHAL;

namespace trq {

class BoardIo {
  public:
    virtual ~BoardIo() = default;
    virtual std::string BoardName() = 0;
    // Device node of serial port `index`; "" when the board has none.
    virtual std::string GetSerialDevice(int index) = 0;
    // Sampling passes: 0 when fresh values were read.
    virtual int ReadAllDI() = 0;
    virtual int ReadAllAI() = 0;
    // '0' or '1', -1 when there is no value.
    virtual signed char GetDI(int index) = 0;
    // The value, -1.0 when there is no reading.
    virtual float GetAI(int index) = 0;
    // The HAL's result: 0 written, -1 no such output, another value a failure.
    virtual int WriteDO(int index, char value) = 0;
    // Which channels the sampler reads and their spans (SampleLayoutOfRevision
    // for a board without an answer of its own).
    virtual SampleLayout SamplingLayout() = 0;
};

// BoardIo over a board HAL that outlives it (start-up's in the daemon),
// sampled as the HAL answers (by its board revision unless a variant answers
// for its own channels).
class HalBoardIo final : public BoardIo {
  public:
    explicit HalBoardIo(FsuBaseHAL& hal) : hal_(hal) {}
    std::string BoardName() override;
    std::string GetSerialDevice(int index) override;
    int ReadAllDI() override;
    int ReadAllAI() override;
    signed char GetDI(int index) override;
    float GetAI(int index) override;
    int WriteDO(int index, char value) override;
    SampleLayout SamplingLayout() override;

  private:
    FsuBaseHAL& hal_;
};

// A board without channels or ports (a port manager handed no board),
// sampled as board revision `board_version`.
class NoBoardIo final : public BoardIo {
  public:
    explicit NoBoardIo(int board_version) : board_version_(board_version) {}
    std::string BoardName() override { return std::string(); }
    std::string GetSerialDevice(int) override { return std::string(); }
    int ReadAllDI() override { return -1; }
    int ReadAllAI() override { return -1; }
    signed char GetDI(int) override { return -1; }
    float GetAI(int) override { return -1.0f; }
    int WriteDO(int, char) override { return -1; }
    SampleLayout SamplingLayout() override { return SampleLayoutOfRevision(board_version_); }

  private:
    const int board_version_;
};

}  // namespace trq
