// The second operator edition end to end: device rows in a real database,
// mapping files under a test folder, test devices answering 801 and 803,
// alarm flags in a real memcached.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <pugixml.hpp>
#include <regex>

#include "core/cache/CacheHelper.h"
#include "db/DatabaseHelper.h"
#include "north/b/DalventBService.h"
#include "tests/north/b/BTestUtil.h"
#include "tests/north/b/TestDevices.h"
#include "tests/support/DaemonSite.h"
#include "tests/support/Servers.h"
#include "tests/support/OutputCapture.h"

namespace {

using trq::test::ValueDevice;
using Mode = ValueDevice::Mode;

using Attrs = std::vector<std::pair<std::string, std::string>>;

// Rows, mapping files and forward_ have to be in place before MakeService, which takes them over
// once. Devices and flags are looked up when a request needs them, through callbacks that hold
// this fixture, so a service must not outlive the test.
class DalventTest : public ::testing::Test {
  protected:
    void SetUp() override { std::filesystem::create_directories(ini_.file("dalvent")); }

    // A device row; the operator's device id is made unique per run, since
    // the alarm flags live in the shared memcached.
    std::string AddRow(std::uint32_t data_id, const std::string& model, const std::string& name,
                       const std::string& threshold_setting = "") {
        // Tests must use the returned id in requests and flag keys, since the bare name is not
        // what the row holds.
        const std::string device_id = name + "-" + std::to_string(::getpid());
        site_.AddDevice(data_id, 1, model, device_id, "", threshold_setting, "d");
        return device_id;
    }
    void AddDevice(std::uint32_t data_id, Mode mode, Json::Value values) {
        devices_[data_id] = std::make_shared<ValueDevice>(data_id, mode, std::move(values));
    }
    void SetFlag(const std::string& key, std::int32_t value) {
        // The flag is stored as the four raw bytes of the integer and not as digits. A failed
        // ASSERT here leaves only this helper; the calling test runs on.
        ASSERT_TRUE(cache_.SetCacheValue(key, reinterpret_cast<const char*>(&value), 4, 60));
    }

    std::unique_ptr<DalventBService> MakeService() {
        DatabaseHelper db(site_.file("TRQDevice.db"), site_.file("TRQDevice_history.db"));
        trq::b::DalventSources sources;
        // The rows are read here, once. A row added after MakeService is unknown to the service it
        // returned.
        sources.devices = db.GetAllObjects<device>(0, -1);
        // The closing slash is part of the root, because mapping paths are made by plain
        // appending.
        sources.ini_root = ini_.path() + "/";
        sources.io_control = trq::b::IoControlThroughLookup([this](std::uint32_t id) {
            // An id without a test device gives a null pointer, which is how a test plays a row
            // whose device is not there.
            const auto found = devices_.find(id);
            return found == devices_.end() ? nullptr : found->second;
        });
        sources.cache_int = [this](const std::string& key, int& value) {
            return cache_.GetCacheInt(key, value);
        };
        // A copy is taken, so setting forward_ after this call has no effect on the service.
        sources.forward = forward_;
        return std::make_unique<DalventBService>(std::move(sources));
    }

