// The whole daemon on one test site with every subsystem configured: serial
// devices on a pty polled through a driver plug-in, the value cache, the TLS
// central server, a serial-over-TCP bridge, the WebSocket live view, the
// operator B interface, the RPC service, the board's DI/AI sampling and the
// controller plug-in. The site starts once; each test follows one path
// through it. Every wait is on a condition, bounded only to end a hung run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <pugixml.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "base/CentralDefaults.h"
#include "core/cache/CacheHelper.h"
#include "hal/AiScale.h"
#include "north/TRQSessionFrame.h"
#include "ports/PortText.h"
#include "tests/north/b/BTestUtil.h"
#include "tests/north/bridge/TcpTestClient.h"
#include "tests/north/liveview/WsTestClient.h"
#include "tests/support/CentralServer.h"
#include "tests/support/DaemonSite.h"
#include "tests/support/HttpListener.h"
#include "tests/support/ProcessRunner.h"
#include "tests/support/PtyPair.h"
#include "tests/support/Servers.h"
#include "tests/support/SiteBoard.h"
#include "tests/tools/SimLine.h"
#include "tools/serial-sim/ModbusFrame.h"

namespace trq::test {
namespace {

using namespace std::chrono_literals;

const char* const kCentralIp = "127.0.0.71";
// Nothing answers there: the unit falls back to server_addr.
const char* const kBrokerIp = "127.0.0.72";
const char* const kDeviceNo = "0042";
constexpr int kDeviceId = 42;
// "sp2" names a baud rate: a bridge on TCP 9501 for serial index 1.
constexpr unsigned short kBridgePort = 9501;
constexpr int kBridgeIndex = 1;
constexpr int kDeviceIndex = 0;  // serial index of the simulated devices (row port 1)
constexpr auto kLimit = 60s;     // bounds a hung run only

// The simulated devices: two Modbus slaves on one port, two registers each.
struct SimDeviceRow {
    unsigned data_id;
    int addr;
    std::uint16_t reg0;
    std::uint16_t reg1;
};
const SimDeviceRow kDevices[] = {{901, 1, 0x1234, 0x5678}, {902, 2, 300, 7}};
// Device 902's reg0 (300) is above this rule's limit: the poll raises it.
const char kAlarmRule[] =
    R"({"reg0":[{"type":"upper","level":1,"value":100,"msg":"寄存器过高","signal_name":"寄存器0",)"
    R"("signal_id":"0499002","timeout":0}]})";

// A report as the driver sends it: the registers' bytes, high byte first.
std::string Reading(const SimDeviceRow& d) {
    const unsigned char bytes[] = {
        static_cast<unsigned char>(d.reg0 >> 8), static_cast<unsigned char>(d.reg0),
        static_cast<unsigned char>(d.reg1 >> 8), static_cast<unsigned char>(d.reg1)};
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// Polls `done` until it holds or the limit passes.
template <class Pred>
bool WaitFor(Pred done, std::chrono::seconds limit = kLimit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// The end of a long output, for failure messages.
std::string Tail(const std::string& out, std::size_t n = 4000) {
    return out.size() > n ? out.substr(out.size() - n) : out;
}

// True while the process runs (an ended child stays a zombie until reaped).
bool Running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto state = line.rfind(") ");
    return state != std::string::npos && line.compare(state + 2, 1, "Z") != 0;
}

// Every peer and fixture of the site, in the order the daemon needs them.
struct Site {
    CentralServerPki pki{kDefaultKeyPass};
    CentralServer central{pki, kCentralIp};
    DaemonSite dir;
    SiteBoard board{dir.path()};
    PtyPair bridge_line;
    int sim_client_fd = open("/dev/null", O_RDWR | O_CLOEXEC);  // the daemon opens the served pty
    std::unique_ptr<SimLine> sim;
    // Fixed ports: whole-binary tests run one at a time, and the picks of a
    // free-port helper could coincide.
    int ws_port = 18081;
    int b_port = 18082;
    int thrift_port = 19090;
    HttpListener web;  // the web front end the alarm notifications go to
    std::unique_ptr<ChildProcess> daemon;

    Site() {
        // The unit's certificates from the central server's own CA.
        for (const char* f : {"rootca.pem", "device.crt", "device.key"})
            std::filesystem::copy_file(pki.file(f), dir.file(f),
                                       std::filesystem::copy_options::overwrite_existing);
        InstallPlugins();
        WriteRows();
        StartSimulator();
        board.LinkSerial(kBridgeIndex, bridge_line.slavePath());
        ClearCacheKeys();
        daemon = std::make_unique<ChildProcess>(TRQDEVICE_BINARY, Args(), dir.path());
    }
    ~Site() {
        daemon.reset();
        sim.reset();
        close(sim_client_fd);
    }

    void InstallPlugins() const {
        dir.InstallPlugin(SIMMODBUS_PLUGIN, "SPPlugins", "simmodbus.so");
        dir.InstallPlugin(IO_CONTROLLER_PLUGIN, "3rdController", "ctl.so");
    }
    void WriteRows() const {
        dir.SetConfig("b_mode", "ostrel");
        dir.SetConfig("device_no", kDeviceNo);
        // Every bridge key present: a missing key is created and read again
        // after a pause, which would only slow the start.
        for (int i = 0; i < 26; ++i)
            dir.SetConfig("sp" + std::to_string(i + 1), i == kBridgeIndex ? "9600" : "");
        for (const auto& d : kDevices) {
            dir.AddDevice(d.data_id, kDeviceIndex + 1, "simmodbus", "d" + std::to_string(d.data_id),
                          "{\"addr\":" + std::to_string(d.addr) + "}", d.data_id == 902 ? kAlarmRule : "", "sim");
        }
    }
    void StartSimulator() {
        std::vector<std::string> args;
        for (const auto& d : kDevices) {
            for (const auto& [reg, value] : {std::pair{0, d.reg0}, std::pair{1, d.reg1}}) {
                args.push_back("-e");
                args.push_back("reg " + std::to_string(d.addr) + " " + std::to_string(reg) + " const " +
                               std::to_string(value));
            }
        }
        sim = std::make_unique<SimLine>(args, sim_client_fd);
        board.LinkSerial(kDeviceIndex, sim->served_path());
    }
    // Old values would let a test pass before the daemon wrote anything.
    static void ClearCacheKeys() {
        CacheHelper cache({"memcached", kFixtureMemcachedIp});
        for (const auto& d : kDevices) cache.SetCacheText(std::to_string(d.data_id), "stale", 0);
    }
    std::vector<std::string> Args() const {
        return {"--cache_server_ip",   kFixtureMemcachedIp,
                "--sample_thread_num", "4",
                "--work_thread_num",   "2",
                "--refresh_interval",  "1",
                "--board_root",        board.root(),
                "--server_addr",       kCentralIp,
                "--server_port",       std::to_string(central.port()),
                "--broker_server_ip",  kBrokerIp,
                "--ws_port",           std::to_string(ws_port),
                "--b_mode_port",       std::to_string(b_port),
                "--thrift_port",       std::to_string(thrift_port),
                "--web_port",          std::to_string(web.port()),
                "--controller",        "ctl",
                "--ai_noise",          "3"};
    }
};

class WholeSite : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        site_ = new Site;
        started_ = site_->daemon->WaitForOutput("Load 3rd controller ctl success\n", kLimit);
    }
    static void TearDownTestSuite() {
        // Still serving after every path: no path ended the daemon.
        const bool running = Running(site_->daemon->pid());
        const auto r = site_->daemon->Kill();
        EXPECT_TRUE(running) << "the daemon ended; its last lines:\n"
                             << Tail(r.out) << "\n"
                             << Tail(r.err, 30000);
        EXPECT_EQ(r.err.find("runtime error:"), std::string::npos) << Tail(r.err, 30000);  // sanitizer trees
        delete site_;
        site_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(started_) << site_->daemon->Output(); }

