// TRQ3rdDriver in its three modes, driven the way the device core drives a
// serial device (RefreshStatus, then each received chunk to process) against
// a recording controller, the fake protocol-parsing service and a test
// legacy "Query" library.
#include <gtest/gtest.h>
#include <json/reader.h>

#include <regex>

#include "base/Clock.h"
#include "core/SharedLibrary.h"
#include "db/DatabaseHelper.h"
#include "drivers/BuiltinDrivers.h"
#include "drivers/BuiltinMakers.h"
#include "drivers/TRQ3rdDriver.h"
#include "ports/DevManager.h"
#include "tests/support/RecordingController.h"
#include "tests/drivers/FakeHuxService.h"
#include "tests/ports/PortFakes.h"
#include "tests/support/PtyPair.h"
#include "tests/support/OutputCapture.h"

using trq::test::FakeHuxService;
using trq::test::Hex;
using trq::test::RecordingController;

namespace {

// Makes the driver's settings and chosen mode public so the tests can read them directly, and
// inherits its constructors so that a Probe is made with the same arguments.
class Probe : public TRQ3rdDriver {
  public:
    using TRQ3rdDriver::comStr;
    using TRQ3rdDriver::mode;
    using TRQ3rdDriver::paraStr;
    using TRQ3rdDriver::port_type;
    using TRQ3rdDriver::sp_port;
    using TRQ3rdDriver::TRQ3rdDriver;
};

// Used for the settings given to a device and for the reports it makes. Text that is not JSON
// fails the test through EXPECT_TRUE but does not stop it, so the caller goes on with whatever
// value was left.
Json::Value Parse(const std::string& text) {
    Json::Value v;
    std::istringstream in(text);
    EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &v, nullptr)) << text;
    return v;
}

// Turns the recorder's hex back into bytes, two digits at a time: "4131" gives "A1". A single
// digit left over at the end is dropped.
std::string Unhex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// The calls of one slot, without the "slot:" prefix.
std::vector<std::string> Slot(const RecordingController& c, int slot) {
    std::vector<std::string> out;
    // The colon belongs to the prefix, and rfind from position 0 matches at the start only, so
    // asking for slot 1 does not bring in the calls of slot 11.
    const std::string prefix = std::to_string(slot) + ":";
    for (const auto& call : c.Texts())
        if (call.rfind(prefix, 0) == 0) out.push_back(call.substr(prefix.size()));
    return out;
}

// The text of each report of type 6000.
std::vector<std::string> Reports(const RecordingController& c) {
    std::vector<std::string> out;
    // The hex group is the report's text and may be empty; the device id before it and the number
    // after it can be anything, while the last field must be 0. Calls on slot 19 of another shape
    // are skipped without notice, so a test that wants no report at all has to look at the slot
    // itself.
    const std::regex report("^\\d+,6000,([0-9a-f]*),\\d+,0$");
    for (const auto& call : Slot(c, 19)) {
        std::smatch m;
        if (std::regex_match(call, m, report)) out.push_back(Unhex(m[1]));
    }
    return out;
}

// The hyphen is part of the match: "quorvane-" alone selects ModeQuorvane, while "quorvane" falls
// through to ModeHux like the other models.
TEST(OutsideDriverMode, ChosenByModelOrLibrary) {
    const std::pair<const char*, TRQ3rdDriver::Mode> cases[] = {
        {"rx4400-a", TRQ3rdDriver::ModeHux},       {"rx4300-b", TRQ3rdDriver::ModeHux},
        {"quorvane-", TRQ3rdDriver::ModeQuorvane}, {"quorvane-x1", TRQ3rdDriver::ModeQuorvane},
        {"quorvane", TRQ3rdDriver::ModeHux},
    };
    for (const auto& [model, mode] : cases) EXPECT_EQ(Probe(model).mode, mode) << model;
    // The pointer to the holder is not null even though the holder is empty. Passing one is enough
    // to select ModeQuery, whatever the model name says.
    std::unique_ptr<SharedLibrary> none;
    EXPECT_EQ(Probe("quorvane", &none).mode, TRQ3rdDriver::ModeQuery);
    auto made = trq::MakeOutsideDriverDevice("rx4300-z");
    ASSERT_TRUE(std::dynamic_pointer_cast<TRQ3rdDriver>(made));
    EXPECT_EQ(made->DeviceType(), "rx4300-z");
}

