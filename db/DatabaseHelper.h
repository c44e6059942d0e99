// DatabaseHelper: the one access point to "TRQDevice.db" (main file) and
// "TRQDevice_history.db" (history file).
//
// Every operation is a retried unit of work: a transaction per try, up to 11
// tries with a pause after each unsuccessful one (0.5 s; 1 s for SaveObject),
// errors caught and logged, and an empty, null, 0 or empty-text result after
// the last try. No database error ever reaches a caller. Pauses go through the
// time seam (base/Clock.h).
//
// Rows the front end wrote in forms this mapping cannot read (a date-time
// such as "0000-00-00 00:00:00" or "2026-06-01T08:30:05"): a row read for
// display or for a decision keeps its place with the unreadable value read as
// empty (null, not-a-date-time), except door grants, whose rows are left out.
// Nothing read that way is ever written back: the operations that change rows
// (RestoreAlert, SetConfigKey, UpdateDeviceThreshold,
// SetDeviceTypeVarThreshold) write only the columns they mean to change, by
// id, so every other column keeps the exact text the front end stored.
// UpdateObject is the one whole-row write; it exists only for door grants,
// which are never read with an emptied value (db::ReadPolicy in db/Mapping.h).
//
// Locks: main_mutex is held for the whole call, pauses included, by every
// generic main-file operation and by the hand-written operations marked
// "main_mutex" below; history_mutex only by SaveHistoryObject. The others
// take no lock and run beside them; SQLite's file locking orders their writes.
// Each transaction has a connection of its own.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "db/AlarmWriter.h"
#include "db/AlertNotifier.h"
#include "db/Records.h"

namespace db {
class Database;
}

class DatabaseHelper {
  public:
    // The daemon's files in the working directory; each stored raise and end
    // is notified through `notifier`. Opens nothing: a connection is opened
    // by the first transaction that needs one.
    explicit DatabaseHelper(std::shared_ptr<AlertNotifier> notifier);
    // Given files; busy_timeout_ms bounds how long one statement waits on a
    // busy file before the try fails and the retry loop takes over.
    // The alarm writes waiting for the main file live in
    // AlertJournal::PathFor(main_path); refused ones are set aside in
    // AlertJournal::RefusedPathFor(main_path). notifier: where stored raises
    // and ends are notified; null: nowhere.
    DatabaseHelper(const std::string& main_path, const std::string& history_path,
                   int busy_timeout_ms = kDefaultBusyTimeoutMs,
                   std::shared_ptr<AlertNotifier> notifier = nullptr);
    ~DatabaseHelper();
    DatabaseHelper(const DatabaseHelper&) = delete;
    DatabaseHelper& operator=(const DatabaseHelper&) = delete;

    static constexpr int kDefaultBusyTimeoutMs = 100;

    // The main file's path and the history file's.
    std::vector<std::string> Files() const;

    // ---- generic record operations (every record class of db/Records.h) ----

    // limit -1: every row, oldest first; otherwise one page, newest first.
    // main_mutex. An empty table gives an empty vector at once.
    template <class T>
    std::vector<boost::shared_ptr<T>> GetAllObjects(int offset, int limit);
    // The row with that id; retried when missing; null at the end. main_mutex.
    template <class T>
    boost::shared_ptr<T> GetObject(int id);
    // Inserts the record and writes its new id into it; the id, or 0 (and the
    // record's id 0) when every try failed. main_mutex, 1 s pauses.
    template <class T>
    unsigned int SaveObject(T& record);
    // As SaveObject, into the history file under history_mutex, 0.5 s pauses.
    template <class T>
    unsigned int SaveHistoryObject(T& record);
    // Writes every member of the record to its row; door_user only (see the
    // note on unreadable rows above). One try, no pause; a failure is only
    // logged. main_mutex.
    template <class T>
    void UpdateObject(const boost::shared_ptr<T>& record);
    // A missing row is an error, so it is tried 11 times. main_mutex.
    template <class T>
    void EraseObject(int id);

    // ---- alarms ----
    //
    // Raises, ends and events never wait for the file: they are checked,
    // journalled and handed to the one alarm writer (db/AlarmWriter.h), which
    // stores them in the order they were decided, each row with the moment of
    // its decision, and notifies the web front end of each stored raise and
    // end once its row is committed.

