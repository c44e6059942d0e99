// Value lookup: registered live devices first, else the device's signal
// document in the value cache (a real memcached from the test fixture).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <stdexcept>
#include <thread>
#include <vector>

#include "alarm/engine/DeviceValueRegistry.h"
#include "core/VDeviceInterface.h"
#include "core/cache/CacheHelper.h"
#include "tests/support/OutputCapture.h"
#include "tests/support/Servers.h"

namespace {

// Checks where a device's value is taken from and which error a failed lookup gives. Tests
// register FakeDevice objects, publish JSON documents to the cache, or do both, and then ask
// DeviceValueRegistry for a value. Thrown turns the exception into its message, which tells a
// device's own refusal from the registry's offline error. The last test replaces registrations on
// one thread while another looks them up.
class FakeDevice final : public VDeviceInterface {
  public:
    explicit FakeDevice(std::map<std::string, float> values) : values_(std::move(values)) {}
    float Get_Value(unsigned, const std::string& key) const override {
        auto it = values_.find(key);
        // The text differs from the registry's offline message, so a test can see that the error
        // came from the device.
        if (it == values_.end()) throw std::out_of_range("数据未就绪");
        return it->second;
    }
    int LoadFromBuffer(const char*, int) override { return 0; }

  private:
    std::map<std::string, float> values_;
};

// Catches std::out_of_range alone; other exceptions pass through to the test, and a normal return
// yields a text that no expected message equals.
std::string Thrown(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::out_of_range& e) {
        return e.what();
    }
    return "no out_of_range";
}

class ThresholdValue : public ::testing::Test {
  protected:
    void SetUp() override {
        values.SetCacheReader(
            [this](const std::string& key, std::string& out) { return cache.GetCacheValue(key, out); });
    }
    // Ids of their own per run, so runs never read each other's documents.
    std::uint32_t Id(int n) const { return static_cast<std::uint32_t>(getpid()) * 100u + n; }
    void Publish(std::uint32_t id, const std::string& text) {
        // The key must equal the one the registry asks for; the output expected in
        // UnreadableOrMissingDocuments spells it out.
        ASSERT_TRUE(cache.SetCacheText("device_signal_data_" + std::to_string(id), text, 60));
    }

    // Declared before values and so destroyed after it: the reader that SetUp installs there uses
    // this cache.
    CacheHelper cache{{"memcached", trq::test::kFixtureMemcachedIp}};
    DeviceValueRegistry values;
};

TEST_F(ThresholdValue, LiveDeviceWinsOverTheCache) {
    const std::uint32_t id = Id(1);
    auto device = std::make_shared<FakeDevice>(std::map<std::string, float>{{"temp", 30.5f}});
    values.RegisterDevice(id, device);
    Publish(id, R"({"temp":"21.5","hum":"40"})");
    EXPECT_FLOAT_EQ(values.GetValue(id, "temp"), 30.5f);
    // The device's own answer stands, the cache is not tried.
    EXPECT_EQ(Thrown([&] { values.GetValue(id, "hum"); }), "数据未就绪");

    // The registry does not keep the device alive. Once its last owner lets go, lookups turn to
    // the cache, where "temp" is 21.5.
    device.reset();  // dropped by the device core
    EXPECT_FLOAT_EQ(values.GetValue(id, "temp"), 21.5f);
    EXPECT_FLOAT_EQ(values.GetValue(id, "hum"), 40.0f);
    EXPECT_EQ(Thrown([&] { values.GetValue(id, "volt"); }), std::to_string(id) + "数据未在线");
}

TEST_F(ThresholdValue, CachedMembers) {
    const std::uint32_t id = Id(2);
    // Texts are converted to numbers, "-3e2" to -300, and a text without a number or a boolean
    // gives 0. Null, an array or an object counts as missing and throws. The trailing comment must
    // not spoil the parse.
    Publish(
        id,
        R"({"n":21.5,"t":"21.5","abc":"abc","neg":"-3e2", "nul":null,"arr":[1],"obj":{"a":1},"b":true} // note)");
    EXPECT_FLOAT_EQ(values.GetValue(id, "n"), 21.5f);
    EXPECT_FLOAT_EQ(values.GetValue(id, "t"), 21.5f);
    EXPECT_FLOAT_EQ(values.GetValue(id, "abc"), 0.0f);
    EXPECT_FLOAT_EQ(values.GetValue(id, "neg"), -300.0f);
    EXPECT_FLOAT_EQ(values.GetValue(id, "b"), 0.0f);
    const std::string offline = std::to_string(id) + "数据未在线";
    for (const char* key : {"nul", "arr", "obj", "missing"}) {
        EXPECT_EQ(Thrown([&] { values.GetValue(id, key); }), offline) << key;
    }
}

