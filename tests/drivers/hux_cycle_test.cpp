// The protocol-parsing service path end to end: the real device manager and
// port manager poll an "rx4400-" device on the pty of trq-serial-sim, whose
// Modbus requests and answers the fake service builds and parses; the
// readings go to the controller plug-in, a real memcached and the TLS
// central-server peer. A second port with a "simmodbus" device on its own
// simulator shows that the service's troubles hold no other port.
// Elapsed times run on the simulated monotonic clock, 20 times faster than
// the real one, so missed polls come soon; the service's own time-outs are
// real.
#include <boost/asio/post.hpp>
#include <future>

#include "base/CentralDefaults.h"
#include "north/ConnectionManager.h"
#include "tests/core/FrameRecorder.h"
#include "tests/core/PluginFixture.h"
#include "tests/core/SimModbusSite.h"
#include "tests/core/SiteLoops.h"
#include "tests/core/UpstreamSession.h"
#include "tests/drivers/FakeHuxService.h"
#include "tests/north/central/CentralTestUtil.h"
#include "tests/north/central/RecordingPorts.h"
#include "tests/support/CentralServer.h"
#include "tests/support/SimClock.h"
#include "tools/serial-sim/ModbusFrame.h"

namespace {

using namespace std::chrono_literals;
using trq::test::Eventually;
using trq::test::FakeHuxService;

constexpr unsigned kHuxId = 1601;
constexpr unsigned kOtherId = 1602;
const char* const kCacheIp = "127.0.0.21";
const char* const kServerIp = "127.0.0.96";
const char* const kBrokerIp = "127.0.0.95";
const char* const kCommFail =
    R"({"comm_fail":[{"type":"lower","level":1,"value":0.5,"msg":"通信中断","signal_id":"0499001"}]})";

std::string Bytes(const std::vector<std::uint8_t>& v) {
    return std::string(v.begin(), v.end());
}

// Reads of holding registers from slave 1: (first, count).
std::vector<std::string> Requests(const std::vector<std::pair<int, int>>& reads) {
    std::vector<std::string> out;
    for (const auto& [first, count] : reads)
        out.push_back(Bytes(trq::sim::EncodeReadRequest(1, static_cast<std::uint16_t>(first),
                                                        static_cast<std::uint16_t>(count))));
    return out;
}

FakeHuxService::Device ModbusScript(const std::vector<std::string>& requests) {
    FakeHuxService::Device d;
    d.requests = requests;
    d.modbus = true;
    return d;
}

class HuxCycle : public trq::test::SimModbusSite {
  protected:
    void SetUp() override {
        SimModbusSite::SetUp();
        builtin_drivers = true;
        service_ = std::make_unique<FakeHuxService>();
        service_->Script(kHuxId, ModbusScript(cycle_));
        hux = {"127.0.0.1", service_->Port()};
    }
    void TearDown() override {
        if (service_) service_->ReleaseHung();
        StopLoops();
        service_.reset();
        sims_.clear();
        UseController(nullptr);
        if (manager) manager->SetReportSink({});
        if (upstream_) upstream_->session()->stop();
        if (net_) net_->Stop();
        upstream_.reset();  // its timers belong to the loop
        net_.reset();
        SimModbusSite::TearDown();
    }

    // The service's device on port 1, registers 0 to 3 of slave 1 holding
    // 101 to 104; with other_port, a simmodbus device on port 2 (slave 5).
    void StartSite(bool other_port, const std::string& cache_ip = "") {
        AddSimulator(0, {"-e", "reg 1 0 const 101", "-e", "reg 1 1 const 102", "-e", "reg 1 2 const 103",
                         "-e", "reg 1 3 const 104"});
        Row(kHuxId, 2, 1, "rx4400-sim", R"({"addr":1})", kCommFail);
        if (other_port) {
            AddSimulator(1, {"-e", "reg 5 0 const 55"});
            Row(kOtherId, 2, 2, "simmodbus", R"({"addr":5})");
        }
        MakeWired(cache_ip);
        UseController(&recorder_);
        loops_.Start();
        loops_.StartTicking(clock_, *engine);
    }
    void StopLoops() { loops_.Stop(manager.get()); }
    // A TLS session to the central-server peer, online.
    void StartUpstream() {
        pki_ = std::make_unique<trq::test::CentralServerPki>(trq::kDefaultKeyPass);
        server_ = std::make_unique<trq::test::CentralServer>(*pki_, kServerIp);
        net_ = std::make_unique<trq::test::LoopThread>();
        ssl_ = trq::test::MakeUnitContext(*pki_);
        upstream_ = trq::test::ConnectUpstream(*server_, kServerIp, net_->ioc, ssl_.get(), kBrokerIp);
        reports = upstream_;
        ASSERT_TRUE(upstream_);
    }

