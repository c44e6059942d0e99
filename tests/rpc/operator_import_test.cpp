// The operator threshold import on a real database file and a real
// memcached, with the operator's files in a test folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/cache/CacheHelper.h"
#include "db/DatabaseHelper.h"
#include "rpc/OperatorThresholdImport.h"
#include "rpc/ThriftServerHandler.h"
#include "tests/rpc/FakeRpcServices.h"
#include "tests/support/DaemonSite.h"
#include "tests/support/Servers.h"
#include "tests/support/OutputCapture.h"

namespace {

// AB1001 can be found under its own SPID with options 1 and 2, but there is no AB0010, so other AB
// signals have nothing to fall back on. CD0010 is the entry that other CD signals fall back to;
// its option leaves out EndDelay to show how a missing attribute is stored.
const char* const kDictionary = R"(<?xml version="1.0" encoding="UTF-8"?>
<StdSPConfigOptionDic><DeviceTypeList><DeviceType Type="1">
  <Signal SPID="AB1001"><OptionList>
    <Option OptionID="1" StartDelay="10" EndDelay="5" AlarmLevel="2" AlarmThreshold="45"/>
    <Option OptionID="2" StartDelay="1" EndDelay="1" AlarmLevel="1" AlarmThreshold="9"/>
  </OptionList></Signal>
  <Signal SPID="CD0010"><OptionList>
    <Option OptionID="2" StartDelay="3" AlarmLevel="4" AlarmThreshold="60"/>
  </OptionList></Signal>
</DeviceType></DeviceTypeList></StdSPConfigOptionDic>
)";

// Two ids lead to two folders: SUId in the config table is SU1 and names the dictionary's folder,
// SUID in the cache is suid_ and names the device instance's folder. Google Test makes a new
// fixture object for each test, but the memcached behind it is shared.
class OperatorImportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        site_.SetConfig("SUId", "SU1");
        SetCache("SUID", suid_);
        // The setting "old" marks a row that the import has not written.
        for (const char* id : {"D1", "D2", "D3"}) site_.AddDevice(1, 1, "m", id, "", "old", "d");
        WriteDictionary(kDictionary);
    }

    // The callbacks capture this fixture, so an import or handler built from them must not outlive
    // it.
    trq::rpc::OperatorImportServices Services() {
        trq::rpc::OperatorImportServices s;
        s.config_key = [this](const std::string& key) { return db_.GetConfigKey(key); };
        // Every cache key of this run carries the run's prefix, so runs side by
        // side share the memcached without meeting.
        s.cache_get = [this](const std::string& key, std::string& value) {
            return cache_.GetCacheValue(prefix_ + key, value);
        };
        s.cache_set_text = [this](const std::string& key, const std::string& value, unsigned expiry) {
            return cache_.SetCacheText(prefix_ + key, value, expiry);
        };
        s.update_device_threshold = [this](const std::string& id, const std::string& setting) {
            return db_.UpdateDeviceThreshold(id, setting);
        };
        s.folder = folder_.path() + "/";
        return s;
    }
    void SetCache(const std::string& key, const std::string& value) {
        // A failed assertion here ends only this helper, not the calling test. The expiry lets
        // entries of a finished run drop out of the shared memcached.
        ASSERT_TRUE(cache_.SetCacheText(prefix_ + key, value, 60));
    }
    // The preset marker tells a lookup that left the value untouched from a key that holds an
    // empty text.
    std::string CacheText(const std::string& key) {
        std::string value = "<absent>";
        cache_.GetCacheValue(prefix_ + key, value);
        return value;
    }
    void WriteDictionary(const std::string& text) {
        std::filesystem::create_directories(folder_.file("SU1"));
        folder_.Write("SU1/StdSPConfigOptionDic.xml", text);
    }
    void WriteInstance(const std::string& devices) {
        std::filesystem::create_directories(folder_.file(suid_));
        folder_.Write(suid_ + "/SUConfigInstance.xml", "<SU><DeviceList>" + devices + "</DeviceList></SU>");
    }
    // Reads through the database layer rather than the import, and an unknown device id gives a
    // text that no test expects as a setting.
    std::string Setting(const std::string& device_id) {
        for (const auto& row : db_.GetAllObjects<device>(0, -1))
            if (row->device_id == device_id) return row->threshold_setting;
        return "<no row>";
    }
    // Runs the import, returning its result and what it printed.
    std::pair<int, std::string> Import(trq::rpc::OperatorThresholdImport& import) {
        // The capture covers one run only, so counts taken from the returned text are per import.
        trq::test::OutputCapture capture;
        const int rc = import.ImportThresholds();
        return {rc, capture.Out()};
    }

    trq::test::DaemonSite site_;
    trq::test::TempDir folder_;
    // Its paths come from site_, so site_ has to stay declared before it.
    DatabaseHelper db_{site_.file("TRQDevice.db"), site_.file("TRQDevice_history.db")};
    CacheHelper cache_{{"memcached", trq::test::kFixtureMemcachedIp}};
    std::string prefix_ = "opimport" + std::to_string(::getpid()) + "_";
    // Used both as the instance folder's name and, behind prefix_, as the cache key of a pending
    // instance.
    std::string suid_ = "SU" + std::to_string(::getpid());
};