    // An open alarm of that identity (index modulo 1000) exists: as the
    // newest write of it still waiting says, else as the file says. main_mutex.
    bool HasAlert(unsigned int data_id, int level, const std::string& signal_id, unsigned short index);
    // 1 once the raise is journalled for the writer (or, when the journal
    // cannot take it, held in memory until it can), which stores it unless
    // the alarm is open already (check and insert in one transaction); 0 when
    // rejected (level 0, empty name or id) or when the writer's bound is
    // reached (one line).
    int AddAlert(unsigned int data_id, int level, const std::string& signal_name,
                 const std::string& signal_id, const std::string& subject, unsigned short index);
    // As AddAlert for an end, which the writer stores by ending every open row
    // of the identity (end state and restore time only); 0 when rejected
    // (level 0, empty id) or at the writer's bound.
    int RestoreAlert(unsigned int data_id, int level, const std::string& signal_id, unsigned short index);
    // As AddAlert for an event row (level 1, signal_id "1", index 1), stored
    // without a check or a notification.
    int AddEventAlert(unsigned int data_id, const std::string& signal_name, const std::string& subject);
    // At most 20 rows from position offset, newest first; status 0: every row,
    // otherwise only rows whose status is 0. main_mutex.
    std::vector<boost::shared_ptr<alert>> GetAlertList(int status, int offset);
    // Loads the writes an earlier run journalled and starts storing them;
    // start-up calls it before the alarm engine runs. Never waits for the file.
    void StartAlarmWriter();
    // Stores the waiting alarm writes now, on the caller's thread; true when
    // none is left (what the file does not take stays with the writer).
    bool FlushAlarmWrites();
    // Alarm writes decided and not yet stored.
    std::size_t PendingAlertWrites();

    // ---- configuration keys ----

    // The key's value; a missing key is inserted with an empty value (then
    // read again after one pause). main_mutex.
    std::string GetConfigKey(const std::string& key);
    // Updates or inserts the key; 1, or 0 after failed tries. main_mutex.
    int SetConfigKey(const std::string& key, const std::string& value);

    // ---- device rows ----

    int AddDevice(unsigned int data_id, int dev_type, int port, const std::string& model,
                  const std::string& extra_para);                            // main_mutex
    void RemoveDeviceTypePort(int dev_type, int port);                       // main_mutex
    void RemoveDeviceNotInRange(const std::vector<unsigned int>& data_ids);  // main_mutex; empty: all
    boost::shared_ptr<device> GetDevice(unsigned int data_id);               // main_mutex; retried
    boost::shared_ptr<device> GetDeviceByDataId(unsigned int data_id);       // no lock; retried
    int UpdateDeviceThreshold(const std::string& device_id,
                              const std::string& threshold_setting);  // main_mutex

    // ---- model threshold rule sets and linkage rules (no lock) ----

    std::vector<boost::shared_ptr<device_threshold>> GetGlobalDeviceTypeThreshold(
        const std::string& dev_type);
    boost::shared_ptr<device_threshold> GetDeviceTypeThresholdVar(const std::string& dev_type,
                                                                  const std::string& var_name);  // retried
    // Updates the setting of the (model, variable) row or inserts one; the row.
    boost::shared_ptr<device_threshold> SetDeviceTypeVarThreshold(const std::string& dev_type,
                                                                  const std::string& var_name,
                                                                  const std::string& setting);
    std::vector<boost::shared_ptr<device_dynamic_config>> GetDeviceDynamicConfig(unsigned int data_id);

    // ---- door-access data (no lock) ----

    // 1 when the door's newest open/close event is an opening; otherwise
    // retried, 0 at the end.
    int GetDoorOpenStatus(unsigned int data_id);
    boost::shared_ptr<jg_user> GetUserByAccessId(const std::string& card_no);  // retried
    // Grants of the door in the given states whose holder has a card number
    // and whose card_control is 1; a row with an unreadable date is skipped.
    std::vector<boost::shared_ptr<door_user_view>> GetDoorUser(unsigned int data_id,
                                                               const std::vector<std::string>& statuses);

  private:
    // Hands a decided write, timed now, to the alarm writer; 1 once journalled.
    int Decide(AlarmWrite::Kind kind, unsigned int data_id, int level, const std::string& signal_name,
               const std::string& signal_id, const std::string& subject, unsigned short index);
    // One try of alarm writes, in one transaction under main_mutex with the
    // mark of the last applied decision; notifies after the commit.
    AlarmWriter::Outcome ApplyAlarmWrites(const std::vector<AlarmWrite>& writes, bool quiet);

    std::shared_ptr<db::Database> main_db;
    std::mutex main_mutex;
    std::shared_ptr<db::Database> history_db;
    std::mutex history_mutex;
    // The alarm writer's thread queues to it; held at least as long as it.
    const std::shared_ptr<AlertNotifier> notifier_;
    // Its thread writes through main_db: made after it, stopped before it.
    std::unique_ptr<AlarmWriter> alarm_writer;
};
