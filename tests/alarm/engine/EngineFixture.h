// Test doubles and a fixture for the alarm engine: the recording controller
// for the alarm calls, rows held in memory, and a simulated clock.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/LogTopics.h"
#include "db/AlertSink.h"
#include "alarm/engine/ThresholdController.h"
#include "alarm/engine/ThresholdStore.h"
#include "core/TRQController.h"
#include "tests/support/RecordingController.h"
#include "tests/support/SimClock.h"

namespace trq::test {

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

// The engine's raises and ends, recorded and answered by a recording
// controller's alarm slots.
class RecordingSink : public AlertSink {
  public:
    explicit RecordingSink(std::shared_ptr<RecordingController> controller)
        : controller_(std::move(controller)) {}
    int AddAlert(std::uint32_t data_id, int level, const std::string& signal_name,
                 const std::string& signal_id, const std::string& subject, int signal_index) override {
        return controller_->AddAlert(data_id, level, signal_name, signal_id, subject, signal_index);
    }
    int RestoreAlert(std::uint32_t data_id, int level, const std::string& signal_id,
                     int signal_index) override {
        return controller_->RestoreAlert(data_id, level, signal_id, signal_index);
    }

  private:
    const std::shared_ptr<RecordingController> controller_;
};

// An engine made with the test's settings (b_mode 1, test_alert 0 unless a
// test sets them before Make); restores the log switch it turns off.
class EngineTest : public ::testing::Test {
  protected:
    EngineTest() : saved_log_(trq::LogOn(trq::LogTopic::kThreshold)) {
        trq::SetLogOn(trq::LogTopic::kThreshold, false);
        SetAlertAnswer(1);
        controller->Answer(4, 0);
    }
    ~EngineTest() override {
        engine.reset();
        trq::SetLogOn(trq::LogTopic::kThreshold, saved_log_);
    }

    ThresholdController& Make() {
        engine = std::make_unique<ThresholdController>(loop, store, nullptr, settings);
        engine->SetAlertSink(std::make_shared<RecordingSink>(controller));
        return *engine;
    }
    void Advance(int seconds) { clock.Advance(std::chrono::seconds(seconds)); }

    SimClock clock;
    boost::asio::io_context loop;
    std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
    // What the controller answers to raises and ends: 1 (taken) unless a
    // test says otherwise.
    void SetAlertAnswer(int result) {
        controller->Answer(2, result);
        controller->Answer(3, result);
    }

    std::shared_ptr<RecordingController> controller = std::make_shared<RecordingController>();
    std::unique_ptr<ThresholdController> engine;
    AlarmEngineSettings settings;

  private:
    int saved_log_;
};

}  // namespace trq::test