TEST_F(ThresholdValue, UnreadableOrMissingDocuments) {
    const std::uint32_t id = Id(3);
    EXPECT_EQ(Thrown([&] { values.GetValue(id, "x"); }), std::to_string(id) + "数据未在线");

    Publish(id, "not json");
    // Started after publishing, so the exact comparison below covers the lookup's output.
    trq::test::OutputCapture capture;
    EXPECT_EQ(Thrown([&] { values.GetValue(id, "x"); }), std::to_string(id) + "数据未在线");
    const std::string out = capture.Out();
    EXPECT_EQ(out, "get value key:device_signal_data_" + std::to_string(id) +
                       " value:not json\nget value key parse failed\n");

    // This parses, but an array has no named members; the result is the same offline error, not a
    // JSON exception.
    Publish(id, "[1,2]");
    EXPECT_EQ(Thrown([&] { values.GetValue(id, "x"); }), std::to_string(id) + "数据未在线");
}

TEST_F(ThresholdValue, CopiedRegistrations) {
    const std::uint32_t id = Id(4);
    auto device = std::make_shared<FakeDevice>(std::map<std::string, float>{{"v", 7}});
    values.CopyDeviceRegistration(id, id + 1);  // from an unregistered id: nothing
    values.RegisterDevice(id + 2, device);
    EXPECT_EQ(Thrown([&] { values.GetValue(id + 1, "v"); }), std::to_string(id + 1) + "数据未在线");
    // The target gets an entry of its own, which leads to the same device.
    values.CopyDeviceRegistration(id + 2, id + 1);
    EXPECT_FLOAT_EQ(values.GetValue(id + 1, "v"), 7.0f);
    // Registering again replaces the entry.
    values.RegisterDevice(id + 1, std::make_shared<FakeDevice>(std::map<std::string, float>{{"v", 8}}));
    // The new device was owned by a temporary alone and is gone after the call. Failing here,
    // rather than answering 7, shows that the old entry was replaced.
    EXPECT_EQ(Thrown([&] { values.GetValue(id + 1, "v"); }), std::to_string(id + 1) + "数据未在线");
}

TEST_F(ThresholdValue, RegistrationAndLookupOverlap) {
    const std::uint32_t id = Id(5);
    std::vector<std::shared_ptr<FakeDevice>> devices;
    for (int i = 0; i < 4; ++i)
        devices.push_back(std::make_shared<FakeDevice>(std::map<std::string, float>{{"v", 1.0f * i}}));
    // All four ids are registered before the reader starts, and the devices vector keeps the
    // objects alive, so no lookup has a reason to fail.
    for (std::uint32_t d = 0; d < 4; ++d) values.RegisterDevice(id + d, devices[0]);
    std::atomic<bool> reading{false};
    std::atomic<bool> stop{false};
    // Every lookup finds one of the devices while others replace it.
    int odd_values = 0;
    // Plain ints suffice: the reader alone changes them, and they are compared after join.
    int lost = 0;
    std::thread reader([&] {
        do {
            for (std::uint32_t d = 0; d < 4; ++d) {
                try {
                    const float v = values.GetValue(id + d, "v");
                    if (!(v == 0.0f || v == 1.0f || v == 2.0f || v == 3.0f)) ++odd_values;
                } catch (const std::out_of_range&) {
                    ++lost;
                }
            }
            // Set after a full round, so the replacements below start while the reader is already
            // looking up values.
            reading = true;
        } while (!stop);
    });
    while (!reading) std::this_thread::yield();
    for (int i = 0; i < 2000; ++i) {
        // i % 3 reaches the first three ids; the fourth changes through the copy alone.
        values.RegisterDevice(id + i % 3, devices[i % 4]);
        values.CopyDeviceRegistration(id, id + 3);
    }
    stop = true;
    reader.join();
    EXPECT_EQ(odd_values, 0);
    EXPECT_EQ(lost, 0);
    // The last registrations: i = 1998 (id, device 2), 1999 (id + 1, device
    // 3), 1997 (id + 2, device 1), and the copy of id.
    const float last[4] = {2.0f, 3.0f, 1.0f, 2.0f};
    for (std::uint32_t d = 0; d < 4; ++d) EXPECT_EQ(values.GetValue(id + d, "v"), last[d]) << d;
}

}  // namespace