// sp_index counts from 1 and sp_port from 0, so 12 becomes COM12 and port 11. Parity 1 gives e, 2
// gives o, and the other values tried give n. The index may also come as a string. With no index
// the name is a bare COM, yet sp_port is 0, the same as for index 1.
TEST(OutsideDriverSettings, PortNameAndParameters) {
    struct Case {
        const char* app;
        const char* com;
        int sp_port;
        const char* para;
    };
    const Case cases[] = {
        {R"({"sp_index":1})", "COM1", 0, "9600,n,8,1"},
        {R"({"sp_index":5,"parity":1})", "COM5", 4, "9600,e,8,1"},
        {R"({"sp_index":12,"parity":2,"baud":19200,"stop_bits":2})", "COM12", 11, "19200,o,8,2"},
        {R"({"sp_index":"3","parity":3})", "COM3", 2, "9600,n,8,1"},
        {R"({"parity":4})", "COM", 0, "9600,n,8,1"},
        // Numbers past 32 bits name no port of the system's: cut, they would
        // name another one (or overflow on the way).
        {R"({"sp_index":4294967297})", "COM4294967297", -1, "9600,n,8,1"},
        {R"({"sp_index":-9223372036854775808})", "COM1", -1, "9600,n,8,1"},
    };
    for (const auto& c : cases) {
        Probe dev("quorvane-x");
        // Before Init the default has a capital N; Init builds the text anew, with a small n even
        // when the settings give no parity.
        EXPECT_EQ(dev.paraStr, "9600,N,8,1");
        dev.Init({}, 1, Parse(std::string(R"({"appSetting":)") + c.app + R"(,"port_type":2})"));
        EXPECT_EQ(dev.comStr, c.com) << c.app;
        EXPECT_EQ(dev.sp_port, c.sp_port) << c.app;
        EXPECT_EQ(dev.paraStr, c.para) << c.app;
    }
    // Here port_type lies inside appSetting, and that is where the driver must find it; the cases
    // above put it beside appSetting and do not check it.
    Probe typed("quorvane-x");
    typed.Init({}, 1, Parse(R"({"appSetting":{"port_type":4}})"));
    EXPECT_EQ(typed.port_type, 4);
}

struct HuxDevice : ::testing::Test {
    FakeHuxService service;
    std::shared_ptr<RecordingController> ctrl = std::make_shared<RecordingController>();
    std::shared_ptr<TRQSPDevice> dev;
    trq::HuxAddress hux;  // where the device made next reaches the service

    // The waiting hook returns at once, so pauses the driver takes through the clock cost the
    // tests no time. TearDown puts the default hooks back, as they would otherwise stay in force
    // for later tests.
    void SetUp() override {
        trq::SetTimeHooks({{}, [](std::chrono::microseconds) {}});
        UseService(service.Port());
    }
    void TearDown() override { trq::SetTimeHooks({}); }

    void UseService(int port) { hux = {"127.0.0.1", port}; }
    // The script has to be in place before Init, because Init already registers with the service.
    // Call UseService first if the device is to reach another port: the address is taken from hux
    // when the device is made.
    void Make(FakeHuxService::Device script) {
        service.Script(7, std::move(script));
        dev = trq::MakeOutsideDriverDevice("rx4400-m", hux);
        dev->Init(ctrl, 7, Parse(R"({"appSetting":{"sp_index":2,"addr":3}})"));
    }
    // Hands over one received chunk the way the core does; process wants a mutable buffer, hence
    // the copy. The result is 1 while the device still awaits bytes and 0 once its round is over.
    int Feed(const std::string& bytes) {
        std::string copy = bytes;
        return dev->process(reinterpret_cast<unsigned char*>(copy.data()),
                            static_cast<unsigned>(copy.size()));
    }
    std::vector<std::string> Sent() const {
        std::vector<std::string> out;
        // Skips a one-digit first field and its comma, then takes the hex up to the next comma:
        // from "1,4131,..." it cuts "4131", which is "A1". A first field of two digits would break
        // the cut.
        for (const auto& call : Slot(*ctrl, 11)) out.push_back(Unhex(call.substr(2, call.find(',', 2) - 2)));
        return out;
    }
};

