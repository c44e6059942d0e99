// The door controller as the device core drives it, on the bytes a serial
// line may deliver: rounds started by RefreshStatus, received chunks handed
// to process, door commands in between, against a real database. The fake
// controller records every write and checks what the driver may send.
//
// Input: a flags byte (bit 5: the device's settings follow as JSON text up
// to the first 0x1E), then steps. A step byte below 0xEF is a chunk of that
// many bytes plus one from the line, 0xEF and a byte a flood of that byte
// one longer than the receive buffer; 0xF0 and up are the core's calls.
#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "base/Clock.h"
#include "core/TRQController.h"
#include "db/DatabaseHelper.h"
#include "drivers/door/DoorQMB.h"
#include "tests/fuzz/FuzzSettings.h"
#include "tests/fuzz/FuzzSupport.h"
#include "tests/support/RecordingController.h"

namespace {

constexpr unsigned char kDoorAddress = 5;
std::int64_t mono_us = 1'000'000'000;

void Advance(std::int64_t us) { mono_us += us; }

class CheckingController final : public trq::test::SilentController {
  public:
    bool contact = false;
    bool cache_ints = false;
    bool any_address = false;  // the settings name the door
    int rate = 9600;           // the door's line rate
    unsigned writes = 0;
    unsigned reports = 0;

    int SendParityData(unsigned, const unsigned char* data, unsigned len, EnumParity p) override {
        // Only the door's own address byte goes with mark parity, and alone;
        // everything else is space.
        if (p != ParityMark && p != ParitySpace) __builtin_trap();
        if (p == ParityMark && (len != 1 || (!any_address && data[0] != kDoorAddress))) __builtin_trap();
        if (len == 0 || len > 64 || !data) __builtin_trap();
        ++writes;
        return 1;
    }
    int SendDelayData(unsigned, int n) override { return n >= 0 ? 1 : (__builtin_trap(), 0); }
    int OpenPort(unsigned, int baud, int, int) override { return baud == rate ? 1 : (__builtin_trap(), 0); }
    int ClosePort(unsigned) override { return 1; }
    int SendDoData(int channel, char value) override {
        // Channels reach the controller counted from 1.
        return channel >= 1 && (value == '0' || value == '1') ? 1 : (__builtin_trap(), 0);
    }
    int ReadDi(int channel) override { return channel >= 1 ? contact : (__builtin_trap(), 0); }
    int SendSP(unsigned, int type, const unsigned char*, unsigned len, bool) override {
        if (type != DoorQMB::kStatusReportType || len != DoorQMB::kStatusSize) __builtin_trap();
        ++reports;
        return 1;
    }
    int GetCacheInt(const std::string&, int& out) override {
        if (!cache_ints) return 0;
        out = 3;
        return 1;
    }
};

// The door with its line rate in view.
class Door : public DoorQMB {
  public:
    using DoorQMB::DoorQMB;
    int Rate() const { return baud; }
};

// The rates a serial port takes.
bool IsLineRate(int baud) {
    static const int kRates[] = {50,      75,      110,     134,     150,     200,    300,     600,
                                 1200,    1800,    2400,    4800,    9600,    19200,  38400,   57600,
                                 115200,  230400,  460800,  500000,  576000,  921600, 1000000, 1152000,
                                 1500000, 2000000, 2500000, 3000000, 3500000, 4000000};
    for (const int r : kRates)
        if (r == baud) return true;
    return false;
}

struct Site {
    trq::fuzz::FuzzDb db{"door"};
    trq::fuzz::FuzzDb history{"door-history"};
    DatabaseHelper helper{db.Path(), history.Path(), 0};
    Site() {
        trq::SetTimeHooks({[] { return trq::MonoClock::time_point(std::chrono::microseconds(mono_us)); },
                           [](std::chrono::microseconds d) { Advance(d.count()); }});
    }
};

// Card holders of every status the driver syncs, with good and bad cards.
const char* const kGrants =
    "INSERT INTO \"user\" VALUES (1,'12345','u1','U'),(2,'+4294967295','u2','U'),(3,'abc','u3','U'),"
    "(4,'4294967296','u4','U'),(5,'77','u5','U');"
    "INSERT INTO door_user VALUES (1,7001,1,'待下发',NULL,'2030-01-01 00:00:00',1),"
    "(2,7001,2,'已下发',NULL,'2031-02-03 00:00:00',1),(3,7001,3,'待下发',NULL,'2030-01-01 00:00:00',1),"
    "(4,7001,4,'待删除',NULL,NULL,1),(5,7001,5,'待下发',NULL,NULL,1);";

void Step(DoorQMB& door, unsigned char op) {
    int ret = 0;
    unsigned char out[4];
    switch (op) {
        case 0xF1: door.DeviceIoControl(1, nullptr, 0, out, sizeof out, ret); break;
        case 0xF2: Advance(2'100'000); break;
        case 0xF3: door.DeviceIoControl(2, nullptr, 0, out, sizeof out, ret); break;
        case 0xF4: door.DeviceIoControl(320, "801500800", 9, nullptr, 0, ret); break;
        case 0xF5: door.OnDiChange(); break;
        default:
            Advance(5'100'000);
            door.RefreshStatus();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    trq::fuzz::Quiet();
    static Site site;
    if (size == 0) return 0;
    const std::uint8_t flags = data[0];
    site.db.Exec(std::string("BEGIN; DELETE FROM door_record; DELETE FROM door_user; DELETE FROM \"user\";") +
                 (flags & 4 ? kGrants : "") + "COMMIT;");

    auto ctrl = std::make_shared<CheckingController>();
    ctrl->contact = flags & 1;
    ctrl->cache_ints = flags & 2;
    auto door = std::make_shared<Door>(site.helper);
    door->SetLocalClock([] { return boost::posix_time::ptime(boost::gregorian::date(2026, 6, 1)); });
    std::size_t pos = 1;
    Json::Value settings;
    if (flags & 32) {
        settings = trq::fuzz::SettingsText(data, size, pos);
        ctrl->any_address = true;
    } else {
        settings["appSetting"]["doorId"] = kDoorAddress;
        if (flags & 8) settings["appSetting"]["diId"] = 3;
        if (flags & 16) settings["appSetting"]["doId"] = 2;
    }
    door->Init(ctrl, 7001, settings);
    // The door talks at 9600 baud unless its row names a rate a port takes;
    // it then opens its port at that rate and no other.
    const bool rate_given = settings.isObject() && settings["appSetting"].isObject() &&
                            settings["appSetting"].isMember("baud");
    if (!IsLineRate(door->Rate()) || (!rate_given && door->Rate() != 9600)) __builtin_trap();
    ctrl->rate = door->Rate();

    while (pos < size) {
        const unsigned char op = data[pos++];
        if (op >= 0xF0) {
            Step(*door, op);
            continue;
        }
        // The core's receive path hands over its own copy of the chunk.
        std::vector<unsigned char> chunk;
        if (op == 0xEF) {
            chunk.assign(DoorQMB::kReceiveBufferSize + 1, pos < size ? data[pos++] : 0);
        } else {
            const std::size_t len = std::min<std::size_t>(op + 1u, size - pos);
            chunk.assign(data + pos, data + pos + len);
            pos += len;
        }
        const int r = door->process(chunk.data(), static_cast<unsigned>(chunk.size()));
        if (r != 0 && r != 1) __builtin_trap();
    }
    return 0;
}
