// Alarms go to the alarm entry points of the controller start-up registers
// (the device manager in the daemon).
#pragma once

#include <memory>

#include "alarm/engine/AlertSink.h"

class TRQController;

class ControllerAlertSink : public AlertSink {
  public:
    explicit ControllerAlertSink(std::weak_ptr<TRQController> controller);
    // 0 once the controller is gone.
    int AddAlert(std::uint32_t data_id, int level, const std::string& signal_name,
                 const std::string& signal_id, const std::string& subject, int signal_index) override;
    int RestoreAlert(std::uint32_t data_id, int level, const std::string& signal_id,
                     int signal_index) override;

  private:
    const std::weak_ptr<TRQController> controller_;
};
