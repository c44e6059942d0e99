// The simulated devices on one line: per slave address, how it answers and
// what its holding registers hold. Driven by script lines (from the command
// line, a control file or standard input):
//
//   slave ADDR answer | silent | garbage-crc | garbage-random
//   slave ADDR late MS                  answer after MS milliseconds
//   reg ADDR REG const VALUE
//   reg ADDR REG ramp FROM TO PERIOD_MS  saw-tooth from FROM towards TO
//
// A line naming a new address creates that slave (answering, registers 0).
// Besides reads (function 3) a slave takes single-register writes (function
// 6): the register keeps the written value and the request is echoed.
// Blank lines and lines starting with '#' are ignored. Time is an input
// (milliseconds since the simulator started), so ramps are tested without
// waiting. No I/O here.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tools/serial-sim/ModbusFrame.h"

namespace trq::sim {

enum class Behaviour { kAnswer, kSilent, kLate, kGarbageCrc, kGarbageRandom };

struct RegisterScript {
    bool ramp = false;
    std::uint16_t from = 0;  // the constant, or where the ramp starts
    std::uint16_t to = 0;
    std::uint32_t period_ms = 1;

    std::uint16_t ValueAt(std::uint64_t now_ms) const;
};

struct SlaveScript {
    Behaviour behaviour = Behaviour::kAnswer;
    std::uint32_t delay_ms = 0;                         // kLate only
    std::map<std::uint16_t, RegisterScript> registers;  // absent registers read 0
};

struct Reply {
    std::vector<std::uint8_t> bytes;
    std::uint32_t delay_ms = 0;
};

class SimDevice {
  public:
    explicit SimDevice(std::uint32_t seed = 1) : rng_(seed) {}

    // Applies one script line; false with a message when it is not understood
    // (nothing changes then).
    bool Apply(const std::string& line, std::string& error);

    // What the line hears from the slave addressed by request, or nothing.
    std::optional<Reply> Answer(const Request& request, std::uint64_t now_ms);

    const std::map<std::uint8_t, SlaveScript>& slaves() const { return slaves_; }

  private:
    std::vector<std::uint8_t> Regular(const Request& request, const SlaveScript& slave,
                                      std::uint64_t now_ms) const;

    std::map<std::uint8_t, SlaveScript> slaves_;
    std::mt19937 rng_;
};

}  // namespace trq::sim
