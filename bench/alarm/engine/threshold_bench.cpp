// Alarm engine throughput: numeric checks without transitions over 1,000
// devices x 50 keys x 2 rules, and one timer pass over 100,000 state keys.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "db/AlertSink.h"
#include "alarm/engine/ThresholdController.h"

namespace {

constexpr int kDevices = 1000;
constexpr int kKeys = 50;

class NullSink : public AlertSink {
  public:
    int AddAlert(std::uint32_t, int, const std::string&, const std::string&, const std::string&,
                 int) override {
        return 1;
    }
    int RestoreAlert(std::uint32_t, int, const std::string&, int) override { return 1; }
};

class EmptyStore : public ThresholdStore {
  public:
    std::vector<ThresholdRowData> AllDeviceThresholds() override { return {}; }
    std::vector<ThresholdRowData> DeviceThresholds(const std::string&) override { return {}; }
    std::vector<AlarmBlockRowData> AlarmBlocks() override { return {}; }
};

std::vector<std::string> Keys() {
    std::vector<std::string> keys;
    for (int k = 0; k < kKeys; ++k) keys.push_back("signal_key_" + std::to_string(k));
    return keys;
}

// Every key of every device with an upper and a lower rule that the value
// 25.0 never meets; one round of checks made so every state key exists.
struct Loaded {
    Loaded(int begin_delay_rules) : engine(loop, std::make_shared<EmptyStore>()), keys(Keys()) {
        engine.SetAlertSink(std::make_shared<NullSink>());
        std::string setting = "{";
        for (int k = 0; k < kKeys; ++k) {
            if (k) setting += ",";
            setting += "\"" + keys[k] +
                       "\":[{\"type\":\"upper\",\"level\":1,\"value\":" + (begin_delay_rules ? "20" : "80") +
                       ",\"timeout\":600,\"signal_id\":\"S" + std::to_string(k) +
                       "\"},{\"type\":\"lower\",\"level\":2,\"value\":-40,\"signal_id\":\"S" +
                       std::to_string(k) + "\"}]";
        }
        setting += "}";
        for (int d = 1; d <= kDevices; ++d) engine.LoadDeviceThreshold(d, "model", setting, "");
        for (int d = 1; d <= kDevices; ++d) {
            for (const auto& key : keys) engine.CheckThreshold(d, "model", key, "", 25.0f, 1);
        }
    }
    boost::asio::io_context loop;
    ThresholdController engine;
    std::vector<std::string> keys;
};

void BM_CheckThresholdNoTransition(benchmark::State& state) {
    static Loaded* loaded = new Loaded(0);
    int d = 1;
    int k = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(loaded->engine.CheckThreshold(d, "model", loaded->keys[k], "", 25.0f, 1));
        if (++k == kKeys) {
            k = 0;
            if (++d > kDevices) d = 1;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CheckThresholdNoTransition)->Threads(1)->Threads(4)->UseRealTime();

// 100,000 state keys in the normal phase.
void BM_TimerPassNormal(benchmark::State& state) {
    static Loaded* loaded = new Loaded(0);
    for (auto _ : state) loaded->engine.RunTimerPass();
    state.counters["state_keys"] = kDevices * kKeys * 2;
}
BENCHMARK(BM_TimerPassNormal)->Unit(benchmark::kMillisecond);

// 50,000 of the 100,000 state keys in a running begin delay that is not due.
void BM_TimerPassRunningDelays(benchmark::State& state) {
    static Loaded* loaded = new Loaded(1);
    for (auto _ : state) loaded->engine.RunTimerPass();
    state.counters["state_keys"] = kDevices * kKeys * 2;
}
BENCHMARK(BM_TimerPassRunningDelays)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
