// The central server's port and relay commands, carried out on the port
// layer and the board through one narrow interface (SessionPortLayer), so
// that the table can be tested and fuzzed without TLS, ports or a board.
#pragma once

#include <cstddef>
#include <cstdint>

#include "north/TRQSessionFrame.h"

namespace trq {

// What the session uses of the port layer (DevManager), the board HAL and the
// GPIO writer. Calls come from the session's command executor, one at a time.
class SessionPortLayer {
  public:
    virtual ~SessionPortLayer() = default;
    // A serial port index the board has (0-based).
    virtual bool HasSerialPort(int index) = 0;
    // A DO channel the board has (0-based).
    virtual bool HasDoChannel(int index) = 0;
    // A GPIO whose value file is one of the board's DOs.
    virtual bool IsDoGpio(int gpio) = 0;
    virtual int OpenSP(int index, int bit_rate, int char_size, int stop_bit_size) = 0;
    virtual void WriteSP(int index, const unsigned char* data, int len, int parity) = 0;
    virtual int CloseSP(int index) = 0;
    // Blocks the calling thread n x 500 us.
    virtual void DelayData(int index, int n) = 0;
    virtual int WriteDO(int index, char value) = 0;
    virtual int WriteGpioByNum(int gpio, char value) = 0;
};

// Serial and relay commands (open, write with a parity, close, delay, DO).
bool IsPortCommand(std::uint32_t command);

// A delay command's count is capped at this (10 s): it holds up whatever runs
// the server's commands.
constexpr std::uint32_t kMaxDelayCount = 20000;

// Carries out one port or relay command with its body (len bytes, at most
// kMaxBodyLength). Port indexes and DO numbers the board does not have, and
// bodies too short for the command, are logged and ignored; no result is
// looked at. board_version selects how a DO is written.
void RunPortCommand(const SessionHeader& h, const unsigned char* body, std::size_t len,
                    SessionPortLayer& ports, int board_version);

}  // namespace trq