// The search moves on by one character after a hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// AB1001 with option 1 gives level 2, threshold 45, StartDelay 10 as BDelay and EndDelay 5 as
// EDelay. AB2001 is looked up as itself, then as AB0010, and is left out of the stored JSON
// because neither exists.
TEST_F(OperatorImportTest, WorkedExampleStoresTheMatchedSignalOnly) {
    WriteInstance(
        R"(<Device DeviceID="D1"><Signal SPID="AB1001" OptionID="1"/><Signal SPID="AB2001" OptionID="2"/></Device>)");
    trq::rpc::OperatorThresholdImport import(Services());
    const auto [rc, out] = Import(import);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(
        Setting("D1"),
        "{\"AB1001\":{\"AlarmLevel\":\"2\",\"AlarmThreshold\":\"45\",\"BDelay\":\"10\",\"EDelay\":\"5\"}}\n");
    EXPECT_EQ(Count(out, "miss!\n"), 1u);
    EXPECT_NE(out.find("keyStr1:AB2001\nkeyStr2:AB0010\nmiss!\n"), std::string::npos) << out;
    EXPECT_NE(out.find("xPath:OptionList/Option[@OptionID='1']\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Device D1 done\n"), std::string::npos) << out;
    // D2 is not named in the instance, so its row must stay as it was.
    EXPECT_EQ(Setting("D2"), "old");
}

// CD2001 is absent, so the values come from CD0010, yet they are stored under the SPID that was
// asked for. The missing EndDelay becomes an empty EDelay, not a missing key.
TEST_F(OperatorImportTest, FallsBackToTheSignalsZeroZeroOneZeroEntry) {
    WriteInstance(R"(<Device DeviceID="D1"><Signal SPID="CD2001" OptionID="2"/></Device>)");
    trq::rpc::OperatorThresholdImport import(Services());
    EXPECT_EQ(Import(import).first, 0);
    EXPECT_EQ(
        Setting("D1"),
        "{\"CD2001\":{\"AlarmLevel\":\"4\",\"AlarmThreshold\":\"60\",\"BDelay\":\"3\",\"EDelay\":\"\"}}\n");
}

// A device whose signals all miss is not overwritten with an empty setting, and the run still
// returns 0.
TEST_F(OperatorImportTest, DevicesWithoutAnyMatchKeepTheirSetting) {
    // Unknown SPIDs, a short one, an unknown option and an option id that
    // would change the query if it were spliced into it.
    WriteInstance(
        R"(<Device DeviceID="D1"><Signal SPID="ZZ9999" OptionID="1"/><Signal SPID="AB" OptionID="1"/>)"
        R"(<Signal SPID="AB1001" OptionID="7"/></Device>)"
        R"(<Device DeviceID="D2"><Signal SPID="AB1001" OptionID="x' or '1'='1"/></Device>)"
        R"(<Device DeviceID="D3"><Signal SPID="AB1001" OptionID="2"/></Device>)");
    trq::rpc::OperatorThresholdImport import(Services());
    const auto [rc, out] = Import(import);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(Setting("D1"), "old");
    EXPECT_EQ(Setting("D2"), "old");
    // D3 comes after the two devices without a match, which shows that they do not end the run.
    EXPECT_NE(Setting("D3"), "old");
    EXPECT_NE(out.find("OptionList/Option[@OptionID='7'] Not found\n"), std::string::npos) << out;
    EXPECT_NE(out.find("D1 null\n"), std::string::npos) << out;
}

// A pending instance in the cache is JSON keyed by device id, then by SPID. It names D1 and the
// file names D2, so the changed row tells which source was used.
TEST_F(OperatorImportTest, PendingInstanceWinsOnceThenTheFileIsRead) {
    WriteInstance(R"(<Device DeviceID="D2"><Signal SPID="AB1001" OptionID="2"/></Device>)");
    SetCache(suid_, R"({"D1": {"AB1001": {"SPID": "AB1001", "OptionID": "1"}}})");
    trq::rpc::OperatorThresholdImport import(Services());
    EXPECT_EQ(Import(import).first, 0);
    EXPECT_NE(Setting("D1"), "old");
    EXPECT_EQ(Setting("D2"), "old");
    // The used entry is overwritten with an empty text, which the next run treats as nothing
    // pending.
    EXPECT_EQ(CacheText(suid_), "");

    const auto [rc, out] = Import(import);
    EXPECT_EQ(rc, 0);
    EXPECT_NE(out.find("load " + folder_.path() + "/" + suid_ + "/SUConfigInstance.xml\n"), std::string::npos)
        << out;
    EXPECT_NE(Setting("D2"), "old");
}