    static ChildProcess& daemon() { return *site_->daemon; }

    static Site* site_;
    static bool started_;
};

Site* WholeSite::site_ = nullptr;
bool WholeSite::started_ = false;

TEST_F(WholeSite, StartUpRunsItsStepsInOrder) {
    const std::string out = daemon().Output();
    std::size_t at = 0;
    for (const std::string& step : std::vector<std::string>{
             "float 135.75: atof value:135.75\n", "\nTRQDevice Version:", "\nfsu model trq818q b_mode:1\n",
             "\ntrq818q_config.json\n", "\nLoad FSU Config OK!\n", "\nthrift server start success\n",
             "\ndevice id:" + std::to_string(kDeviceId) + "\n", "\n开始完成设备管理！\n", "\nai_noise:3\n",
             "\nsp0 not configured, pass\n", "\nsp2 not configured, pass\n", "\nsp25 not configured, pass\n",
             "\ncontroller io:1 event:1 rows:2\n", "\nLoad 3rd controller ctl success\n"}) {
        const std::size_t found = out.find(step, at);
        ASSERT_NE(found, std::string::npos) << step << " after " << at << " in\n" << out;
        at = found;
    }
    // The B-interface thread prints its first line in its own time, after
    // start-up has started it.
    EXPECT_NE(out.find("in b_soap_server 1", out.find("\nLoad FSU Config OK!\n")), std::string::npos) << out;
    EXPECT_EQ(out.find("there is already"), std::string::npos);
    // Printed by the bridge's index only when it was skipped.
    EXPECT_EQ(out.find("sp1 not configured"), std::string::npos);
    EXPECT_EQ(daemon().Output().find("lala 6"), std::string::npos);
}

TEST_F(WholeSite, PolledDeviceValuesReachTheCache) {
    CacheHelper cache({"memcached", kFixtureMemcachedIp});
    for (const auto& d : kDevices) {
        std::string value;
        EXPECT_TRUE(WaitFor([&] {
            return cache.GetCacheValue(std::to_string(d.data_id), value) && value == Reading(d);
        })) << d.data_id
            << ": " << HexText(reinterpret_cast<const unsigned char*>(value.data()), int(value.size()));
        std::string stamp;
        EXPECT_TRUE(cache.GetCacheValue(std::to_string(d.data_id) + ":time", stamp));
        EXPECT_FALSE(stamp.empty());
    }
}

TEST_F(WholeSite, CentralServerGetsTheLoginAndTheDeviceReportsOverTls) {
    auto frame = site_->central.NextFrame(kLimit);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->header.command, static_cast<std::uint32_t>(CMD_LOGIN));
    EXPECT_EQ(frame->header.param, static_cast<std::uint32_t>(kDeviceId));
    std::set<std::string> expected;
    for (const auto& d : kDevices) expected.insert(Reading(d));
    const auto end = std::chrono::steady_clock::now() + kLimit;
    while (!expected.empty() && std::chrono::steady_clock::now() < end) {
        frame = site_->central.NextFrame(kLimit);
        if (!frame) break;
        if (frame->header.command != 30) continue;
        expected.erase(std::string(frame->body.begin(), frame->body.end()));
    }
    EXPECT_TRUE(expected.empty()) << expected.size() << " report(s) missing";
}

