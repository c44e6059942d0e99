/*
 * Every call passes straight to the database sink, with data_id first replaced by what
 * DeviceTables::AlarmId gives for it. Raise, end and query must all make this same translation, or
 * an alarm could not be found again under the id it was stored with.
 */
#include "core/AlertStore.h"

#include "core/DeviceTables.h"

AlertStore::AlertStore(DatabaseHelper& db, const DeviceTables& devices) : db_(db), devices_(devices) {}

int AlertStore::AddAlert(std::uint32_t data_id, int level, const std::string& signal_name,
                         const std::string& signal_id, const std::string& subject, int signal_index) {
    return db_.AddAlert(devices_.AlarmId(data_id), level, signal_name, signal_id, subject, signal_index);
}

int AlertStore::RestoreAlert(std::uint32_t data_id, int level, const std::string& signal_id,
                             int signal_index) {
    return db_.RestoreAlert(devices_.AlarmId(data_id), level, signal_id, signal_index);
}

int AlertStore::HasAlert(std::uint32_t data_id, int level, const std::string& signal_id, int signal_index) {
    return db_.HasAlert(devices_.AlarmId(data_id), level, signal_id, signal_index);
}