TEST_F(OperatorImportTest, NoInstanceAnywhereTouchesNothing) {
    // The ids are a plain one without a file, one with a parent step, and an empty one; each must
    // end in -1.
    for (const std::string& suid : {suid_, std::string("../SU1"), std::string("")}) {
        SetCache("SUID", suid);
        trq::rpc::OperatorThresholdImport import(Services());
        const auto [rc, out] = Import(import);
        EXPECT_EQ(rc, -1) << suid;
        EXPECT_NE(out.find("/SUConfigInstance.xml not exist\n"), std::string::npos) << out;
    }
    EXPECT_EQ(Setting("D1"), "old");
}

TEST_F(OperatorImportTest, MissingDictionaryWritesNothing) {
    std::filesystem::remove(folder_.file("SU1/StdSPConfigOptionDic.xml"));
    WriteInstance(R"(<Device DeviceID="D1"><Signal SPID="AB1001" OptionID="1"/></Device>)");
    trq::rpc::OperatorThresholdImport import(Services());
    EXPECT_EQ(import.LoadStdSPConfigOptionDic(), -1);
    // Without a dictionary the import still returns 0 and just matches nothing; -1 is its answer
    // when there is no instance.
    EXPECT_EQ(Import(import).first, 0);
    EXPECT_EQ(Setting("D1"), "old");
}

// Loading answers 0 for a usable or unchanged text, -1 when no file is found and -2 when the text
// does not parse.
TEST_F(OperatorImportTest, DictionaryIsParsedOnlyWhenItChanges) {
    WriteInstance(R"(<Device DeviceID="D1"><Signal SPID="AB1001" OptionID="1"/></Device>)");
    trq::rpc::OperatorThresholdImport import(Services());
    // The import was built before this capture began, so the one parse counted here shows that the
    // first run does the loading, not the constructor.
    EXPECT_EQ(Count(Import(import).second, "parse "), 1u);
    EXPECT_EQ(Count(Import(import).second, "parse "), 0u);

    WriteDictionary("not xml");
    trq::test::OutputCapture capture;
    EXPECT_EQ(import.LoadStdSPConfigOptionDic(), -2);
    EXPECT_EQ(import.LoadStdSPConfigOptionDic(), 0);  // the same text is not parsed again
    EXPECT_EQ(Count(capture.Out(), "StdSPConfigOptionDic.xml not exist\n"), 1u);

    std::filesystem::remove(folder_.file("SU1/StdSPConfigOptionDic.xml"));
    EXPECT_EQ(import.LoadStdSPConfigOptionDic(), -1);
    site_.Sql("UPDATE config SET value = '../SU1' WHERE key = 'SUId';");
    WriteDictionary(kDictionary);
    // The dictionary is back in SU1, so this -1 comes from the changed id and shows that SUId is
    // read again on each load.
    EXPECT_EQ(import.LoadStdSPConfigOptionDic(), -1);
}

TEST_F(OperatorImportTest, BoxActionRunsTheImportOnTheDictionaryTheHandlerLoaded) {
    WriteInstance(R"(<Device DeviceID="D1"><Signal SPID="AB1001" OptionID="2"/></Device>)");
    auto services = std::make_shared<trq::test::FakeRpcServices>();
    trq::test::OutputCapture capture;
    ThriftServerHandler handler(services, Services());
    EXPECT_EQ(Count(capture.Out(), "parse "), 1u);

    // The plain code and the code with a poll count both name the import.
    for (const int action : {108, 7108}) {
        // This capture hides the outer one of the same name, which keeps the parse done by the
        // handler's constructor out of the counts below.
        trq::test::OutputCapture capture;
        EXPECT_EQ(handler.DeviceIoControl(0, action, "ignored"), 0) << action;
        const std::string out = capture.Out();
        EXPECT_NE(out.find("ThriftServerHandler::DeviceIoControl data_id:0 action:" + std::to_string(action) +
                           " parameter:ignored\nbefore enter g3rdController\n"),
                  std::string::npos)
            << out;
        // The file has not changed since the handler was built, so the action reuses the parsed
        // dictionary.
        EXPECT_EQ(Count(out, "parse "), 0u) << out;
        EXPECT_EQ(Setting("D1"),
                  "{\"AB1001\":{\"AlarmLevel\":\"1\",\"AlarmThreshold\":\"9\",\"BDelay\":\"1\",\"EDelay\":"
                  "\"1\"}}\n");
    }

    // A device's action 108 is not the box's import: it goes to the device.
    trq::test::OutputCapture later;
    EXPECT_EQ(handler.DeviceIoControl(5, 108, ""), services->wait_result);
    later.Stop();
    // The two spaces enclose the empty parameter.
    EXPECT_EQ(services->Calls().back(), "DeviceIoControlWait 5 108  50");

    // A handler built without import services refuses the box's action 108 with -1.
    ThriftServerHandler without_import(services);
    trq::test::OutputCapture last;
    EXPECT_EQ(without_import.DeviceIoControl(0, 108, ""), -1);
    last.Stop();
}

}  // namespace