// Each answer is complete after two bytes, so "x" alone sends nothing and "y" brings out B2. After
// "ww" the service hands out A1 again; that repeat marks the end of the round, so it is kept
// unsent and the JSON is fetched and reported. Parse runs once per chunk, not once per answer,
// which makes four.
TEST_F(HuxDevice, FullRoundReportsTheServiceJson) {
    Make({{"A1", "B2", "C3"}, 2, R"({"t":1})"});
    EXPECT_EQ(service.Count("Register"), 1);
    ASSERT_EQ(dev->RefreshStatus(), 1);
    EXPECT_EQ(Feed("x"), 1);  // half an answer
    EXPECT_EQ(Sent(), (std::vector<std::string>{"A1"}));
    EXPECT_EQ(Feed("y"), 1);
    EXPECT_EQ(Feed("zz"), 1);
    EXPECT_TRUE(Reports(*ctrl).empty());
    EXPECT_EQ(Feed("ww"), 0);  // the cycle came back to A1
    EXPECT_EQ(Sent(), (std::vector<std::string>{"A1", "B2", "C3"}));
    EXPECT_EQ(Reports(*ctrl), (std::vector<std::string>{R"({"t":1})"}));
    EXPECT_EQ(service.Count("Parse"), 4);

    // The next round starts with the kept request without asking the service.
    const int asked = service.Count("GetCommand");
    ASSERT_EQ(dev->RefreshStatus(), 1);
    EXPECT_EQ(service.Count("GetCommand"), asked);
    EXPECT_EQ(Sent().back(), "A1");
}

// With an empty request list there is nothing to wait for, so the poll returns 0 instead of
// leaving an answer outstanding.
TEST_F(HuxDevice, NoRequestMeansNothingSent) {
    Make({{}, 1, "{}"});
    EXPECT_EQ(dev->RefreshStatus(), 0);
    EXPECT_TRUE(Sent().empty());
}

TEST_F(HuxDevice, UnreachableServiceLeavesThePollToTimeOut) {
    int port = 0;
    {
        FakeHuxService gone;
        port = gone.Port();
    }
    // Must come before Make, which copies nothing from a later change. The capture below also has
    // to start before Make, since the first failed registration happens inside Init and its
    // message is checked.
    UseService(port);
    trq::test::OutputCapture capture;
    Make({{"A1"}, 1, "{}"});
    EXPECT_EQ(dev->RefreshStatus(), 1);  // counted as a missed answer by the core
    // Bytes that arrive while no request is out must neither end the round nor lead to a report.
    EXPECT_EQ(Feed("stray"), 1);
    const std::string out = capture.Out();
    EXPECT_NE(out.find("InitSetting: "), std::string::npos) << out;
    EXPECT_NE(out.find("HUX Register failed:"), std::string::npos) << out;
    EXPECT_TRUE(Sent().empty());
    EXPECT_TRUE(Reports(*ctrl).empty());

    // The service comes up on that port: the next poll registers and asks.
    FakeHuxService back(port);
    // The device made while the service was away is used again without a second Init: one poll has
    // to register and send the first request.
    back.Script(7, {{"A1"}, 1, "{}"});
    EXPECT_EQ(dev->RefreshStatus(), 1);
    EXPECT_EQ(back.Count("Register"), 1);
    EXPECT_EQ(Sent(), (std::vector<std::string>{"A1"}));
}

// The answer "a" is complete, so the device asks for its next request and loses the connection
// there. Feed returns 0, the round is given up and nothing is reported for it.
TEST_F(HuxDevice, DropMidRoundRegistersAgainAndANewCycleStillFinishes) {
    Make({{"A1", "B2", "C3"}, 1, R"({"n":2})"});
    ASSERT_EQ(dev->RefreshStatus(), 1);
    service.Fail("GetCommand", FakeHuxService::Fault::kCloseMidCall);
    EXPECT_EQ(Feed("a"), 0);
    service.Fail("GetCommand", FakeHuxService::Fault::kNone);

    // The new list no longer holds A1. A device that still waited for its old first request to
    // come round would never finish; it has to take D4 as the new start and end when D4 returns
    // after "e".
    service.Script(7, {{"D4", "E5"}, 1, R"({"n":2})"});  // the service restarted with another list
    ASSERT_EQ(dev->RefreshStatus(), 1);
    EXPECT_EQ(service.Count("Register"), 2);
    EXPECT_EQ(Feed("d"), 1);
    EXPECT_EQ(Feed("e"), 0);
    EXPECT_EQ(Sent(), (std::vector<std::string>{"A1", "D4", "E5"}));
    EXPECT_EQ(Reports(*ctrl), (std::vector<std::string>{R"({"n":2})"}));
}

