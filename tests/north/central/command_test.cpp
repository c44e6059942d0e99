// The server's port and relay commands, on a recording port layer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "north/TRQSessionCommands.h"
#include "tests/north/central/RecordingPorts.h"

namespace trq {
namespace {

// Runs one command through RunPortCommand on a recording port layer with serial ports 0, 1 and 2,
// and returns the calls it made as text. The tests compare that text, so an empty list means the
// command was ignored. The header's length is always the real size of the body, which leaves port
// numbers, body sizes and board versions as the things that vary. The default board version 1 has
// no relay mapping, so relay tests pass their own.
std::vector<std::string> Exec(std::uint32_t cmd, std::uint32_t param, std::vector<unsigned char> body,
                              int board_version = 1) {
    test::RecordingPorts ports;
    ports.serial = {0, 1, 2};
    RunPortCommand({cmd, param, static_cast<std::uint32_t>(body.size())}, body.data(), body.size(), ports,
                   board_version);
    return ports.calls();
}

using Calls = std::vector<std::string>;

TEST(CentralCommands, OpenPort) {
    // Baud little-endian unsigned; bytes 4 and 5 only with a body of exactly 6.
    EXPECT_EQ(Exec(CMD_OPEN_PORT, 1, {0x80, 0x25, 0, 0, 7, 2}), Calls{"open 1 9600 7 2"});
    // 0x80, 0x25 is 0x2580 = 9600. Without bytes 4 and 5 the port opens with 8 and 1; the
    // eight-byte body below gets the same defaults although it holds a 7 and a 2 there.
    EXPECT_EQ(Exec(CMD_OPEN_PORT, 1, {0x80, 0x25, 0, 0}), Calls{"open 1 9600 8 1"});
    EXPECT_EQ(Exec(CMD_OPEN_PORT, 1, {0x80, 0x25, 0, 0, 7, 2, 9, 9}), Calls{"open 1 9600 8 1"});
    EXPECT_EQ(Exec(CMD_OPEN_PORT, 2, {0x00, 0x96, 0, 0}), Calls{"open 2 38400 8 1"});
    // Two bytes are enough for a baud. 0xE100 must come out as 57600, which a signed 16-bit read
    // would turn negative.
    EXPECT_EQ(Exec(CMD_OPEN_PORT, 2, {0x00, 0xE1}), Calls{"open 2 57600 8 1"});
}

TEST(CentralCommands, WritesCarryTheirParity) {
    const std::vector<unsigned char> ab = {'a', 'b'};
    EXPECT_EQ(Exec(CMD_DATA, 0, ab), Calls{"write 0 0 ab"});
    EXPECT_EQ(Exec(CMD_DATA_PARITY1, 0, ab), Calls{"write 0 1 ab"});
    EXPECT_EQ(Exec(CMD_DATA_PARITY2, 0, ab), Calls{"write 0 2 ab"});
    EXPECT_EQ(Exec(CMD_DATA_MARK, 0, ab), Calls{"write 0 3 ab"});
    EXPECT_EQ(Exec(CMD_DATA_SPACE, 0, ab), Calls{"write 0 4 ab"});
}

TEST(CentralCommands, CloseAndDelay) {
    EXPECT_EQ(Exec(CMD_CLOSE_PORT, 2, {}), Calls{"close 2"});
    // 0x10, 0x27 is 0x2710 = 10000, below the cap of 20000 that the next case runs into.
    EXPECT_EQ(Exec(CMD_DELAY, 1, {0x10, 0x27, 0, 0}), Calls{"delay 1 10000"});
    // A count from the wire cannot hold the command runner for days.
    EXPECT_EQ(Exec(CMD_DELAY, 1, {0xFF, 0xFF, 0xFF, 0xFF}), Calls{"delay 1 20000"});
}

// For relay 2, board 4 adds to 44 (GPIO 46), board 5 subtracts from 44 (GPIO 42), and boards 8 and
// 13 use channel 2 - 1 = 1. Versions 6 and 1 map to nothing, so no call is made.
TEST(CentralCommands, RelayByBoardVersion) {
    const std::vector<unsigned char> one = {'1'};
    EXPECT_EQ(Exec(CMD_WRITE_DO, 2, one, 4), Calls{"gpio 46 1"});
    EXPECT_EQ(Exec(CMD_WRITE_DO, 2, one, 5), Calls{"gpio 42 1"});
    EXPECT_EQ(Exec(CMD_WRITE_DO, 2, one, 8), Calls{"do 1 1"});
    EXPECT_EQ(Exec(CMD_WRITE_DO, 2, one, 13), Calls{"do 1 1"});
    EXPECT_EQ(Exec(CMD_WRITE_DO, 2, one, 6), Calls{});
    EXPECT_EQ(Exec(CMD_WRITE_DO, 2, one, 1), Calls{});
}

TEST(CentralCommands, UnknownPortsAndRelaysAreIgnored) {
    const std::vector<unsigned char> ab = {'a', 'b'};
    EXPECT_EQ(Exec(CMD_DATA, 3, ab), Calls{});
    EXPECT_EQ(Exec(CMD_DATA, 10001, ab), Calls{});
    // Converted to a signed int this port is -1, and 0x80000000 below is negative as well.
    EXPECT_EQ(Exec(CMD_DATA, 0xFFFFFFFF, ab), Calls{});
    EXPECT_EQ(Exec(CMD_OPEN_PORT, 7, {0x80, 0x25}), Calls{});
    EXPECT_EQ(Exec(CMD_CLOSE_PORT, 0x80000000, {}), Calls{});
    // Relays are numbered from 1 and must be DOs of the board: DO channels,
    // or on boards 4 and 5 the GPIOs that carry them.
    EXPECT_EQ(Exec(CMD_WRITE_DO, 0, {'1'}, 8), Calls{});
    EXPECT_EQ(Exec(CMD_WRITE_DO, 7, {'1'}, 8), Calls{});
    // The mapped number has to be checked, not just the relay: on board 4 relay 0 gives GPIO 44
    // and relay 7 gives 51, on board 5 relay 7 gives 37 and relay 44 gives 0.
    EXPECT_EQ(Exec(CMD_WRITE_DO, 0, {'1'}, 4), Calls{});
    EXPECT_EQ(Exec(CMD_WRITE_DO, 7, {'1'}, 4), Calls{});
    EXPECT_EQ(Exec(CMD_WRITE_DO, 7, {'1'}, 5), Calls{});
    EXPECT_EQ(Exec(CMD_WRITE_DO, 44, {'1'}, 5), Calls{});
    // In 32-bit arithmetic 44 - 0xFFFFFFFF wraps to 45, which looks like an ordinary GPIO number.
    EXPECT_EQ(Exec(CMD_WRITE_DO, 0xFFFFFFFF, {'1'}, 5), Calls{});
}

// The minimum body is two bytes for an open, four for a delay and one for a relay write.
TEST(CentralCommands, ShortBodiesAreIgnored) {
    EXPECT_EQ(Exec(CMD_OPEN_PORT, 1, {}), Calls{});
    EXPECT_EQ(Exec(CMD_OPEN_PORT, 1, {0x80}), Calls{});
    EXPECT_EQ(Exec(CMD_DELAY, 1, {}), Calls{});
    EXPECT_EQ(Exec(CMD_DELAY, 1, {1, 2, 3}), Calls{});
    EXPECT_EQ(Exec(CMD_WRITE_DO, 1, {}, 8), Calls{});
    // An empty write is still a write (of nothing).
    EXPECT_EQ(Exec(CMD_DATA, 1, {}), Calls{"write 1 0 "});
}

TEST(CentralCommands, OnlyPortCommandsAreRun) {
    for (std::uint32_t c = 0; c <= kMaxCommand; ++c) {
        // Spelled out as numbers because these are the values on the wire; a changed constant
        // would show up here.
        const bool port = c == 1 || c == 2 || c == 3 || (c >= 23 && c <= 28);
        EXPECT_EQ(IsPortCommand(c), port) << c;
        if (!port) {
            // Six bytes are enough for any port command, so an empty record is not down to a short
            // body.
            EXPECT_EQ(Exec(c, 0, {1, 2, 3, 4, 5, 6}, 8), Calls{}) << c;
        }
    }
}

}  // namespace
}  // namespace trq