// Clients come and go; each one's bytes reach the port and the port's
// answer reaches it, and a client that leaves right after its answer does
// not take the daemon with it.
TEST_F(WholeSite, TheBridgeCarriesBytesBothWays) {
    for (int round = 0; round < 30; ++round) {
        const std::string out = "to-port-" + std::to_string(round);
        const std::string in = "to-client-" + std::to_string(round);
        TcpTestClient client(kBridgePort);
        client.Send(out);
        EXPECT_EQ(site_->bridge_line.ReadMaster(out.size(), kLimit), out);
        site_->bridge_line.WriteMaster(in);
        EXPECT_EQ(client.Read(in.size(), kLimit), in);
    }
    EXPECT_TRUE(Running(daemon().pid()));
}

TEST_F(WholeSite, TheLiveViewShowsThePolledPortsTraffic) {
    WsTestClient view(static_cast<unsigned short>(site_->ws_port));
    ASSERT_FALSE(view.handshake_error()) << view.handshake_error().message();
    view.Send(std::to_string(kDeviceIndex + 1));
    EXPECT_EQ(view.Read(kLimit).value_or("<none>"), "Switch To Sp:" + std::to_string(kDeviceIndex + 1));
    const auto request = trq::sim::EncodeReadRequest(kDevices[0].addr, 0, 2);
    const std::string sent = " SEND: " + HexText(request.data(), static_cast<int>(request.size()));
    EXPECT_TRUE(
        view.ReadUntil([&](const std::string& m) { return m.find(sent) != std::string::npos; }, kLimit))
        << sent;
    EXPECT_TRUE(view.ReadUntil([](const std::string& m) { return m.rfind("RECV: ", 0) == 0; }, kLimit));
    view.Close();
}

