// The journal of alarm writes the main file has not taken yet: a plain text
// file beside it, one line per write, so that writes kept while another
// writer locks the file survive a restart of the daemon.
//
// Not thread-safe: its one owner (DeferredAlerts) serialises every call.
#pragma once

#include <boost/date_time/posix_time/ptime.hpp>
#include <cstdint>
#include <string>
#include <vector>

// One deferred alarm write: a raise or an end, with the moment the engine
// decided it (stored as the row's begin or end time).
struct PendingAlert {
    enum class Kind { kRaise, kEnd };

    Kind kind = Kind::kRaise;
    std::uint32_t data_id = 0;
    int level = 0;
    std::string signal_name;  // raise only
    std::string signal_id;
    std::string subject;      // raise only
    unsigned short index = 0;  // as the caller gave it
    boost::posix_time::ptime decided;

    // Both name the same alarm (index modulo 1000, as the rows store it).
    bool SameAlarm(const PendingAlert& other) const;
};

class AlertJournal {
  public:
    // The journal beside a main file: "TRQDevice.db" gives
    // "TRQDevice_pending_alerts.journal" in the same folder.
    static std::string PathFor(const std::string& main_path);

    explicit AlertJournal(std::string path);

    const std::string& path() const { return path_; }

    // Every readable entry, in order. A torn or unreadable line is skipped
    // with a line on standard output; skipped is set when any was.
    std::vector<PendingAlert> Load(bool& skipped) const;
    // Appends one entry and syncs it to the disk; false (with a line) when
    // the file could not be written.
    bool Append(const PendingAlert& entry);
    // Replaces the file by these entries (none: removes it), synced before it
    // takes the old file's place.
    bool Rewrite(const std::vector<PendingAlert>& entries);

    // One line's text (without its line end) and back.
    static std::string Encode(const PendingAlert& entry);
    static bool Decode(const std::string& line, PendingAlert& entry);

  private:
    const std::string path_;
};