    // The result text of one request handled by the service.
    static std::string Call(DalventBService& service, const std::string& xml) {
        // This goes straight to Handle, without a server or an envelope around the request. The
        // checks on the way make sure that the answer is marked to be sent as CDATA.
        webcc::SoapRequest request;
        request.set_operation("invoke");
        request.AddParameter("xmlData", xml);
        webcc::SoapResponse response;
        EXPECT_TRUE(service.Handle(request, &response));
        EXPECT_TRUE(response.result_cdata);
        return response.result;
    }
    static std::string GetDataDoc(const std::vector<std::string>& ids) {
        // With no ids the list element is still sent, only empty, which asks for no device at all.
        std::string list = "<DeviceList>";
        for (const auto& id : ids) list += "<Device ID=\"" + id + "\"/>";
        return trq::test::RequestDoc("GET_DATA", "SU-9", "SUID", list + "</DeviceList>");
    }
    // Device id -> its TSemaphore elements' attributes, in answer order.
    static std::vector<std::pair<std::string, std::vector<Attrs>>> Devices(const std::string& answer) {
        // The header and the fields common to all GET_DATA answers are checked here, so each test
        // that decodes an answer covers them: the unit id is echoed and the code is 502.
        EXPECT_EQ(answer.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?><Response>", 0), 0u) << answer;
        pugi::xml_document doc;
        trq::test::ParseXml(doc, answer);
        EXPECT_STREQ(doc.first_element_by_path("Response/Info/SUID").text().get(), "SU-9");
        EXPECT_STREQ(doc.first_element_by_path("Response/PK_Type/Code").text().get(), "502");
        std::vector<std::pair<std::string, std::vector<Attrs>>> devices;
        for (auto dev : doc.first_element_by_path("Response/Info/Values/DeviceList").children("Device")) {
            devices.push_back({dev.attribute("ID").value(), {}});
            for (auto sem : dev.children("TSemaphore")) {
                Attrs attrs;
                // Attributes are kept as a list in document order, so comparing with Sem checks
                // their order as well as their values.
                for (auto a : sem.attributes()) attrs.emplace_back(a.name(), a.value());
                devices.back().second.push_back(attrs);
            }
        }
        return devices;
    }

    trq::test::DaemonSite site_;
    trq::test::TempDir ini_;
    std::map<std::uint32_t, std::shared_ptr<VDeviceInterface>> devices_;
    CacheHelper cache_{{"memcached", trq::test::kFixtureMemcachedIp}};
    trq::b::ForwardTarget forward_;
};

Attrs Sem(const std::string& type, const std::string& spid, const std::string& val,
          const std::string& meaning, const std::string& time, const std::string& status) {
    return {{"Type", type},        {"SPID", spid},       {"MeasuredVal", val},
            {"Meanings", meaning}, {"ReportTime", time}, {"Status", status}};
}

TEST_F(DalventTest, LiveDataFollowsTheStatusRules) {
    // The keys on the left name values in the device's answer, the ids on the right are what the
    // operator sees. The file order differs on purpose from the expected one, which is sorted by
    // key: cleared, door, fan, odd, smoke, temp.
    ini_.Write("10.yaml",
               "AI:\n  temp: \"0300000001,Temperature\"\n  door: 0100000002\n  smoke: 0100000003\n"
               "  fan: 0200000004\n  cleared: 0100000005\n  odd: \"\"\n");
    // The alarm level is looked up by signal id, not by mapping key, so this level belongs to
    // door.
    const std::string id = AddRow(10, "M", "A", R"({"0100000002": {"AlarmLevel": "3"}})");
    const std::string time = "2026-12-14 10:00:00";
    Json::Value values;
    // door, smoke and cleared get no device value. Their state has to come from the alarm flags
    // alone.
    values["temp"] = 12.5;
    values["fan"] = "运行";
    values["更新时间"] = time;
    AddDevice(10, Mode::kObject, values);
    // A raised flag counts as 1 whatever it holds: 7 is reported as measured value "1", with the
    // status taken from alarm level 3. A flag of 0 must look just like no flag, so cleared and
    // smoke differ only in their id.
    SetFlag(id + "_0100000002", 7);
    SetFlag(id + "_0100000005", 0);

    // The service is a temporary that lives to the end of this statement. The answer is decoded
    // into plain strings, so nothing refers to it afterwards.
    const auto devices = Devices(Call(*MakeService(), GetDataDoc({id})));
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].first, id);
    const std::vector<Attrs> expected{
        Sem("1", "0100000005", "", "正常", time, "0"),      // cleared
        Sem("1", "0100000002", "1", "告警", time, "3"),     // door
        Sem("2", "0200000004", "运行", "运行", time, "0"),  // fan
        Sem("0", "", "", "", time, "0"),                    // odd: no signal id
        Sem("1", "0100000003", "", "正常", time, "0"),      // smoke
        Sem("3", "0300000001", "12.5", "", time, "0"),      // temp
    };
    EXPECT_EQ(devices[0].second, expected);
}

TEST_F(DalventTest, DevicesComeInRowOrderAndOnlyWhenAsked) {
    // None of the three rows has a file named after its data id, so they all share this one
    // through their model.
    ini_.Write("dalvent/M.ini", "[AI]\nv=0300000001\n");
    Json::Value fresh;
    fresh["v"] = 1;
    // This all-zero time stands for a device that has not reported yet: the answer carries an
    // empty ReportTime and status 6, even though a value is there.
    fresh["更新时间"] = "0-0-0 0:0:0";
    const std::string a = AddRow(30, "M", "A");
    const std::string b = AddRow(20, "M", "B");
    const std::string c = AddRow(10, "M", "C");
    for (std::uint32_t id : {10u, 20u, 30u}) AddDevice(id, Mode::kJson, fresh);
    const auto service = MakeService();

    // The request names c before a, and a has the higher data id, yet a comes first because its
    // row was added first. The unknown id is dropped without an error.
    const auto devices = Devices(Call(*service, GetDataDoc({c, "nobody", a})));
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].first, a);
    EXPECT_EQ(devices[1].first, c);
    EXPECT_EQ(devices[0].second, (std::vector<Attrs>{Sem("3", "0300000001", "1", "", "", "6")}));
    // An empty list must not be read as a request for all devices.
    EXPECT_TRUE(Devices(Call(*service, GetDataDoc({}))).empty());
}

