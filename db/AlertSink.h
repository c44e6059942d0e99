// Where the alarm engine raises and ends alarms, and the sink that stores
// them in the main database. Start-up hands the engine a DatabaseAlertSink;
// the engine maps each device to the data_id its alarms are stored under
// before it calls the sink.
#pragma once

#include <cstdint>
#include <string>

class DatabaseHelper;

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

// The database's own sink: each call is one store of the alarm writer,
// under the data_id given. Threads: any; the database takes its own locks.
class DatabaseAlertSink final : public AlertSink {
  public:
    explicit DatabaseAlertSink(DatabaseHelper& db) : db_(db) {}

    int AddAlert(std::uint32_t data_id, int level, const std::string& signal_name,
                 const std::string& signal_id, const std::string& subject, int signal_index) override;
    int RestoreAlert(std::uint32_t data_id, int level, const std::string& signal_id,
                     int signal_index) override;
    // 1 when the alarm is open (or its raise waits to be stored), else 0.
    int HasAlert(std::uint32_t data_id, int level, const std::string& signal_id, int signal_index);

  private:
    DatabaseHelper& db_;
};
