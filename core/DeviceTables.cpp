/*
 * Answers lookups over the device tables, makes the entries that touch more than one table, and
 * empties them at the end. A missing entry is answered with null, a default or an empty text and
 * is never inserted by the lookup. A serial device's line is found through its row, whose port
 * gives the port key. EndLines has to come before ReleaseDevices, which drops the very lines it
 * walks.
 */
#include "core/DeviceTables.h"

#include <algorithm>

#include "base/PrintLine.h"
#include "core/SerialLine.h"

namespace {
constexpr int kDefaultPollTimeout = 10;
}  // namespace

// ---- lookups and locks ----

const DeviceTables::DeviceRow* DeviceTables::FindRow(unsigned data_id) const {
    auto it = rows_.find(data_id);
    return it == rows_.end() ? nullptr : &it->second;
}

bool DeviceTables::IsEnvSub(unsigned data_id) const {
    return std::find(env_sub_ids_.begin(), env_sub_ids_.end(), data_id) != env_sub_ids_.end();
}

unsigned DeviceTables::AlarmId(unsigned data_id) const {
    return IsEnvSub(data_id) ? venv_data_id_ : data_id;
}

int DeviceTables::PollTimeout(unsigned data_id) const {
    auto t = poll_timeout_.find(data_id);
    // A stored 0 is kept as given, while a negative entry counts as none: -1 gives 10.
    return t != poll_timeout_.end() && t->second >= 0 ? t->second : kDefaultPollTimeout;
}

SerialLine* DeviceTables::LineOf(int port_key) const {
    auto it = lines_.find(port_key);
    return it == lines_.end() ? nullptr : it->second.get();
}

SerialLine* DeviceTables::LineOfDevice(unsigned data_id) const {
    const DeviceRow* row = FindRow(data_id);
    return row ? LineOf(trq::PortKey((*row)->port)) : nullptr;
}

const std::string& DeviceTables::OriginOf(unsigned data_id) const {
    // Static, so the reference returned for an unknown device stays valid after the call.
    static const std::string none;
    auto it = origins_.find(data_id);
    return it == origins_.end() ? none : it->second;
}

std::string DeviceTables::Describe(unsigned data_id) const {
    const DeviceRow* row = FindRow(data_id);
    const std::string& origin = OriginOf(data_id);
    const std::string model = row ? (*row)->model : std::string();
    return "model:" + model + " plugin:" + (origin.empty() ? "built-in" : origin);
}

void DeviceTables::ToldThrew(unsigned data_id, const char* slot, const std::string& what) const {
    trq::PrintLine(LineCall::ThrewLine(data_id, Describe(data_id), slot, what));
}

std::shared_ptr<DeviceLock> DeviceTables::LockOf(const TRQVDevice* device) const {
    auto it = device_locks_.find(device);
    return it == device_locks_.end() ? nullptr : it->second;
}

// ---- filling ----

void DeviceTables::AddDeviceLock(const TRQVDevice* device) {
    // A device entered twice keeps its first lock; with a second one, two calls could be inside
    // the device at once.
    if (!device_locks_.count(device)) device_locks_.emplace(device, std::make_shared<DeviceLock>());
}

void DeviceTables::EnterSocketDevice(unsigned data_id, int socket_port,
                                     const std::shared_ptr<TRQSocketDevice>& device) {
    // A data_id entered before keeps its first device here, while the port table below takes
    // several devices on one port.
    socket_devices_.emplace(data_id, device);
    socket_port_devices_.emplace(socket_port, device);
    trq::AppendPortOnce(socket_ports_, socket_port);
}

void DeviceTables::AddPolledDevice(int port_key, const SPDevicePtr& device) {
    sp_devices_.emplace(port_key, device);
    trq::AppendPortOnce(sp_ports_, port_key);
}

SerialLine& DeviceTables::AddLine(int port_key, std::shared_ptr<SerialLine> line) {
    auto& entry = lines_[port_key];
    // A line already under this key is replaced, and the table drops its share of it.
    entry = std::move(line);
    return *entry;
}

// ---- emptying ----

// Every line stops before any waits for its calls: a call blocked on a lock
// another line's call holds gets it once that call ends.
bool DeviceTables::EndLines() {
    for (auto& entry : lines_) entry.second->Stop();
    bool returned = true;
    // EndCalls stands left of the && so that it runs for every line, even after one has answered
    // false.
    for (auto& entry : lines_) returned = entry.second->EndCalls() && returned;
    return returned;
}

void DeviceTables::EmptyDevices() {
    di_devices_.clear();
    ai_devices_.clear();
    sp_devices_.clear();
    socket_devices_.clear();
}

// Rows, origins and device locks stay, so Describe can still name a device afterwards.
void DeviceTables::ReleaseDevices() {
    lines_.clear();
    power_devices_.clear();
    socket_port_devices_.clear();
    for (auto& table : address_tables_) table.clear();
}