TEST_F(DalventTest, LongDeviceTextIsFetchedAgainWithALargerBuffer) {
    ini_.Write("5.ini", "[AI]\nlong=0300000001\n");
    const std::string id = AddRow(5, "M", "L");
    Json::Value values;
    // The text is far longer than the first buffer, so the first call can only learn the needed
    // size and the second fetches the text.
    values["long"] = std::string(20000, 'x');
    values["更新时间"] = "2026-12-14 10:00:00";
    AddDevice(5, Mode::kJson, values);
    const auto devices = Devices(Call(*MakeService(), GetDataDoc({id})));
    ASSERT_EQ(devices.size(), 1u);
    // Index 2 is MeasuredVal in the order Sem lays down. The whole text must arrive, not a cut
    // one.
    EXPECT_EQ(devices[0].second.at(0).at(2).second, std::string(20000, 'x'));
    // Exactly two calls: one that falls short and one that fits, with no further tries.
    EXPECT_EQ(static_cast<ValueDevice&>(*devices_[5]).json_calls(), 2);
}

TEST_F(DalventTest, DevicesThatCannotAnswerAreLeftOut) {
    ini_.Write("M.yaml", "AI:\n  v: 0300000001\n");
    // Each of the first three rows fails in its own way: 1 has no device, 2 answers with text that
    // does not parse, 3 asks for too large a buffer. Row 4 proves that their failures do not spoil
    // the rest of the answer.
    std::vector<std::string> ids{AddRow(1, "M", "none"), AddRow(2, "M", "bad"), AddRow(3, "M", "huge"),
                                 AddRow(4, "M", "ok")};
    AddDevice(2, Mode::kRawText, {});
    static_cast<ValueDevice&>(*devices_[2]).set_raw_text("{not json");
    AddDevice(3, Mode::kRawText, {});
    static_cast<ValueDevice&>(*devices_[3]).set_raw_text(std::string(9000, ' '));
    // The device claims to need a buffer as large as the retry limit. That must end in a log line
    // and a missing device, not in a second fetch of that size.
    static_cast<ValueDevice&>(*devices_[3]).set_needed_override(trq::b::kJsonRetryLimit);
    // An empty object is still an answer, so this device stays in the list though it has no
    // values.
    AddDevice(4, Mode::kObject, Json::Value(Json::objectValue));

    trq::test::OutputCapture capture;
    const auto devices = Devices(Call(*MakeService(), GetDataDoc(ids)));
    const std::string out = capture.Out();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].first, ids[3]);
    EXPECT_NE(out.find("Get Device Data 1 failed\n"), std::string::npos);
    EXPECT_NE(out.find("parse json error\n"), std::string::npos);
    EXPECT_NE(out.find("get data_id nevro_json:3 "), std::string::npos);
}

TEST_F(DalventTest, BrokenMappingFileGivesThatDeviceAnEmptyMap) {
    // An INI file without an [AI] section makes the mapping reader throw. The service has to catch
    // that for the one device and go on with the others.
    ini_.Write("1.ini", "[DI]\nx=1\n");
    ini_.Write("2.yaml", "AI:\n  v: 0300000001\n");
    const std::string broken = AddRow(1, "M", "broken");
    const std::string good = AddRow(2, "M", "good");
    AddRow(3, "M", "unmapped");
    for (std::uint32_t id : {1u, 2u}) AddDevice(id, Mode::kObject, Json::Value(Json::objectValue));
    // The capture is read before any request is made, which proves that the mapping files are
    // loaded while the service is built.
    trq::test::OutputCapture capture;
    const auto service = MakeService();
    const std::string out = capture.Out();
    EXPECT_NE(out.find("data_id:1 model:M b ini error:"), std::string::npos) << out;
    EXPECT_NE(out.find("data_id:3 model:M b ini not found\n"), std::string::npos) << out;
    EXPECT_NE(out.find("AI 2\nfirst:v second:0300000001\n"), std::string::npos) << out;
    const auto devices = Devices(Call(*service, GetDataDoc({broken, good})));
    ASSERT_EQ(devices.size(), 2u);
    // The device with the broken file is still listed, with no signals under it. The good one
    // shows its mapped signal even though its device returned no value for it.
    EXPECT_TRUE(devices[0].second.empty());
    EXPECT_EQ(devices[1].second.size(), 1u);
}

