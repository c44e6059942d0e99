// The server's port and relay commands, on a recording port layer.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "north/TRQSessionCommands.h"

namespace trq {
namespace {

// Records every call as one text line.
class RecordingPorts : public SessionPortLayer {
  public:
    std::set<int> serial{0, 1, 2};
    std::set<int> dos{0, 1, 2, 3, 4, 5};
    // Relays 1 to 6 on boards 4 and 5.
    std::set<int> gpios{45, 46, 47, 48, 49, 50, 38, 39, 40, 41, 42, 43};
    std::vector<std::string> calls;

    bool HasSerialPort(int index) override { return serial.count(index) > 0; }
    bool HasDoChannel(int index) override { return dos.count(index) > 0; }
    bool IsDoGpio(int gpio) override { return gpios.count(gpio) > 0; }
    int OpenSP(int index, int bit_rate, int char_size, int stop_bit_size) override {
        Record("open", index, bit_rate, char_size, stop_bit_size);
        return 1;
    }
    void WriteSP(int index, const unsigned char* data, int len, int parity) override {
        Record("write", index, parity, std::string(reinterpret_cast<const char*>(data), len));
    }
    int CloseSP(int index) override {
        Record("close", index);
        return 1;
    }
    void DelayData(int index, int n) override { Record("delay", index, n); }
    int WriteDO(int index, char value) override {
        Record("do", index, std::string(1, value));
        return 0;
    }
    int WriteGpioByNum(int gpio, char value) override {
        Record("gpio", gpio, std::string(1, value));
        return 0;
    }

  private:
    template <class... A>
    void Record(const char* name, A... args) {
        std::ostringstream s;
        s << name;
        ((s << ' ' << args), ...);
        calls.push_back(s.str());
    }
};

std::vector<std::string> Exec(std::uint32_t cmd, std::uint32_t param, std::vector<unsigned char> body,
                              int board_version = 1, RecordingPorts ports = {}) {
    RunPortCommand({cmd, param, static_cast<std::uint32_t>(body.size())}, body.data(), body.size(), ports,
                   board_version);
    return ports.calls;
}

using Calls = std::vector<std::string>;

TEST(CentralCommands, OpenPort) {
    // Baud little-endian unsigned; bytes 4 and 5 only with a body of exactly 6.
    EXPECT_EQ(Exec(CMD_OPEN_PORT, 1, {0x80, 0x25, 0, 0, 7, 2}), Calls{"open 1 9600 7 2"});
    EXPECT_EQ(Exec(CMD_OPEN_PORT, 1, {0x80, 0x25, 0, 0}), Calls{"open 1 9600 8 1"});
    EXPECT_EQ(Exec(CMD_OPEN_PORT, 1, {0x80, 0x25, 0, 0, 7, 2, 9, 9}), Calls{"open 1 9600 8 1"});
    EXPECT_EQ(Exec(CMD_OPEN_PORT, 2, {0x00, 0x96, 0, 0}), Calls{"open 2 38400 8 1"});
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
    EXPECT_EQ(Exec(CMD_DELAY, 1, {0x10, 0x27, 0, 0}), Calls{"delay 1 10000"});
    // A count from the wire cannot hold the command runner for days.
    EXPECT_EQ(Exec(CMD_DELAY, 1, {0xFF, 0xFF, 0xFF, 0xFF}), Calls{"delay 1 20000"});
}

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
    EXPECT_EQ(Exec(CMD_DATA, 0xFFFFFFFF, ab), Calls{});
    EXPECT_EQ(Exec(CMD_OPEN_PORT, 7, {0x80, 0x25}), Calls{});
    EXPECT_EQ(Exec(CMD_CLOSE_PORT, 0x80000000, {}), Calls{});
    // Relays are numbered from 1 and must be DOs of the board: DO channels,
    // or on boards 4 and 5 the GPIOs that carry them.
    EXPECT_EQ(Exec(CMD_WRITE_DO, 0, {'1'}, 8), Calls{});
    EXPECT_EQ(Exec(CMD_WRITE_DO, 7, {'1'}, 8), Calls{});
    EXPECT_EQ(Exec(CMD_WRITE_DO, 0, {'1'}, 4), Calls{});
    EXPECT_EQ(Exec(CMD_WRITE_DO, 7, {'1'}, 4), Calls{});
    EXPECT_EQ(Exec(CMD_WRITE_DO, 7, {'1'}, 5), Calls{});
    EXPECT_EQ(Exec(CMD_WRITE_DO, 44, {'1'}, 5), Calls{});
    EXPECT_EQ(Exec(CMD_WRITE_DO, 0xFFFFFFFF, {'1'}, 5), Calls{});
}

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
        const bool port = c == 1 || c == 2 || c == 3 || (c >= 23 && c <= 28);
        EXPECT_EQ(IsPortCommand(c), port) << c;
        if (!port) {
            EXPECT_EQ(Exec(c, 0, {1, 2, 3, 4, 5, 6}, 8), Calls{}) << c;
        }
    }
}

}  // namespace
}  // namespace trq
