// Loading the controller plug-in at start-up.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/ControllerPlugin.h"
#include "db/Records.h"
#include "tests/core/PluginFixture.h"
#include "tests/plugins/TestControllerRecord.h"

namespace {

using Rows = std::vector<boost::shared_ptr<device>>;

// Stands in for the system interface a controller is given. Only DeviceIoControlWait records its
// calls; the other methods do nothing and return 0, there just so that the class can be
// instantiated.
class TestIo final : public TRQDeviceIoControl {
  public:
    std::vector<std::string> calls;
    int DeviceIoControlWait(unsigned data_id, int action, std::string parameter, int polls) override {
        calls.push_back(std::to_string(data_id) + "," + std::to_string(action) + "," + parameter + "," +
                        std::to_string(polls));
        // No other method here returns 33, so a caller that gets it back has come through this
        // one.
        return 33;
    }
    int DeviceIoControl(unsigned, int, const void*, int, void*, int, int&) override { return 0; }
    int SendSP(unsigned, int, const unsigned char*, unsigned, bool) override { return 0; }
    void LockSpPort(unsigned, bool) override {}
    int AddEventAlert(unsigned, const std::string&, const std::string&) override { return 0; }
    int SaveDeviceHistory(unsigned, const std::string&, const unsigned char*, unsigned) override { return 0; }
    int ReadDi(int) override { return 0; }
    float ReadAi(int) override { return 0; }
    int SendDoData(int, char) override { return 0; }
    int SaveCache(const std::string&, const char*, unsigned, unsigned) override { return 0; }
    int SaveCache(const std::string&, const std::string&, unsigned) override { return 0; }
    int GetCacheValue(const std::string&, std::string&) override { return 0; }
};

// Supplies the loader's arguments and counts how often the device rows are read, which shows how
// far a load got.
class ControllerPluginTest : public PluginDirTest {
  protected:
    static boost::shared_ptr<device> Row(std::uint32_t id) {
        auto row = boost::shared_ptr<device>(new device);
        row->id = id;
        // Keeps the two ids distinct, so that a mix-up shows: row 5 has data_id 1005.
        row->data_id = 1000 + id;
        return row;
    }
    // The gap in the ids keeps position and id apart: index 2 holds id 5.
    Rows rows_{Row(1), Row(2), Row(5)};
    int reads_ = 0;
    // The reader captures the fixture and must not be called after it is gone. It returns a new
    // vector that shares the same device objects.
    std::function<Rows()> ReadRows() {
        return [this] {
            ++reads_;
            return rows_;
        };
    }
    boost::asio::io_context loop_;
};

TEST_F(ControllerPluginTest, CreatedWithItsArgumentsAndStarted) {
    Install("plugin_controller", "3rdController", "acpowersave.so");
    auto io = std::make_shared<TestIo>();
    Captured cap;
    trq::ControllerPlugin plugin = trq::LoadControllerPlugin("acpowersave", io, &loop_, ReadRows());
    // Capturing ends before the checks, so their own failure messages are not swallowed.
    cap.Stop();
    EXPECT_EQ("Load 3rd controller acpowersave success\n", cap.out);
    EXPECT_EQ("", cap.err);
    ASSERT_NE(nullptr, plugin.controller);
    ASSERT_NE(nullptr, plugin.library);
    EXPECT_EQ(1, reads_);

    // The test plug-in exports last_create, which hands out its record of what create received and
    // how often it was created and started.
    auto* record = plugin.library->GetFunction<ControllerCreateRecord* (*)()>("last_create")();
    EXPECT_EQ(1, record->creates);
    EXPECT_EQ(1, record->starts);
    EXPECT_EQ(io.get(), record->io.get());
    EXPECT_EQ(&loop_, record->loop);
    ASSERT_EQ(3u, record->rows.size());
    EXPECT_EQ(5u, record->rows[2]->id);
    EXPECT_EQ(1005u, record->rows[2]->data_id);
    // Equal addresses mean that the controller got the very same device objects, not copies.
    EXPECT_EQ(rows_[0].get(), record->rows[0].get());

    // The object works through the interface the system calls it by.
    EXPECT_EQ(33, plugin.controller->DeviceIoControl(0, 105, "p"));
    // The controller's call arrives at the interface as a wait with a poll count of 1, the last
    // field of the record.
    EXPECT_EQ(std::vector<std::string>{"0,105,p,1"}, io->calls);
    EXPECT_EQ(2, plugin.controller->OnDeviceData(1, 2, 6000, "x", 1));

    // Our objects go before the library closes.
    record->io.reset();
    // This drops just the record's references; `io` and `rows_` still hold the objects, and both
    // outlive `plugin`.
    record->rows.clear();
}

// A failed load gives back two null pointers and does not throw. The rows stay unread, and the
// error text is matched only in part because more may follow it.
TEST_F(ControllerPluginTest, MissingLibrary) {
    Captured cap;
    trq::ControllerPlugin plugin =
        trq::LoadControllerPlugin("absent", std::make_shared<TestIo>(), &loop_, ReadRows());
    cap.Stop();
    EXPECT_EQ(nullptr, plugin.controller);
    EXPECT_EQ(nullptr, plugin.library);
    EXPECT_EQ(0, reads_);
    EXPECT_EQ("Load 3rd controller absent failed! No Such file:./3rdController/absent.so\n", cap.out);
    EXPECT_NE(std::string::npos, cap.err.find("Failed to load library \"./3rdController/absent.so\"."))
        << cap.err;
}

// Here the file opens but lacks the entry point. The library is not handed back either, and the
// rows are not read for a controller that cannot be created.
TEST_F(ControllerPluginTest, LibraryWithoutCreate) {
    Install("plugin_nosymbol", "3rdController", "nocreate.so");
    Captured cap;
    trq::ControllerPlugin plugin =
        trq::LoadControllerPlugin("nocreate", std::make_shared<TestIo>(), &loop_, ReadRows());
    cap.Stop();
    EXPECT_EQ(nullptr, plugin.controller);
    EXPECT_EQ(nullptr, plugin.library);
    EXPECT_EQ(0, reads_);
    EXPECT_EQ("Load 3rd controller failed! Can't find create function\n", cap.out);
    EXPECT_EQ("Library symbol \"create\" not found.\n", cap.err);
}

// Both files really exist at the paths these names lead to, so the refusal comes from the name and
// not from a missing file, though the message reads the same.
TEST_F(ControllerPluginTest, OnlyFromItsFolder) {
    Install("plugin_controller", "3rdController/sub", "ctl.so");
    Install("plugin_controller", "elsewhere", "ctl.so");
    for (const char* name : {"sub/ctl", "../elsewhere/ctl"}) {
        Captured cap;
        trq::ControllerPlugin plugin =
            trq::LoadControllerPlugin(name, std::make_shared<TestIo>(), &loop_, ReadRows());
        cap.Stop();
        EXPECT_EQ(nullptr, plugin.controller) << name;
        EXPECT_EQ(std::string("Load 3rd controller ") + name + " failed! No Such file:./3rdController/" +
                      name + ".so\n",
                  cap.out);
    }
    // Neither name got as far as reading the rows.
    EXPECT_EQ(0, reads_);
}

}  // namespace
