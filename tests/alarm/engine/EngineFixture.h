// Test doubles and a fixture for the alarm engine: a controller that records
// the alarm calls, rows held in memory, and a simulated clock.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "alarm/engine/AlertSink.h"
#include "alarm/engine/ThresholdController.h"
#include "alarm/engine/ThresholdStore.h"
#include "core/TRQController.h"
#include "base/Options.h"
#include "tests/support/SimClock.h"

namespace trq::test {

struct AlertCallRecord {
    bool raise = false;
    std::uint32_t data_id = 0;
    int level = 0;
    std::string signal_name;
    std::string signal_id;
    std::string subject;
    int index = 0;
};

// Records AddAlert and RestoreAlert; both answer `result`.
class RecordingController : public TRQController {
  public:
    int AddAlert(unsigned data_id, int level, const std::string& signal_name, const std::string& signal_id,
                 const std::string& subject, int signal_index) override {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back({true, data_id, level, signal_name, signal_id, subject, signal_index});
        return result.load();
    }
    int RestoreAlert(unsigned data_id, int level, const std::string& signal_id, int signal_index) override {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back({false, data_id, level, "", signal_id, "", signal_index});
        return result.load();
    }
    int HasAlert(unsigned, int, const std::string&, int) override { return 0; }
    std::vector<AlertCallRecord> Calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    std::vector<AlertCallRecord> Take() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<AlertCallRecord> out;
        out.swap(calls_);
        return out;
    }
    std::atomic<int> result{1};

  private:
    std::mutex mutex_;
    std::vector<AlertCallRecord> calls_;
};

class MemoryStore : public ThresholdStore {
  public:
    std::vector<ThresholdRowData> AllDeviceThresholds() override { return rows; }
    std::vector<ThresholdRowData> DeviceThresholds(const std::string& model) override {
        ++model_queries;
        std::vector<ThresholdRowData> out;
        for (const auto& row : rows) {
            if (row.dev_type == model) out.push_back(row);
        }
        return out;
    }
    std::vector<AlarmBlockRowData> AlarmBlocks() override { return blocks; }

    std::vector<ThresholdRowData> rows;
    std::vector<AlarmBlockRowData> blocks;
    std::atomic<int> model_queries{0};
};

// Restores the options the engine reads.
class EngineTest : public ::testing::Test {
  protected:
    EngineTest() : saved_b_mode_(b_mode), saved_test_alert_(test_alert), saved_log_(log_threshold) {
        b_mode = 1;
        test_alert = 0;
        log_threshold = 0;
    }
    ~EngineTest() override {
        engine.reset();
        b_mode = saved_b_mode_;
        test_alert = saved_test_alert_;
        log_threshold = saved_log_;
    }

    ThresholdController& Make() {
        engine = std::make_unique<ThresholdController>(loop, store);
        engine->RegisterController(controller);
        return *engine;
    }
    void Advance(int seconds) { clock.Advance(std::chrono::seconds(seconds)); }

    SimClock clock;
    boost::asio::io_context loop;
    std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
    std::shared_ptr<RecordingController> controller = std::make_shared<RecordingController>();
    std::unique_ptr<ThresholdController> engine;

  private:
    int saved_b_mode_;
    int saved_test_alert_;
    int saved_log_;
};

}  // namespace trq::test
