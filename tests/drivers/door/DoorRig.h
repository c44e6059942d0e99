// The door driver on a test bench: a recording controller that captures every
// write with its parity, every pause, DI/DO, port and cache call and every
// report, and hands the writes to a QMB controller simulator; a real database
// made from the schema; a simulated monotonic clock (the database's retry
// pauses pass at once) and a fixed local wall clock.
#pragma once

#include <json/json.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/TRQController.h"
#include "drivers/door/DoorQMB.h"
#include "tests/db/DbFixture.h"
#include "tests/drivers/door/QmbSimulator.h"
#include "tests/support/RecordingController.h"
#include "tests/support/SimClock.h"

namespace trq::test {

class DoorController final : public SilentController {
  public:
    // One entry per call, in order: "M:<hex>" (mark), "S:<hex>" (space),
    // "P:<n>" (pause), "DO:<channel>=<char>", "OPEN:<baud>", "CLOSE".
    std::vector<std::string> wire;
    struct Report {
        int type;
        Bytes bytes;
    };
    std::vector<Report> reports;
    std::map<std::string, std::string> cache;
    std::vector<std::string> cache_writes;  // "<key>/<length>/<expiry>"
    bool cache_ints = false;                // as the device manager: GetCacheInt finds nothing
    int contact = 0;                        // what ReadDi answers
    std::vector<int> di_reads;
    std::vector<std::string> checks;
    QmbSimulator* sim = nullptr;

    static std::string Hex(const unsigned char* p, unsigned n);
    // The wire entries from index from on, joined by blanks.
    std::string WireFrom(std::size_t from) const;

    int SendParityData(unsigned, const unsigned char* data, unsigned len, EnumParity p) override;
    int SendDelayData(unsigned, int n) override;
    int OpenPort(unsigned, int baud, int, int) override;
    int ClosePort(unsigned) override;
    int SendDoData(int channel, char value) override;
    int ReadDi(int channel) override;
    int SendSP(unsigned, int type, const unsigned char* data, unsigned len, bool) override;
    int SaveCache(const std::string& key, const char* data, unsigned len, unsigned expiry) override;
    int GetCacheValue(const std::string& key, std::string& out) override;
    int GetCacheInt(const std::string& key, int& out) override;
    int DoCheckThreshold(unsigned, const std::string& key, float value, int index) override;
    int DoBatchCheckThreshold(unsigned, const std::vector<rule_value>& rules) override;
};

class DoorTest : public DbTest {
  protected:
    static constexpr unsigned kDataId = 7001;

    void SetUp() override;
    void TearDown() override;

    // Builds and initialises the driver; doorId 5, diId 3, doId 2 unless the
    // settings say otherwise.
    void MakeDoor(Json::Value app = Json::Value());
    Json::Value DefaultApp() const;

    // One refresh; when a poll went out, the answers are handed over until the
    // round ends or the controller falls silent. The last process result, or
    // -1 when nothing was asked or no answer came.
    int Poll();
    int Pump();
    // Steps the driver through n answered polls.
    void PollTimes(int n);

    std::shared_ptr<DoorController> ctrl = std::make_shared<DoorController>();
    QmbSimulator sim{5};
    std::shared_ptr<DoorQMB> door;
    std::unique_ptr<SimClock> mono;
    boost::posix_time::ptime local = boost::posix_time::time_from_string("2026-06-01 08:05:09");
};

}  // namespace trq::test
