// Checks, timer passes, reloads and rule changes running at once. Under
// ThreadSanitizer this shows the engine's tables are guarded; the open-alarm
// ledger shows that no alarm is raised twice or left open.
#include <map>
#include <random>
#include <set>
#include <thread>
#include <tuple>

#include "tests/alarm/engine/EngineFixture.h"

namespace {

using trq::test::EngineTest;

// Tracks open alarms by identity and counts raises of an already open one.
class LedgerSink : public AlertSink {
  public:
    int AddAlert(std::uint32_t data_id, int level, const std::string&, const std::string& signal_id,
                 const std::string&, int index) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!open_.insert({data_id, level, signal_id, index}).second) ++double_raises;
        ++raises;
        return 1;
    }
    int RestoreAlert(std::uint32_t data_id, int level, const std::string& signal_id, int index) override {
        std::lock_guard<std::mutex> lock(mutex_);
        open_.erase({data_id, level, signal_id, index});
        return 1;
    }
    std::size_t Open() {
        std::lock_guard<std::mutex> lock(mutex_);
        return open_.size();
    }
    // Open alarms of the numeric rules of devices up to `last` ("DI" signals
    // are the boolean ones).
    std::vector<std::string> OpenNumeric(std::uint32_t last) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        for (const auto& [data_id, level, signal_id, index] : open_) {
            if (data_id > last || signal_id.compare(0, 2, "DI") == 0) continue;
            out.push_back(std::to_string(data_id) + "/" + std::to_string(level) + "/" + signal_id + "/" +
                          std::to_string(index));
        }
        return out;
    }
    int double_raises = 0;
    int raises = 0;

  private:
    std::mutex mutex_;
    std::set<std::tuple<std::uint32_t, int, std::string, int>> open_;
};

std::string Setting(int key_count) {
    std::string setting = "{";
    for (int k = 0; k < key_count; ++k) {
        if (k) setting += ",";
        const std::string id = std::to_string(k);
        setting += "\"k" + id +
                   "\":[{\"type\":\"upper\",\"level\":1,\"value\":50,\"timeout\":" + std::to_string(k % 3) +
                   ",\"signal_id\":\"U" + id + "\"},{\"type\":\"lower\",\"level\":2," +
                   "\"value\":10,\"timeout\":0,\"signal_id\":\"SIG0102AB00" + std::to_string(k % 10) + "\"}]";
    }
    return setting + "}";
}

class ThresholdConcurrency : public EngineTest {
  protected:
    // Three rounds of normal values for keys k0 .. k(keys - 1) at two signal
    // indexes of devices 1 .. devices, each round followed by a timer pass
    // after every delay: every alarm of those rules ends.
    void SettleToNormal(std::uint32_t devices, int keys, const std::string& model, int first_index) {
        for (int round = 0; round < 3; ++round) {
            for (std::uint32_t d = 1; d <= devices; ++d) {
                for (int k = 0; k < 2 * keys; ++k)
                    engine->CheckThreshold(d, model, "k" + std::to_string(k / 2), "L", 30.0f,
                                           first_index + k % 2);
            }
            Advance(5);
            engine->RunTimerPass();
        }
    }
};

