// What a linkage rule set uses outside itself: the database (rows and
// alarms), the alarm engine's value lookup and the device core's I/O control,
// to which action commands go. Shared by the registry and every rule set it
// builds; every operation may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class DatabaseHelper;
class TRQDeviceIoControl;

class LinkageServices {
  public:
    // The current value of a signal of a device; throws std::out_of_range
    // when the device has no value.
    using ValueLookup = std::function<float(std::uint32_t data_id, const std::string& key)>;

    // database null: none, so no device has linkage rules.
    LinkageServices(ValueLookup lookup, DatabaseHelper* database, int b_mode);

    // Null when there is none.
    DatabaseHelper* Database() const { return database_; }
    // The option b_mode: 1 sends an action without a parameter as the bare
    // command id (code 320); otherwise every action is sent as a JSON object.
    int BMode() const { return b_mode_; }
    float GetValue(std::uint32_t data_id, const std::string& key) const;

    // Where commands go, held weakly; while none is alive every command fails.
    void SetDeviceControl(std::weak_ptr<TRQDeviceIoControl> control);
    std::shared_ptr<TRQDeviceIoControl> DeviceControl() const;

    // Where command sends run: a send waits for its device's answer, which a
    // check on the device core's loop must not. Start-up hands an ordered
    // runner off that loop; none: on the checking thread.
    using CommandRunner = std::function<void(std::function<void()>)>;
    void SetCommandRunner(CommandRunner runner);
    void RunCommand(std::function<void()> send);

  private:
    const ValueLookup lookup_;
    DatabaseHelper* const database_;
    const int b_mode_;
    mutable std::mutex control_mutex_;
    std::weak_ptr<TRQDeviceIoControl> control_;  // guarded by control_mutex_
    CommandRunner runner_;                       // guarded by control_mutex_
};
