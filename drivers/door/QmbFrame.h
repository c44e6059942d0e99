// The QMB door controller's frames, encoded and decoded without any I/O, so the
// driver, its tests and the benchmark share one definition of the bytes.
//
// On the wire a frame is: the controller's address byte (mark parity), a pause,
// a 10-byte command header (space parity), a pause, the command's data (space
// parity). A poll is the address byte, a pause and one 0x00.
#pragma once

#include <array>
#include <boost/date_time/posix_time/ptime.hpp>
#include <cstdint>
#include <optional>
#include <string>

namespace qmb {

constexpr unsigned char kAck = 0x26;      // "&"
constexpr unsigned char kAckMore = 0xFA;  // second byte of "more, please"
constexpr std::size_t kHeaderSize = 10;
constexpr std::size_t kUserRecordSize = 33;  // ADDLST data and one user-list record
constexpr std::size_t kEventRecordSize = 6;

enum class Command { kGetInf = 0, kDelLst = 1, kOpDoor = 2, kAddLst = 3, kSTimer = 4 };

using Header = std::array<unsigned char, kHeaderSize>;
using UserRecord = std::array<unsigned char, kUserRecordSize>;
using DeleteData = std::array<unsigned char, 5>;
using ClockData = std::array<unsigned char, 8>;

unsigned char Xor(const unsigned char* data, std::size_t len);

// 0x09, the command code, the six letters, 0x00 and the XOR of those eight.
Header BuildHeader(Command c);

// The clock data of "STIMER" for a local time (which must be a date).
ClockData BuildClockData(const boost::posix_time::ptime& local);

// A card number as the controller stores it: decimal digits (an optional "+"
// in front) whose value fits 32 bits unsigned; anything else is no card.
std::optional<std::uint32_t> ParseCard(const std::string& text);
// The card text of the event records: decimal, left-padded with "0" to 10.
std::string CardText(std::uint32_t card);

// "ADDLST" data for one user; expire must be a date.
UserRecord BuildUserRecord(std::uint32_t card, std::int32_t user_id, const boost::posix_time::ptime& expire);
// "DELLST" data: the card big-endian and the XOR of those four bytes.
DeleteData BuildDeleteData(std::uint32_t card);

std::uint32_t GetBe(const unsigned char* in, int bytes);

// What the driver writes into door_record for one event code.
struct EventMeaning {
    bool stored = true;     // false: counted, not stored
    bool with_card = true;  // false: empty card, user 0
    std::string action;
    std::string desc;
};

// The event-code table; card_high is byte 1 of the record (the high byte of
// the card field, which codes 144-148 use as a sub-code).
EventMeaning DescribeEvent(unsigned char code, unsigned char card_high);

// A date record: FA FA FA yy mm dd.
bool IsDateRecord(const unsigned char* rec);

}  // namespace qmb