TEST_F(ThresholdConcurrency, EverythingAtOnce) {
    store->rows = {{1, "m", "k1", R"([{"type":"upper","level":3,"value":40,"timeout":1}])"}};
    store->blocks = {{1, 7, "*"}};
    Make();
    auto ledger = std::make_shared<LedgerSink>();
    engine->SetAlertSink(ledger);
    const std::string setting = Setting(8);
    for (std::uint32_t d = 1; d <= 8; ++d) engine->LoadDeviceThreshold(d, "m", setting, "");
    engine->SetAlarmIdBDelay(3, "SIG0102AB001", 1);
    engine->SetAlarmIdEDelay(3, "SIG0102AB001", 1);

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(t);
            for (int i = 0; i < 4000; ++i) {
                const std::uint32_t d = 1 + rng() % 9;
                const std::string key = "k" + std::to_string(rng() % 9);
                const float value = static_cast<float>(rng() % 70);
                engine->CheckThreshold(d, d == 9 ? "m" : "x", key, "L", value, 1 + rng() % 2);
            }
        });
    }
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(100 + t);
            for (int i = 0; i < 3000; ++i) {
                const std::uint32_t d = 1 + rng() % 6;
                engine->CheckThresholdBool(d, "", 1 + rng() % 2, "b", "DI" + std::to_string(rng() % 4), "n",
                                           "l", rng() % 2, 1);
            }
        });
    }
    threads.emplace_back([&] {
        while (!stop) {
            clock.Advance(std::chrono::milliseconds(700));
            engine->RunTimerPass();
        }
    });
    threads.emplace_back([&] {
        std::mt19937 rng(7);
        for (int i = 0; !stop; ++i) {
            const std::uint32_t d = 1 + rng() % 8;
            switch (i % 6) {
                case 0:
                    engine->LoadDeviceThreshold(d, "m", setting, "");
                    break;
                case 1:
                    engine->LoadDeviceThreshold(d, "m", setting, "k2");
                    break;
                case 2:
                    engine->SetDeviceThreshold(d, "k3", "upper", 1, "U3", "m", 45.0f + i % 10);
                    break;
                case 3:
                    engine->LoadGlobalDeviceTypeThreshold(
                        {2, "m", "k" + std::to_string(i % 9), R"([{"type":"lower","value":5}])"});
                    break;
                case 4:
                    engine->RemoveGlobalDeviceTypeThreshold({2, "m", "k" + std::to_string(i % 9), ""});
                    break;
                case 5:
                    engine->SetAlarmIdBDelay(d, "DI" + std::to_string(i % 4), static_cast<float>(i % 2));
                    break;
            }
            std::this_thread::yield();
        }
    });
    for (std::size_t i = 0; i < 6; ++i) threads[i].join();
    stop = true;
    for (std::size_t i = 6; i < threads.size(); ++i) threads[i].join();
    EXPECT_GT(ledger->raises, 0);

    // Back to the loaded rules and normal values: whatever the storm raised
    // on devices 1-8, and whatever reloads made the engine forget, ends with
    // the identity it was raised with. (Device 9's model rules were removed
    // at random, and boolean levels vary per call: both may stay open.)
    for (std::uint32_t d = 1; d <= 8; ++d) engine->LoadDeviceThreshold(d, "m", setting, "");
    SettleToNormal(8, 9, "x", 1);
    EXPECT_EQ(ledger->OpenNumeric(8), std::vector<std::string>{});
}

TEST_F(ThresholdConcurrency, RaisesAndEndsStayPairedWithoutReloads) {
    Make();
    auto ledger = std::make_shared<LedgerSink>();
    engine->SetAlertSink(ledger);
    const std::string setting = Setting(6);
    for (std::uint32_t d = 1; d <= 4; ++d) engine->LoadDeviceThreshold(d, "m", setting, "");
    for (int s = 0; s < 10; ++s) engine->SetAlarmIdEDelay(2, "SIG0102AB00" + std::to_string(s), 1);
    for (int s = 0; s < 10; ++s) engine->SetAlarmIdBDelay(2, "SIG0102AB00" + std::to_string(s), 0);

    std::atomic<bool> stop{false};
    std::vector<std::thread> checkers;
    for (int t = 0; t < 4; ++t) {
        checkers.emplace_back([&, t] {
            std::mt19937 rng(t);
            for (int i = 0; i < 5000; ++i) {
                const std::uint32_t d = 1 + rng() % 4;
                engine->CheckThreshold(d, "m", "k" + std::to_string(rng() % 6), "",
                                       static_cast<float>(rng() % 70), 2 + static_cast<int>(rng() % 2));
            }
        });
    }
    std::thread timer([&] {
        while (!stop) {
            clock.Advance(std::chrono::milliseconds(400));
            engine->RunTimerPass();
        }
    });
    for (auto& t : checkers) t.join();
    stop = true;
    timer.join();

    // Everything back to normal: every alarm ends.
    SettleToNormal(4, 6, "m", 2);
    EXPECT_GT(ledger->raises, 0);
    EXPECT_EQ(ledger->double_raises, 0);
    EXPECT_EQ(ledger->Open(), 0u);
}

}  // namespace
