#include "core/AlertStore.h"

#include "core/DeviceTables.h"

AlertStore::AlertStore(DatabaseHelper& db, std::weak_ptr<const DeviceTables> devices)
    : db_(db), devices_(std::move(devices)) {}

std::optional<unsigned> AlertStore::StoredId(std::uint32_t data_id) const {
    const auto devices = devices_.lock();
    if (!devices) return std::nullopt;
    return devices->AlarmId(data_id);
}

int AlertStore::AddAlert(std::uint32_t data_id, int level, const std::string& signal_name,
                         const std::string& signal_id, const std::string& subject, int signal_index) {
    const auto id = StoredId(data_id);
    return id ? db_.AddAlert(*id, level, signal_name, signal_id, subject, signal_index) : 0;
}

int AlertStore::RestoreAlert(std::uint32_t data_id, int level, const std::string& signal_id,
                             int signal_index) {
    const auto id = StoredId(data_id);
    return id ? db_.RestoreAlert(*id, level, signal_id, signal_index) : 0;
}

int AlertStore::HasAlert(std::uint32_t data_id, int level, const std::string& signal_id, int signal_index) {
    const auto id = StoredId(data_id);
    return id ? db_.HasAlert(*id, level, signal_id, signal_index) : 0;
}