TEST_F(WholeSite, BoardInputsReachTheSamplerView) {
    WsTestClient view(static_cast<unsigned short>(site_->ws_port));
    ASSERT_FALSE(view.handshake_error()) << view.handshake_error().message();
    view.Send("100");
    EXPECT_EQ(view.Read(kLimit).value_or("<none>"), "Switch To AI/DI Sampler:");
    // A DI state is the character '0' or '1'; the view prints its code.
    const auto di_text = [](char state) {
        return "di[3]: " + std::to_string(static_cast<unsigned>(state)) + "\n";
    };
    const auto shows = [&view](const std::string& text) {
        return view.ReadUntil([&](const std::string& m) { return m.find(text) != std::string::npos; }, kLimit)
            .has_value();
    };
    site_->board.SetDI(3, 1);
    EXPECT_TRUE(shows(di_text('1')));
    site_->board.SetDI(3, 0);
    EXPECT_TRUE(shows(di_text('0')));
    for (const double volts : {1.0, 4.0}) {
        site_->board.SetAI(5, volts);
        EXPECT_TRUE(shows("ai[5]:" + std::to_string(ScaleAiValue(volts, 0, 5)) + "\n")) << volts;
    }
    view.Close();
    // Every pass read the whole tree.
    const std::string out = daemon().Output();
    EXPECT_NE(out.find("DevManager sample_di:0\n"), std::string::npos);
    EXPECT_NE(out.find("DevManager sample_ai:0\n"), std::string::npos);
    EXPECT_EQ(out.find("\n读取 "), std::string::npos);  // no input failed to read
}

TEST_F(WholeSite, TheBInterfaceAnswersOverSoap) {
    const auto answer =
        CurlPost(site_->b_port, "/services/SUService", InvokeEnvelope(RequestDoc("GET_SUINFO", kDeviceNo)));
    ASSERT_EQ(answer.status, 200) << answer.body;
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(InvokeReturn(answer.body).c_str())) << answer.body;
    EXPECT_STREQ(doc.first_element_by_path("Response/PK_Type/Code").text().get(), "902");
    EXPECT_STREQ(doc.first_element_by_path("Response/Info/SUId").text().get(), kDeviceNo);
}

// The RPC service reads the alarm that the poll of device 902 raised.
TEST_F(WholeSite, TheRpcServiceListsTheAlarmThePollRaised) {
    Json::Value alert;
    std::string listed;
    const bool found = WaitFor([&] {
        const auto r = RunProcess("/usr/bin/python3",
                                  {TRQ_RPC_PY_CLIENT, TRQ_RPC_PY_GEN_DIR, std::to_string(site_->thrift_port),
                                   R"([{"method":"GetAlertList","args":[0,0]}])"},
                                  {}, kLimit);
        listed = r.out + r.err;
        Json::Value list;
        std::istringstream in(r.out);
        std::string errors;
        if (!r.exited || r.status != 0 ||
            !Json::parseFromStream(Json::CharReaderBuilder(), in, &list, &errors))
            return false;
        for (const auto& a : list) {
            if (a["msg"].asString().find("寄存器过高") != std::string::npos) alert = a;
        }
        return !alert.isNull();
    });
    ASSERT_TRUE(found) << "listed: " << listed << "\nthe daemon's last lines:\n" << Tail(daemon().Output());
    EXPECT_EQ(alert["restore_datetime"].asString(), "");  // still open: reg0 stays above the limit
    EXPECT_FALSE(alert["added_datetime"].asString().empty());
}

// The web front end is told of the alarm the poll raised.
TEST_F(WholeSite, TheWebFrontEndIsToldOfTheAlarmThePollRaised) {
    ASSERT_TRUE(site_->web.WaitForRequests(1, kLimit)) << "the daemon's last lines:\n" << Tail(daemon().Output());
    const std::string line = site_->web.Requests().front().request_line;
    EXPECT_EQ(line.rfind("GET /welcome/upload_alert/id/", 0), 0u) << line;
}

}  // namespace
}  // namespace trq::test