// A reply without its result, or none within the time-out, costs one poll:
// the connection ends, nothing is sent, the poll is left to time out, and the
// next poll registers again.
TEST_F(HuxDevice, FailedRequestCostsOnePoll) {
    // For the hung call only the start of the message is compared, because what follows it is the
    // transport's own wording.
    const std::pair<FakeHuxService::Fault, const char*> cases[] = {
        {FakeHuxService::Fault::kNoResult, "HUX GetCommand failed:GetCommand failed: unknown result"},
        {FakeHuxService::Fault::kHang, "HUX GetCommand failed:"},
    };
    for (const auto& [fault, text] : cases) {
        ctrl->Clear();
        Make({{"A1"}, 1, "{}"});
        // Make has registered once already; clearing the log here lets the count of 1 below stand
        // for the registration made by the next poll alone.
        service.ClearCalls();
        service.Fail("GetCommand", fault);
        trq::test::OutputCapture capture;
        EXPECT_EQ(dev->RefreshStatus(), 1);
        const std::string out = capture.Out();
        EXPECT_NE(out.find(text), std::string::npos) << out;
        EXPECT_TRUE(Sent().empty());
        // Frees the call the fake may still be holding, before the fault is taken away and the
        // device asks again.
        service.ReleaseHung();
        service.Fail("GetCommand", FakeHuxService::Fault::kNone);
        EXPECT_EQ(dev->RefreshStatus(), 1);
        EXPECT_EQ(service.Count("Register"), 1);
        EXPECT_EQ(Sent(), (std::vector<std::string>{"A1"}));
    }
}

// The request and its answer went well and only the last step fails: the round ends with 0 as
// usual, but no values are sent on, not even empty ones.
TEST_F(HuxDevice, ValuesTheServiceCannotGiveAreNotReported) {
    Make({{"A1"}, 1, "{}"});
    ASSERT_EQ(dev->RefreshStatus(), 1);
    service.Fail("GetJson", FakeHuxService::Fault::kNoResult);
    EXPECT_EQ(Feed("a"), 0);
    EXPECT_TRUE(Reports(*ctrl).empty());
    // Reports shows only well-formed calls of type 6000, so the whole slot is checked to rule out
    // a report of another shape.
    EXPECT_TRUE(Slot(*ctrl, 19).empty());
}

// Devices get the address of the library holder, not a copy. The holder is a member, so it
// outlives the devices, which are local to each test.
struct QueryDevice : ::testing::Test {
    std::shared_ptr<RecordingController> ctrl = std::make_shared<RecordingController>();
    std::unique_ptr<SharedLibrary> library{SharedLibrary::Load(QUERY_VALUES_LIBRARY)};

    // The address selects what the test library does: 1 gives two values, 2 a complete round
    // without values, 3 an incomplete round without values. No sp_index is set, so these devices
    // have no port.
    std::shared_ptr<TRQSPDevice> Make(int address, DevManager* ports = nullptr) {
        auto dev = trq::MakeQueryLibraryDevice("queryvalues", &library, ports);
        dev->Init(ctrl, 4, Parse(R"({"appSetting":{"addr":)" + std::to_string(address) + "}}"));
        return dev;
    }
};

