// The journal of alarm writes the main file has not taken yet: a plain text
// file beside it, one line per write, so decided writes survive a restart of
// the daemon. The same line form serves the file of writes the database
// refused for good.
//
// The file is opened once and stays open: appending a line takes no new
// descriptor, so a decision never fails at the descriptor limit. An append is
// a plain write, which a kill of the process cannot undo; Sync makes what was
// appended durable, and its owner calls it once for all that waits, before
// it stores any of it. A journal that has nothing left is emptied in place,
// never removed and made again.
//
// Not thread-safe: its one owner (AlarmWriter) serialises every call, except
// that Sync may run beside an append.
#pragma once

#include <atomic>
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
    ~AlertJournal();
    AlertJournal(const AlertJournal&) = delete;
    AlertJournal& operator=(const AlertJournal&) = delete;

    const std::string& path() const { return path_; }

    // Every readable entry, in order. A torn or unreadable line is skipped
    // with a line on standard output; skipped is set when any was.
    std::vector<AlarmWrite> Load(bool& skipped) const;
    // Opens the file for appends (made when missing, its folder synced so
    // the name survives a power cut) unless it is open already. False with
    // the reason in error.
    bool Open(std::string& error);
    // Appends one line with a plain write, opening the file first if it is
    // not open. A write cut short (a full disk) is cut back off the file, and
    // a fragment an earlier failure left is never glued to the new line.
    // False with the reason in error.
    bool AppendLine(const std::string& line, std::string& error);
    bool Append(const AlarmWrite& entry, std::string& error) { return AppendLine(Encode(entry), error); }
    // Makes every line appended so far durable; false (with a line) when the
    // disk reports a failure. Nothing open: nothing to sync.
    bool Sync();
    // Empties the file in place (not synced: a power cut that undoes it
    // leaves only written entries, which the replay skips by their numbers).
    bool Empty();

    // The path still names the open file (true when none is open, or when
    // the path cannot be looked up for another reason than its absence). A
    // journal removed or replaced under the daemon would otherwise take its
    // writes into a file that nobody finds again.
    bool NamesItsFile() const;
    // Writes these entries to a new file at the path, which the open
    // descriptor then names, with plain writes (the next Sync makes the
    // lines and the new name durable). False (with a line) when it could not.
    bool Afresh(const std::vector<AlarmWrite>& entries);

    // Replaces the file by these entries (none: empties it), synced before
    // it takes the old file's place; false (with a line) when it could not.
    bool Rewrite(const std::vector<AlarmWrite>& entries);
    // The same in two steps, so its owner can write and sync the entries
    // without holding up appends: Prepare writes them aside and syncs them;
    // Replace appends the lines that came since (plain writes, as appends
    // are) and puts the file in the journal's place, which the open
    // descriptor then names; SyncFolder makes that change survive a power cut.
    struct Prepared {
        int fd = -1;
    };
    Prepared Prepare(const std::vector<AlarmWrite>& entries);
    bool Replace(Prepared& prepared, const std::vector<AlarmWrite>& since);
    void SyncFolder() const;

    // Appends one line to the file at path and syncs it (open, write, sync,
    // close): for the rare lines that must be durable at once, such as a
    // write set aside.
    static bool AppendSynced(const std::string& path, const std::string& line, std::string& error);

    // One line's text (without its line end) and back; refused, when given,
    // is kept in the line as the database's reason.
    static std::string Encode(const AlarmWrite& entry, const std::string& refused = {});
    static bool Decode(const std::string& line, AlarmWrite& entry);

  private:
    const std::string path_;
    // The open journal, for appends (O_APPEND); -1 until opened. Atomic, as
    // Sync reads it beside an append that may be the one to open it.
    std::atomic<int> fd_{-1};
    // The path was given a new file that no folder sync has made durable yet.
    std::atomic<bool> name_unsynced_{false};
};
