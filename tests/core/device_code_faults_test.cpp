// Device code the core calls outside the serial lines: DI and AI devices
// with each sampler report, a listened-to port's hook device. What it throws
// costs that one call, with one line naming the device, its model and its
// plug-in; the devices after it are still served and the caller's loop goes
// on.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tests/core/ManagerFixture.h"
#include "tests/core/PluginFixture.h"

namespace {

using trq::test::ManagerTest;

class Di : public TRQDIDevice {
  public:
    Di(unsigned id, bool throws) : throws_(throws) { Init({}, id, Json::Value()); }
    int UpdateDiState(char state, bool) override {
        if (throws_) throw std::runtime_error("di library failed");
        states.push_back(state);
        return 1;
    }
    int LoadFromBuffer(const char*, int) override { return 0; }
    std::vector<char> states;

  private:
    const bool throws_;
};

class Ai : public TRQAIDevice {
  public:
    Ai(unsigned id, bool throws) : throws_(throws) { Init({}, id, Json::Value()); }
    float UpdateAiValue(std::uint16_t sample) override {
        if (throws_) throw 7;  // not even a std::exception
        samples.push_back(sample);
        return 1.0f;
    }
    int LoadFromBuffer(const char*, int) override { return 0; }
    std::vector<std::uint16_t> samples;

  private:
    const bool throws_;
};

using DeviceCodeFaults = ManagerTest;

TEST_F(DeviceCodeFaults, ADiOrAiDeviceThatThrowsCostsOnlyItsOwnValue) {
    Make();
    auto bad_di = std::make_shared<Di>(7, true), good_di = std::make_shared<Di>(8, false);
    auto bad_ai = std::make_shared<Ai>(9, true), good_ai = std::make_shared<Ai>(10, false);
    Peer().EnterRow(MakeRow(7, 0, 1, "thrower"));
    Peer().EnterRow(MakeRow(8, 0, 2, "counter"));
    Peer().EnterRow(MakeRow(9, 1, 1, "thrower-ai"));
    Peer().EnterRow(MakeRow(10, 1, 2, "counter-ai"));
    Peer().AddDiDevice(1, bad_di);
    Peer().AddDiDevice(2, good_di);
    Peer().AddAiDevice(1, bad_ai);
    Peer().AddAiDevice(2, good_ai);
    const char di[] = {'1', '0'};
    const unsigned short ai[8] = {100, 200};
    Captured out;
    for (int pass = 0; pass < 2; ++pass) manager->ProcessDiAi(di, 2, ai, 8);
    out.Stop();
    EXPECT_EQ(good_di->states.size(), 2u);
    EXPECT_EQ(good_ai->samples, (std::vector<std::uint16_t>{200, 200}));
    EXPECT_EQ(Count(out.out,
                    "DriverManager device call threw: data_id:7 model:thrower plugin:built-in "
                    "call:UpdateDiState what:di library failed\n"),
              2);
    EXPECT_EQ(Count(out.out,
                    "DriverManager device call threw: data_id:9 model:thrower-ai plugin:built-in "
                    "call:UpdateAiValue what:unknown exception\n"),
              2);
}

}  // namespace
