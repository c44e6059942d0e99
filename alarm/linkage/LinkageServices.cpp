/*
 * Gives rule sets their value lookup, fixed at construction, and a command target and runner that
 * can be replaced while in use.
 */
#include "alarm/linkage/LinkageServices.h"

#include <stdexcept>
#include <utility>

#include "core/TRQDeviceIoControl.h"

LinkageServices::LinkageServices(ValueLookup lookup, DatabaseHelper* database, int b_mode)
    : lookup_(std::move(lookup)), database_(database), b_mode_(b_mode) {}

float LinkageServices::GetValue(std::uint32_t data_id, const std::string& key) const {
    // Calling an empty std::function would throw bad_function_call; this way a missing lookup
    // looks like a device without a value.
    if (!lookup_) throw std::out_of_range(std::to_string(data_id) + "数据未在线");
    return lookup_(data_id, key);
}

void LinkageServices::SetDeviceControl(std::weak_ptr<TRQDeviceIoControl> control) {
    std::lock_guard<std::mutex> lock(control_mutex_);
    control_ = std::move(control);
}

std::shared_ptr<TRQDeviceIoControl> LinkageServices::DeviceControl() const {
    std::lock_guard<std::mutex> lock(control_mutex_);
    return control_.lock();
}

void LinkageServices::SetCommandRunner(CommandRunner runner) {
    std::lock_guard<std::mutex> lock(control_mutex_);
    runner_ = std::move(runner);
}

void LinkageServices::RunCommand(std::function<void()> send) {
    CommandRunner runner;
    {
        std::lock_guard<std::mutex> lock(control_mutex_);
        // Copied so that the runner or send runs without control_mutex_; a send calling
        // DeviceControl() on this thread would otherwise deadlock.
        runner = runner_;
    }
    if (runner) return runner(std::move(send));
    send();
}
