/*
 * Passes alarm calls on to DatabaseHelper, narrowing the signal index to unsigned short and
 * turning the answer of HasAlert into 1 or 0.
 */
#include "db/AlertSink.h"

#include "db/DatabaseHelper.h"

int DatabaseAlertSink::AddAlert(std::uint32_t data_id, int level, const std::string& signal_name,
                                const std::string& signal_id, const std::string& subject, int signal_index) {
    // An index outside 0 to 65535 wraps in the cast: 65536 arrives as 0.
    return db_.AddAlert(data_id, level, signal_name, signal_id, subject, static_cast<unsigned short>(signal_index));
}

int DatabaseAlertSink::RestoreAlert(std::uint32_t data_id, int level, const std::string& signal_id,
                                    int signal_index) {
    return db_.RestoreAlert(data_id, level, signal_id, static_cast<unsigned short>(signal_index));
}

int DatabaseAlertSink::HasAlert(std::uint32_t data_id, int level, const std::string& signal_id, int signal_index) {
    return db_.HasAlert(data_id, level, signal_id, static_cast<unsigned short>(signal_index)) ? 1 : 0;
}
