/*
 * Turns one received frame, already split into header and body, into calls on SessionPortLayer.
 * RunPortCommand switches on the command, checks the body length before it reads fixed fields, and
 * checks the port before any serial call. Relay writes go through WriteRelay, which maps the DO
 * number to a GPIO or a channel by board version. Nothing is returned and no state is kept between
 * calls, so a dropped command shows only in the log, if at all.
 */
#include "north/TRQSessionCommands.h"

#include <climits>

#include "base/PrintLine.h"

namespace trq {
namespace {

// EnumParity of each serial write command.
int ParityOf(std::uint32_t command) {
    switch (command) {
        case CMD_DATA_PARITY1:
            return 1;  // even
        case CMD_DATA_PARITY2:
            return 2;  // odd
        case CMD_DATA_MARK:
            return 3;
        case CMD_DATA_SPACE:
            return 4;
        default:
            return 0;
    }
}

bool CheckPort(const SessionHeader& h, SessionPortLayer& ports) {
    // The INT_MAX test must come first: param is unsigned, and 0xFFFFFFFF would turn into index -1
    // in the cast.
    if (h.param <= INT_MAX && ports.HasSerialPort(static_cast<int>(h.param))) return true;
    trq::PrintLine("TRQSession command ", h.command, ": no serial port ", h.param, ", ignored");
    return false;
}

bool CheckBody(const SessionHeader& h, std::size_t len, std::size_t need) {
    if (len >= need) return true;
    trq::PrintLine("TRQSession command ", h.command, ": body of ", len, " bytes too short, ignored");
    return false;
}

void WriteRelay(const SessionHeader& h, char value, SessionPortLayer& ports, int board_version) {
    // Relays are numbered from 1; a number this large names no relay and
    // would wrap the GPIO arithmetic.
    if (h.param > 1000) {
        trq::PrintLine("TRQSession: no DO ", h.param, ", ignored");
        return;
    }
    const int n = static_cast<int>(h.param);
    trq::PrintLine("写入DO: ", n + 44, " value:", value);
    if (board_version == 4 || board_version == 5) {
        // DO 3 is GPIO 47 on version 4 and GPIO 41 on version 5. On version 5 a large n goes
        // negative, so IsDoGpio has to accept the result before it is written.
        const int gpio = board_version == 4 ? 44 + n : 44 - n;
        if (!ports.IsDoGpio(gpio)) {
            trq::PrintLine("TRQSession: GPIO ", gpio, " is no DO of the board, ignored");
            return;
        }
        ports.WriteGpioByNum(gpio, value);
    } else if (board_version >= 8) {
        // DO 1 is channel 0; testing n < 1 first keeps DO 0 from asking for channel -1.
        if (n < 1 || !ports.HasDoChannel(n - 1)) {
            trq::PrintLine("TRQSession: no DO ", n, ", ignored");
            return;
        }
        ports.WriteDO(n - 1, value);
    }
}

}  // namespace

// Keep this list equal to the cases of RunPortCommand, whose default silently ignores a command it
// lacks.
bool IsPortCommand(std::uint32_t command) {
    switch (command) {
        case CMD_OPEN_PORT:
        case CMD_DATA:
        case CMD_CLOSE_PORT:
        case CMD_DATA_MARK:
        case CMD_DATA_SPACE:
        case CMD_WRITE_DO:
        case CMD_DATA_PARITY1:
        case CMD_DATA_PARITY2:
        case CMD_DELAY:
            return true;
        default:
            return false;
    }
}

void RunPortCommand(const SessionHeader& h, const unsigned char* body, std::size_t len,
                    SessionPortLayer& ports, int board_version) {
    // The bound also makes the cast of len to int in the WriteSP call lossless.
    if (len > kMaxBodyLength) return;
    // A param above INT_MAX does not survive this cast, so index may be used only after CheckPort
    // has accepted the header.
    const int index = static_cast<int>(h.param);
    switch (h.command) {
        case CMD_OPEN_PORT: {
            // Two bytes suffice for the baud, low byte first: 0x00 0x96 is 150 * 256 = 38400.
            if (!CheckBody(h, len, 2) || !CheckPort(h, ports)) return;
            // The baud field is unsigned: 38400 and above must arrive as such.
            const int baud = body[0] | (body[1] << 8);
            int char_size = 8;
            int stop_bits = 1;
            // Only a body of exactly 6 bytes overrides 8 and 1; bytes 2 and 3 are not read.
            if (len == 6) {
                char_size = body[4];
                stop_bits = body[5];
            }
            ports.OpenSP(index, baud, char_size, stop_bits);
            return;
        }
        case CMD_DATA:
        case CMD_DATA_MARK:
        case CMD_DATA_SPACE:
        case CMD_DATA_PARITY1:
        case CMD_DATA_PARITY2:
            // No minimum length applies here: an empty body reaches WriteSP with len 0.
            if (!CheckPort(h, ports)) return;
            ports.WriteSP(index, body, static_cast<int>(len), ParityOf(h.command));
            return;
        case CMD_CLOSE_PORT:
            if (!CheckPort(h, ports)) return;
            ports.CloseSP(index);
            return;
        case CMD_DELAY: {
            if (!CheckBody(h, len, 4) || !CheckPort(h, ports)) return;
            std::uint32_t count = GetLe32(body);
            if (count > kMaxDelayCount) {
                trq::PrintLine("TRQSession delay ", count, " capped at ", kMaxDelayCount);
                count = kMaxDelayCount;
            }
            ports.DelayData(index, static_cast<int>(count));
            return;
        }
        case CMD_WRITE_DO:
            if (!CheckBody(h, len, 1)) return;
            WriteRelay(h, static_cast<char>(body[0]), ports, board_version);
            return;
        default:
            return;
    }
}

}  // namespace trq
