// Where the alarm engine raises and ends alarms. The device core implements
// it (AlertStore, which stores them); start-up hands that store to the
// engine.
#pragma once

#include <cstdint>
#include <string>

class AlertSink {
  public:
    virtual ~AlertSink() = default;
    // Nonzero: the raise is stored (or the alarm was already open).
    virtual int AddAlert(std::uint32_t data_id, int level, const std::string& signal_name,
                         const std::string& signal_id, const std::string& subject, int signal_index) = 0;
    // Nonzero: the alarm is ended.
    virtual int RestoreAlert(std::uint32_t data_id, int level, const std::string& signal_id,
                             int signal_index) = 0;
};
