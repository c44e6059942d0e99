// The binary contract with separately built code: a device from the probe
// plug-in calls every controller slot, by name and by position, and the
// daemon side calls the device's slots by position.
#include <gtest/gtest.h>
#include <json/json.h>

#include <cstring>

#include "core/PluginRegistry.h"
#include "tests/core/PluginFixture.h"
#include "tests/support/RecordingController.h"

namespace {

using trq::test::RecordingController;

// A PluginRegistry loads the probe plug-in, and its device is tied to a RecordingController so
// that calls in both directions can be compared. RunProbe makes the device call the controller's
// slots and checks the recorded texts and the returned values against the two tables. In the other
// direction VSlot calls the device's slots by index, and the plug-in's own log tells which were
// reached. An index follows from the declaration order of the virtual functions, so inserting,
// removing or moving one breaks plug-ins built earlier.
const unsigned kId = 42;

// Each entry is the slot number, a colon and the arguments, in calling order. Byte buffers are in
// hex: in slot 20, 61620063 with length 4 is "ab", a zero byte and "c", so the zero must not cut
// the data short.
const std::vector<std::string> kExpectedCalls = {
    "0:42,key0,0.5,7",
    "1:42,{1,k1,l1,1.5,2,sid1,sname1,3}",
    "2:42,1,name2,id2,subject2,2",
    "3:42,3,id3,3",
    "4:42,4,id4,4",
    "5:42,name5,0505,2",
    "6:42,key6,type6,6,id6,msg6,6.5",
    "7:42,id7,7.5",
    "8:42,id8,8.5",
    "9:42,9600,8,1",
    "10:42",
    "11:42,0b,1",
    "12:42,12",
    "13:42,0d,1,3",
    "14:",
    "15:15,1",
    "16:16",
    "17:17",
    "18:42,key18",
    "19:42,19,131313,3,1",
    "20:key20,61620063,4,20",
    "21:key21,value21,21",
    "22:key22",
    "23:key23",
    "24:",
    "25:1",
    "26:42,127.0.0.26,26",
    "27:42,27",
    "28:42,28,1c,1",
    "29:42,29,6162|636465|",
    "30:",
};

// Results as the probe saw them: see Probe.cpp.
const double kExpectedResults[34] = {1,   11,  21,  31,  41,  51,    0,     0,   0,   91,  101, 111,
                                     121, 131, 0,   151, 161, 17.25, 18.25, 191, 201, 211, 221, 231,
                                     0,   0,   261, 271, 281, 291,   301,   1,   23,  1};

// Reads the virtual table pointer at the start of the object and returns the entry at that index
// as a plain function taking the object as its first argument. Nothing checks F: a wrong parameter
// or return type is undefined behaviour, not a compile error.
template <typename F>
F VSlot(const void* object, int slot) {
    return reinterpret_cast<F>((*static_cast<void* const* const*>(object))[slot]);
}

class ProbeTest : public PluginDirTest {
  protected:
    void SetUp() override {
        PluginDirTest::SetUp();
        Install("plugin_probe", "SPPlugins", "probe.so");
        ASSERT_EQ(1, registry_.LoadProvider<TRQSPDeviceProvider>("./SPPlugins/probe.so"));
        ASSERT_EQ(1u, registry_.SpProviders().count("probe"));
        device_.reset(registry_.SpProviders().at("probe")->create());
        device_->Init(controller_, kId, Json::Value());
        // Creating and initialising the device may already have left records; emptying both makes
        // each test start from nothing.
        controller_->Clear();
        Log();
    }
    void TearDown() override {
        device_.reset();  // its code lives in the plug-in
        PluginDirTest::TearDown();
    }

    // Reading also empties the log, so a test sees just the slots reached since its last call.
    std::string Log() {
        std::string log;
        registry_.ProviderLibraries().at("probe")->GetFunction<void (*)(std::string&)>("probe_log")(log);
        return log;
    }

    void RunProbe(int code) {
        double results[34];
        int ret = 0;
        // The size goes in as bytes, but ret comes back as the number of values, 34. Indices 0 to
        // 30 belong to the controller slots, for example 121 for slot 12; the last three are
        // further checks by the probe.
        ASSERT_EQ(1, device_->DeviceIoControl(code, nullptr, 0, results, sizeof results, ret));
        EXPECT_EQ(34, ret);
        EXPECT_EQ(kExpectedCalls, controller_->Texts());
        for (int i = 0; i < 34; ++i) EXPECT_DOUBLE_EQ(kExpectedResults[i], results[i]) << "slot " << i;
    }