TEST_F(QueryDevice, ReportsPointValuesWithTheUpdateTime) {
    ASSERT_TRUE(library);
    auto dev = Make(1);
    EXPECT_EQ(dev->RefreshStatus(), 0);  // one synchronous round, nothing awaited
    const auto reports = Reports(*ctrl);
    ASSERT_EQ(reports.size(), 1u);
    const std::string& text = reports[0];
    EXPECT_EQ(text.find(' '), text.find(' ', text.find("更新时间")));  // the only blank is inside the time
    EXPECT_EQ(text.back(), '\n');
    const Json::Value v = Parse(text);
    // Point numbers become the JSON keys, negative ones included. Both values are exact in binary,
    // so comparing doubles with EXPECT_EQ holds.
    EXPECT_EQ(v["3"].asDouble(), 21.5);
    EXPECT_EQ(v["-2"].asDouble(), -1.25);
    EXPECT_TRUE(
        std::regex_match(v["更新时间"].asString(), std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d")))
        << v["更新时间"].asString();
    EXPECT_EQ(v.size(), 3u);
}

// Here the time is the only member: a round that completed is reported even when it brought no
// points. The next test is its counterpart, where the round did not complete and no report may go
// out.
TEST_F(QueryDevice, CompleteRoundWithoutValuesStillReports) {
    ASSERT_TRUE(library);
    auto dev = Make(2);
    dev->RefreshStatus();
    const auto reports = Reports(*ctrl);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(Parse(reports[0]).getMemberNames(), std::vector<std::string>{"更新时间"});
}

TEST_F(QueryDevice, IncompleteRoundWithoutValuesReportsNothing) {
    ASSERT_TRUE(library);
    Make(3)->RefreshStatus();
    EXPECT_TRUE(Reports(*ctrl).empty());
}

// The library opens the port itself, so the system's own handle on the
// device's port is closed first, in the port layer it was made with (also
// through start-up's makers); a device without a port closes none.
TEST_F(QueryDevice, ClosesOnlyItsOwnPortFirst) {
    trq::test::PtyPair first, second;
    trq::test::FakeBoard board;
    trq::test::RecordingSerialOps ops;
    board.SetNode(0, first.slavePath());
    // Node 0 belongs to sp_index 1 and node 1 to sp_index 2. Both ports are opened first, so that
    // a wrongly closed one can be seen.
    board.SetNode(1, second.slavePath());
    boost::asio::io_context io;
    DevManager::Env env;
    env.ops = &ops;
    env.board = &board;
    env.set_cache_text = [](const std::string&, const std::string&, unsigned) {};
    DevManager ports(io, env);
    ASSERT_EQ(ports.OpenSP(0, 9600, 8, 1), 1);
    ASSERT_EQ(ports.OpenSP(1, 9600, 8, 1), 1);

    // With no sp_index the port number reads 0, just as for sp_index 1. Going by that number
    // alone, the driver would close port 0, which must stay open here.
    auto portless = Make(3, &ports);
    portless->RefreshStatus();
    EXPECT_TRUE(ports.GetSPDev(0)->IsOpen());
    // 2^32 + 1 cut to 32 bits would be port 1 (index 0).
    auto huge = trq::MakeQueryLibraryDevice("queryvalues", &library, &ports);
    huge->Init(ctrl, 6, Parse(R"({"appSetting":{"sp_index":4294967297}})"));
    huge->RefreshStatus();
    EXPECT_TRUE(ports.GetSPDev(0)->IsOpen());
    // sp_index 2 means port 1: that one is closed, and port 0 stays open as the witness for the
    // last step.
    auto dev = trq::MakeQueryLibraryDevice("queryvalues", &library, &ports);
    dev->Init(ctrl, 5, Parse(R"({"appSetting":{"sp_index":2}})"));
    dev->RefreshStatus();
    EXPECT_TRUE(ports.GetSPDev(0)->IsOpen());
    EXPECT_FALSE(ports.GetSPDev(1)->IsOpen());
    DatabaseHelper door_db("unused.db", "unused_history.db");  // opens nothing until asked
    // The maker has to pass on the port manager it was given; without it the device could not
    // close port 0 in this manager, and the last check would find it open.
    auto made = trq::BuiltinDriverMakers(door_db, &ports).query_library("queryvalues", &library);
    made->Init(ctrl, 7, Parse(R"({"appSetting":{"sp_index":1}})"));
    made->RefreshStatus();
    EXPECT_FALSE(ports.GetSPDev(0)->IsOpen());
}

// Init gets a null JSON value, so this mode has to manage without any settings. The poll returns
// 0, as no answer is awaited, and slot 11, where sent bytes are recorded, stays empty.
TEST(QuorvaneDevice, NeverSends) {
    auto ctrl = std::make_shared<RecordingController>();
    auto dev = trq::MakeOutsideDriverDevice("quorvane-7");
    dev->Init(ctrl, 3, Json::Value());
    EXPECT_EQ(dev->RefreshStatus(), 0);
    EXPECT_TRUE(Slot(*ctrl, 11).empty());
}

}  // namespace
