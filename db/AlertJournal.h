// The journal of alarm writes the main file has not taken yet: a plain text
// file beside it, one line per write, synced before its caller is told the
// write is kept, so decided writes survive a restart of the daemon. The same
// line form serves the file of writes the database refused for good.
//
// Not thread-safe: its one owner (AlarmWriter) serialises every call.
#pragma once

#include <string>
#include <vector>

#include "db/AlarmWrite.h"

class AlertJournal {
  public:
    // The journal beside a main file: "TRQDevice.db" gives
    // "TRQDevice_pending_alerts.journal" in the same folder.
    static std::string PathFor(const std::string& main_path);
    // Where refused writes are set aside: "TRQDevice_refused_alerts.journal".
    static std::string RefusedPathFor(const std::string& main_path);

    explicit AlertJournal(std::string path);

    const std::string& path() const { return path_; }

    // Every readable entry, in order. A torn or unreadable line is skipped
    // with a line on standard output; skipped is set when any was.
    std::vector<AlarmWrite> Load(bool& skipped) const;
    // Appends one line and syncs it to the disk. A write cut short (a full
    // disk) is cut back off the file, and a fragment an earlier failure left
    // is never glued to the new line. False with the reason in error.
    bool AppendLine(const std::string& line, std::string& error);
    bool Append(const AlarmWrite& entry, std::string& error) { return AppendLine(Encode(entry), error); }
    // Replaces the file by these entries (none: removes it), synced before it
    // takes the old file's place; false (with a line) when it could not.
    bool Rewrite(const std::vector<AlarmWrite>& entries);

    // One line's text (without its line end) and back; refused, when given,
    // is kept in the line as the database's reason.
    static std::string Encode(const AlarmWrite& entry, const std::string& refused = {});
    static bool Decode(const std::string& line, AlarmWrite& entry);

  private:
    const std::string path_;
};