    PluginRegistry registry_;  // declared first: closes the library last
    std::shared_ptr<RecordingController> controller_ = std::make_shared<RecordingController>();
    std::shared_ptr<TRQSPDevice> device_;
};

TEST_F(ProbeTest, EveryControllerSlotByName) {
    RunProbe(1);
}

TEST_F(ProbeTest, EveryControllerSlotByPosition) {
    RunProbe(2);
}

// The daemon's positional view of a device built apart from it.
TEST_F(ProbeTest, DeviceSlotsByPosition) {
    void* d = device_.get();
    // Indexing from d is valid only if the interface base sits at the very start of the object.
    ASSERT_EQ(static_cast<void*>(static_cast<VDeviceInterface*>(device_.get())), d);
    const std::string key = "abc";

    EXPECT_FLOAT_EQ(45.0f, (VSlot<float (*)(const void*, unsigned, const std::string&)>(d, 0)(d, kId, key)));
    EXPECT_EQ(4, (VSlot<int (*)(void*, const std::string&)>(d, 1)(d, std::string("ab\0c", 4))));
    EXPECT_EQ(kId, (VSlot<unsigned (*)(const void*)>(d, 3)(d)));
    EXPECT_EQ("probe", (VSlot<const std::string& (*)(const void*)>(d, 4)(d)));
    int ret = 0;
    EXPECT_EQ(-2, (VSlot<int (*)(void*, int, const void*, int, void*, int, int&)>(d, 5)(d, 7, nullptr, 0,
                                                                                        nullptr, 0, ret)));
    VSlot<void (*)(void*)>(d, 6)(d);
    EXPECT_FALSE((VSlot<bool (*)(void*)>(d, 7)(d)));
    // 2 is logged although this test does not call slot 2 by position, so one of the other calls
    // leads to it. The same holds for 13 further down.
    EXPECT_EQ("0 2 5 6 ", Log());

    VSlot<void (*)(void*)>(d, 10)(d);
    EXPECT_EQ(1, (VSlot<int (*)(void*, std::weak_ptr<TRQController>, unsigned, const Json::Value&)>(d, 12)(
                     d, controller_, kId, Json::Value())));
    EXPECT_TRUE((VSlot<bool (*)(const void*, const std::string&)>(d, 14)(d, "probe")));
    EXPECT_EQ(device_, (VSlot<std::shared_ptr<TRQVDevice> (*)(void*, unsigned)>(d, 15)(d, 1)));
    EXPECT_EQ(2u, (VSlot<std::vector<std::shared_ptr<TRQVDevice>> (*)(void*)>(d, 16)(d)).size());
    EXPECT_EQ("10 12 13 14 15 16 ", Log());

    const unsigned char b[] = {0xA5, 0x01};
    controller_->Clear();
    // Slots 17 to 22 pass the call on to the controller and return its answer: device slot 17
    // reaches controller slot 19, hence 191. In slots 19 to 21 the index arrives one higher, so 0,
    // 3 and 7 are recorded as 1, 4 and 8, while the 9 given to slot 22 stays 9.
    EXPECT_EQ(
        191, (VSlot<int (*)(void*, int, const unsigned char*, unsigned, bool)>(d, 17)(d, 6000, b, 2, false)));
    EXPECT_EQ(121, (VSlot<int (*)(void*, int)>(d, 18)(d, 150)));
    EXPECT_EQ(151, (VSlot<int (*)(void*, int, char)>(d, 19)(d, 0, '1')));
    EXPECT_EQ(161, (VSlot<int (*)(void*, int)>(d, 20)(d, 3)));
    EXPECT_FLOAT_EQ(17.25f, (VSlot<float (*)(void*, int)>(d, 21)(d, 7)));
    EXPECT_FLOAT_EQ(18.25f, (VSlot<float (*)(void*, unsigned, const std::string&)>(d, 22)(d, 9, key)));
    EXPECT_EQ(
        (std::vector<std::string>{"19:42,6000,a501,2,0", "12:42,150", "15:1,1", "16:4", "17:8", "18:9,abc"}),
        controller_->Texts());

    unsigned char chunk[] = {5, 6, 7};
    EXPECT_EQ(23, (VSlot<int (*)(void*)>(d, 23)(d)));
    EXPECT_EQ(8, (VSlot<int (*)(void*, unsigned char*, unsigned)>(d, 24)(d, chunk, 3)));
    EXPECT_TRUE((VSlot<bool (*)(void*)>(d, 25)(d)));
    EXPECT_FALSE((VSlot<bool (*)(void*)>(d, 26)(d)));
    EXPECT_EQ("23 24 25 26 ", Log());

    controller_->Clear();
    EXPECT_EQ(111, (VSlot<int (*)(void*, const unsigned char*, unsigned)>(d, 27)(d, b, 2)));
    // The length is 1, so just a5 of the two bytes may be recorded.
    EXPECT_EQ(131,
              (VSlot<int (*)(void*, const unsigned char*, unsigned, EnumParity)>(d, 28)(d, b, 1, ParityOdd)));
    EXPECT_EQ(91, (VSlot<int (*)(void*)>(d, 29)(d)));
    EXPECT_EQ(101, (VSlot<int (*)(void*)>(d, 30)(d)));
    EXPECT_EQ((std::vector<std::string>{"11:42,a501,2", "13:42,a5,1,2", "9:42,9600,8,1", "10:42"}),
              controller_->Texts());

    // The last owner deletes a device through slot 9.
    TRQSPDevice* raw = registry_.SpProviders().at("probe")->create();
    // In the Itanium C++ ABI a virtual destructor takes two slots, and the second also frees the
    // memory. The pointer is therefore kept out of a shared_ptr and must not be used afterwards.
    VSlot<void (*)(void*)>(raw, 9)(raw);
    EXPECT_EQ("~ ", Log());
}

}  // namespace