// The value object of 803 stays the device's: the service copies it while
// the device's lock is held (here a lock the I/O control takes around the
// answer, as the device manager does), never frees it, and a value the
// device changes right after the lock is let go is not in that answer.
TEST_F(DalventTest, TheValueObjectStaysTheDevicesAndIsCopiedUnderItsLock) {
    ini_.Write("7.yaml", "AI:\n  temp: 0300000001\n");
    const std::string id = AddRow(7, "M", "own");
    Json::Value values;
    values["temp"] = 12.5;
    values["更新时间"] = "2026-12-14 10:00:00";
    auto dev = std::make_shared<ValueDevice>(7, Mode::kObject, values);
    // Kept only to compare addresses at the end: the device must still own this very object and
    // not a replacement.
    const Json::Value* handed_out = dev->owned();

    DatabaseHelper db(site_.file("TRQDevice.db"), site_.file("TRQDevice_history.db"));
    trq::b::DalventSources sources;
    sources.devices = db.GetAllObjects<device>(0, -1);
    sources.ini_root = ini_.path() + "/";
    // The I/O control below refers to these locals and to dev. The service is declared after them
    // and so is destroyed first, before anything it may call through goes away.
    std::mutex device_lock;
    int locked_reads = 0;
    sources.io_control = [&](std::uint32_t, int code, const void* in, int in_len, void* out, int out_len,
                             int& ret, const std::function<void()>& while_locked) {
        int rc = 0;
        {
            // The inner block ends the lock before the change further down, so the change falls at
            // the first moment a real device could make it.
            std::lock_guard<std::mutex> lock(device_lock);
            rc = dev->DeviceIoControl(code, in, in_len, out, out_len, ret);
            if (while_locked) {
                // The device has answered and the lock is still held, so this is the window in
                // which the service has to make its copy. Calling it after the block would let the
                // change get in first.
                while_locked();
                ++locked_reads;
            }
        }
        // The poll cycle changes the object as soon as it may.
        dev->Set("temp", dev->values()["temp"].asDouble() + 1.0);
        return rc;
    };
    sources.cache_int = [](const std::string&, int&) { return false; };
    DalventBService service(std::move(sources));

    for (const char* want : {"12.5", "13.5"}) {
        const auto devices = Devices(Call(service, GetDataDoc({id})));
        ASSERT_EQ(devices.size(), 1u);
        ASSERT_EQ(devices[0].second.size(), 1u);
        EXPECT_EQ(devices[0].second[0], Sem("3", "0300000001", want, "", "2026-12-14 10:00:00", "0"));
    }
    // One locked read per request: two requests, two callbacks.
    EXPECT_EQ(locked_reads, 2);
    // Still the device's own object, intact, and freed once with the device.
    EXPECT_EQ(dev->owned(), handed_out);
    // 12.5 plus one step for each of the two requests. Any other number would mean an extra device
    // call or a write by the service.
    EXPECT_EQ(dev->values()["temp"].asDouble(), 14.5);
    EXPECT_EQ(dev->values()["更新时间"].asString(), "2026-12-14 10:00:00");
}

TEST_F(DalventTest, UnitStatusAndForwardingThroughTheServer) {
    trq::test::ServerThread local;
    auto fake = std::make_shared<trq::test::FakeLocalService>("<Response>php</Response>");
    local.server().Bind(fake, "/services/SUService");
    local.Start();
    // The port must be set before MakeService below, which copies the forward target.
    forward_.port = std::to_string(local.port());
    trq::test::ServerThread server;
    server.server().Bind(MakeService(), "/services/SUService");
    server.Start();

    const auto status =
        trq::test::CurlPost(server.port(), "/services/SUService",
                            trq::test::InvokeEnvelope(trq::test::RequestDoc("GET_SUINFO", "SU-9", "SUID")));
    ASSERT_EQ(status.status, 200);
    // Looked for in the raw body, since InvokeReturn gives the decoded text and would hide whether
    // CDATA was used.
    EXPECT_NE(status.body.find("<invokeReturn><![CDATA[<?xml"), std::string::npos) << status.body;
    pugi::xml_document doc;
    trq::test::ParseXml(doc, trq::test::InvokeReturn(status.body));
    EXPECT_STREQ(doc.first_element_by_path("Response/PK_Type/Code").text().get(), "1002");
    EXPECT_STREQ(doc.first_element_by_path("Response/Info/SUID").text().get(), "SU-9");
    EXPECT_STREQ(doc.first_element_by_path("Response/Info/Result").text().get(), "SUCCESS");
    // The time comes from the running clock, so only its form can be checked.
    EXPECT_TRUE(std::regex_match(
        std::string(doc.first_element_by_path("Response/Info/TSUStatus/SUTime").text().get()),
        std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));

    const std::string other = trq::test::RequestDoc("SET_POINT", "SU-9", "SUID");
    const auto forwarded =
        trq::test::CurlPost(server.port(), "/services/SUService", trq::test::InvokeEnvelope(other));
    // The local service must get the request text unchanged, and its reply must come back just as
    // untouched.
    EXPECT_EQ(fake->last_xml(), other);
    EXPECT_EQ(trq::test::InvokeReturn(forwarded.body), "<Response>php</Response>");
}

}  // namespace