    // The readings of data_id as received by the controller plug-in.
    std::vector<std::string> Readings(unsigned id) const {
        std::vector<std::string> out;
        for (const auto& f : recorder_.Frames())
            if (f.data_id == id && f.type == 6000) out.emplace_back(f.bytes.begin(), f.bytes.end());
        return out;
    }
    // Waits until data_id has more than `after` readings.
    bool ReadingAfter(unsigned id, std::size_t after, std::chrono::seconds limit = 60s) {
        return Eventually([&] { return Readings(id).size() > after; }, limit);
    }
    // Returns once what the controller loop held has run, with the hand-over
    // each of those jobs made to the manager's strand on the same loop.
    void SettleControllerLoop() {
        auto done = std::make_shared<std::promise<void>>();
        boost::asio::post(controller_loop, [this, done] {
            boost::asio::post(controller_loop, [done] { done->set_value(); });
        });
        ASSERT_EQ(done->get_future().wait_for(60s), std::future_status::ready);
    }
    // What the manager wrote on port 1 (board node 0), write by write.
    std::vector<std::string> WrittenOnHuxPort() const {
        int fd = -1;
        for (const auto& e : ops.Events(trq::test::RecordingSerialOps::Kind::kOpen))
            if (e.bytes == sims_.front()->served_path()) fd = e.fd;
        std::vector<std::string> out;
        for (const auto& e : ops.Events(trq::test::RecordingSerialOps::Kind::kWrite))
            if (e.fd == fd) out.push_back(e.bytes);
        return out;
    }
    // Calls that met a scripted fault.
    int Faults() const {
        int n = 0;
        for (const auto& c : service_->Calls())
            n += c.size() > 6 && c.compare(c.size() - 6, 6, ":fault") == 0;
        return n;
    }
    int Missed(unsigned id) { return Peer().MissedPolls(id); }
    // Read while the daemon writes: waits for its locks instead of failing.
    std::string Alerts() {
        const auto r = trq::test::RunProcess(
            trq::test::SqliteToolPath(), {"-batch", "-cmd", ".timeout 10000", main_path,
                                          "SELECT data_id, signal_id, end_status FROM alert ORDER BY id"});
        std::string out = r.out;
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

    const std::vector<std::string> cycle_ = Requests({{0, 1}, {1, 2}, {3, 1}});
    const std::string all_registers_ = R"({"1:0":101,"1:1":102,"1:2":103,"1:3":104})";
    trq::test::SimClock clock_;
    FrameRecorder recorder_;
    std::unique_ptr<FakeHuxService> service_;
    trq::test::SiteLoops loops_{sample, work, controller_loop};
    std::unique_ptr<trq::test::CentralServerPki> pki_;
    std::unique_ptr<trq::test::CentralServer> server_;
    std::unique_ptr<trq::test::LoopThread> net_;
    std::shared_ptr<boost::asio::ssl::context> ssl_;
    std::shared_ptr<ConnectionManager> upstream_;
};

// The answer bytes the service was given after each of its requests, in order.
std::vector<std::string> AnswersParsed(const std::vector<std::string>& calls) {
    std::vector<std::string> out;
    const std::string parse = "Parse:" + std::to_string(kHuxId) + ",";
    for (const auto& c : calls) {
        if (c == "GetCommand:" + std::to_string(kHuxId)) out.emplace_back();
        if (c.rfind(parse, 0) == 0 && !out.empty()) out.back() += c.substr(parse.size());
    }
    return out;
}

std::string AnswerHex(std::vector<std::uint16_t> values) {
    return trq::test::Hex(Bytes(trq::sim::EncodeReadAnswer(1, values)));
}

// One round: the service's requests go out on the pty in its order, the
// simulator's answers come back to the service's Parse, and its JSON is the
// reading of type 6000 in the controller, the cache and the central server.
TEST_F(HuxCycle, RoundThroughTheRefreshCycleReachesControllerCacheAndCentralServer) {
    Captured quiet;
    StartUpstream();
    StartSite(false, kCacheIp);
    ASSERT_TRUE(Eventually([&] { return Readings(kHuxId).size() >= 2; }, 60s));
    EXPECT_EQ(Readings(kHuxId)[0], all_registers_);

    const std::vector<std::string> written = WrittenOnHuxPort();
    ASSERT_GE(written.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(written[i], cycle_[i % 3]) << "write " << i;
    const std::vector<std::string> answers = AnswersParsed(service_->Calls());
    ASSERT_GE(answers.size(), 3u);
    EXPECT_EQ(answers[0], AnswerHex({101}));
    EXPECT_EQ(answers[1], AnswerHex({102, 103}));
    EXPECT_EQ(answers[2], AnswerHex({104}));
    EXPECT_EQ(service_->Count("Register"), 1);

    std::optional<trq::test::ReceivedFrame> frame;
    while ((frame = server_->NextFrame()) && Bytes(frame->body) != all_registers_) {
    }
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->header.command, 30u);
    std::string cached;
    cache->SettlePublished();
    CacheHelper reader({"memcached", kCacheIp});
    ASSERT_TRUE(reader.GetCacheValue(std::to_string(kHuxId), cached));
    EXPECT_EQ(cached, all_registers_);
}

// The service drops the connection in the middle of a call, then restarts
// with another request cycle: each time the device registers again and a
// round still completes, the second one over the new cycle alone.
TEST_F(HuxCycle, DroppedTransportRegistersAgainAndTheRoundCompletes) {
    Captured quiet;
    StartSite(false);
    ASSERT_TRUE(ReadingAfter(kHuxId, 0));

    service_->Fail("Parse", FakeHuxService::Fault::kCloseMidCall);
    ASSERT_TRUE(Eventually([&] { return Faults() > 0; }, 60s));
    service_->Fail("Parse", FakeHuxService::Fault::kNone);
    std::size_t seen = Readings(kHuxId).size();
    ASSERT_TRUE(Eventually([&] { return service_->Count("Register") >= 2; }, 60s));
    ASSERT_TRUE(ReadingAfter(kHuxId, seen));

    const int port = service_->Port();
    service_.reset();
    service_ = std::make_unique<FakeHuxService>(port);
    service_->Script(kHuxId, ModbusScript(Requests({{3, 1}, {1, 2}})));
    seen = Readings(kHuxId).size();
    ASSERT_TRUE(ReadingAfter(kHuxId, seen));
    EXPECT_EQ(Readings(kHuxId).back(), R"({"1:1":102,"1:2":103,"1:3":104})");
    EXPECT_EQ(service_->Count("Register"), 1);
}

// A service that accepts calls and never answers: each call is given up at
// the client's time-out (the service still holds the first when the device
// asks again), and the other port's device keeps reporting meanwhile. Once
// the service answers again the rounds resume.
TEST_F(HuxCycle, HungServiceCostsOnlyItsTimeOutAndTheOtherPortKeepsPolling) {
    Captured quiet;
    StartSite(true);
    ASSERT_TRUE(ReadingAfter(kHuxId, 0));
    ASSERT_TRUE(ReadingAfter(kOtherId, 0));

    for (const char* method : {"Register", "GetCommand", "Parse", "GetJson"})
        service_->Fail(method, FakeHuxService::Fault::kHang);
    ASSERT_TRUE(Eventually([&] { return Faults() >= 1; }, 60s));
    const std::size_t other = Readings(kOtherId).size();
    const std::size_t hux = Readings(kHuxId).size();
    ASSERT_TRUE(ReadingAfter(kOtherId, other + 2));
    ASSERT_TRUE(Eventually([&] { return Faults() >= 3; }, 60s));  // none released yet
    EXPECT_EQ(Readings(kHuxId).size(), hux);

    for (const char* method : {"Register", "GetCommand", "Parse", "GetJson"})
        service_->Fail(method, FakeHuxService::Fault::kNone);
    service_->ReleaseHung();
    ASSERT_TRUE(ReadingAfter(kHuxId, hux));
    EXPECT_EQ(Readings(kHuxId).back(), all_registers_);
}

// An unreachable service: the device's polls are missed like a silent
// device's, nothing stale is reported, and from the fifth miss its
// communication failure is raised; it ends once the service is back.
TEST_F(HuxCycle, UnreachableServiceIsMissedUntilTheCommunicationAlarm) {
    Captured quiet;
    StartSite(false);
    ASSERT_TRUE(ReadingAfter(kHuxId, 0));
    const int port = service_->Port();
    service_.reset();
    ASSERT_TRUE(Eventually([&] { return Missed(kHuxId) >= 1; }, 60s));
    SettleControllerLoop();  // the last round's report has landed
    const std::size_t seen = Readings(kHuxId).size();

    ASSERT_TRUE(Eventually([&] { return Alerts() == "1601|0499001001|0"; }, 120s)) << Alerts();
    EXPECT_GE(Missed(kHuxId), 5);
    EXPECT_EQ(Readings(kHuxId).size(), seen);

    service_ = std::make_unique<FakeHuxService>(port);
    service_->Script(kHuxId, ModbusScript(cycle_));
    ASSERT_TRUE(Eventually([&] { return Alerts() == "1601|0499001001|3"; }, 120s)) << Alerts();
    // The reading that ended the alarm reaches the controller plug-in on its
    // own loop, after the alarm's row is written; and a reading sets the
    // misses back, though a loaded machine may miss the next poll before the
    // next reading comes.
    EXPECT_TRUE(ReadingAfter(kHuxId, seen));
    EXPECT_TRUE(Eventually([&] { return Missed(kHuxId) == 0; }, 60s)) << Missed(kHuxId);
    StopLoops();
}

}  // namespace
