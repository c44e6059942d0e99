/*
 * Each write by the driver is logged and then passed straight to the simulator, which only queues
 * its answer, so the driver hears nothing back inside the send call. Poll and Pump carry the
 * queued answers to process afterwards. SetUp links controller and simulator before a test calls
 * MakeDoor, so writes from Init onwards already reach the simulator.
 */
#include "tests/drivers/door/DoorRig.h"

#include <sstream>

namespace trq::test {

std::string DoorController::Hex(const unsigned char* p, unsigned n) {
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (unsigned i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

std::string DoorController::WireFrom(std::size_t from) const {
    std::string s;
    for (std::size_t i = from; i < wire.size(); ++i) s += (s.empty() ? "" : " ") + wire[i];
    return s;
}

// A parity that is neither mark nor space is logged as "?:" and still handed on, so the simulator
// can note it as well.
int DoorController::SendParityData(unsigned, const unsigned char* data, unsigned len, EnumParity p) {
    const char* tag = p == ParityMark ? "M:" : p == ParitySpace ? "S:" : "?:";
    wire.push_back(tag + Hex(data, len));
    if (sim) sim->OnWrite(data, len, static_cast<int>(p));
    return 1;
}

int DoorController::SendDelayData(unsigned, int n) {
    wire.push_back("P:" + std::to_string(n));
    return 1;
}

int DoorController::OpenPort(unsigned, int baud, int, int) {
    wire.push_back("OPEN:" + std::to_string(baud));
    return 1;
}

int DoorController::ClosePort(unsigned) {
    wire.push_back("CLOSE");
    return 1;
}

int DoorController::SendDoData(int channel, char value) {
    wire.push_back("DO:" + std::to_string(channel) + "=" + value);
    return 1;
}

int DoorController::ReadDi(int channel) {
    di_reads.push_back(channel);
    return contact;
}

int DoorController::SendSP(unsigned, int type, const unsigned char* data, unsigned len, bool) {
    reports.push_back({type, Bytes(data, data + len)});
    return 1;
}

int DoorController::SaveCache(const std::string& key, const char* data, unsigned len, unsigned expiry) {
    cache[key].assign(data, len);
    cache_writes.push_back(key + "/" + std::to_string(len) + "/" + std::to_string(expiry));
    return 1;
}

int DoorController::GetCacheValue(const std::string& key, std::string& out) {
    const auto it = cache.find(key);
    if (it == cache.end()) return 0;
    out = it->second;
    return 1;
}

// Fails unless cache_ints is set and the entry holds at least four bytes; out is then left
// untouched.
int DoorController::GetCacheInt(const std::string& key, int& out) {
    const auto it = cache.find(key);
    if (!cache_ints || it == cache.end() || it->second.size() < 4) return 0;
    // Lowest byte first: 05 01 00 00 gives 261. The casts keep a byte of 0x80 or more from being
    // sign-extended over the others.
    out = static_cast<unsigned char>(it->second[0]) | (static_cast<unsigned char>(it->second[1]) << 8) |
          (static_cast<unsigned char>(it->second[2]) << 16) |
          (static_cast<unsigned char>(it->second[3]) << 24);
    return 1;
}

int DoorController::DoCheckThreshold(unsigned, const std::string& key, float value, int index) {
    std::ostringstream o;
    o << key << "=" << value << "#" << index;
    checks.push_back(o.str());
    return 0;
}

int DoorController::DoBatchCheckThreshold(unsigned, const std::vector<rule_value>& rules) {
    checks.push_back("batch:" + std::to_string(rules.size()));
    return 0;
}

void DoorTest::SetUp() {
    DbTest::SetUp();
    mono = std::make_unique<SimClock>();
    ctrl->sim = &sim;
}

// The driver goes first, while the clock and the database it was built on still stand.
void DoorTest::TearDown() {
    door.reset();
    mono.reset();
    DbTest::TearDown();
}

Json::Value DoorTest::DefaultApp() const {
    Json::Value app;
    app["doorId"] = 5;
    app["diId"] = 3;
    app["doId"] = 2;
    return app;
}

// Settings given here replace the defaults as a whole; they are not merged with them.
void DoorTest::MakeDoor(Json::Value app) {
    door = std::make_shared<DoorQMB>(*helper);
    // Set before Init so that start-up already sees the fixed time. The lambda reads local at each
    // call, so a test can change it later.
    door->SetLocalClock([this] { return local; });
    Json::Value settings;
    settings["appSetting"] = app.isNull() ? DefaultApp() : app;
    door->Init(ctrl, kDataId, settings);
}

int DoorTest::Poll() {
    return door->RefreshStatus() ? Pump() : -1;
}

int DoorTest::Pump() {
    int r = -1;
    // process may write again, and the simulator then queues a further answer, so one poll can run
    // through a whole listing here. A result of 0 ends the round.
    while (auto answer = sim.TakeAnswer()) {
        r = door->process(answer->data(), static_cast<unsigned>(answer->size()));
        if (r == 0) break;
    }
    while (sim.TakeAnswer()) {
    }  // bytes after the end of the round find no device waiting
    return r;
}

// The clock also advances after the last poll, so three polls leave it 15 seconds on.
void DoorTest::PollTimes(int n) {
    for (int i = 0; i < n; ++i) {
        Poll();
        mono->Advance(std::chrono::seconds(5));
    }
}

}  // namespace trq::test
