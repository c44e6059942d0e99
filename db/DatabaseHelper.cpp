#include "db/DatabaseHelper.h"

#include <loki/Singleton.h>
#include <sqlite3.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <functional>
#include <iostream>

#include "base/Clock.h"
#include "base/Options.h"
#include "base/PrintLine.h"
#include "db/AlertJournal.h"
#include "db/AlertNotifier.h"
#include "db/DateTime.h"
#include "db/DeferredAlerts.h"
#include "db/Mapping.h"

namespace {

constexpr int kTries = 11;
constexpr std::chrono::milliseconds kPause(500);
constexpr std::chrono::milliseconds kSavePause(1000);

// The daemon's own files; never created.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE;

const char* const kDoorEventAction = "开关门记录";
const char* const kDoorOpened = "开启";

// ---- log lines ----

// Writes an operation's line for an error; is_db tells a database-layer error
// from any other.
using ErrorLog = std::function<void(const std::exception& e, bool is_db)>;

// A line of the hand-written operations: only with log_database.
void DbLog(const std::string& line) {
    if (log_database) trq::PrintLine(line);
}

// A line of the generic operations: always.
void AlwaysLog(const std::string& line) {
    trq::PrintLine(line);
}

ErrorLog Gated(std::string db_text, std::string other_text) {
    return [db_text = std::move(db_text), other_text = std::move(other_text)](
               const std::exception& e, bool is_db) { DbLog((is_db ? db_text : other_text) + e.what()); };
}
ErrorLog Gated(const std::string& text) {
    return Gated(text, text);
}

ErrorLog Always(std::string db_text, std::string other_text) {
    return [db_text = std::move(db_text), other_text = std::move(other_text)](
               const std::exception& e, bool is_db) { AlwaysLog((is_db ? db_text : other_text) + e.what()); };
}
ErrorLog Always(const std::string& text) {
    return Always(text, text);
}

// ---- the retried unit of work ----

// What one operation fixes of the unit of work: its file, the lock it holds
// for the whole call, pauses included (none when null), its log line, the
// pause after an unsuccessful try, the number of tries, and whether each
// transaction takes the file's write lock at once (read-then-write units).
struct Unit {
    Unit(db::Database& file, std::mutex* lock, ErrorLog log) : file(file), lock(lock), log(std::move(log)) {}
    Unit& Pause(std::chrono::milliseconds p) {
        pause = p;
        return *this;
    }
    Unit& Tries(int n) {
        tries = n;
        return *this;
    }
    Unit& Immediate() {
        immediate = true;
        return *this;
    }

    db::Database& file;
    std::mutex* lock;
    ErrorLog log;
    std::chrono::milliseconds pause = kPause;
    int tries = kTries;
    bool immediate = false;
};

// Runs work(tx), each try in a transaction of its own, until it reports
// success (true). work returns false for "nothing found, try again" and
// commits first where that try's writes must stay. An error is logged; an
// error and a try that found nothing are followed by the pause, the last try
// included. False when no try succeeded.
template <class Work>
bool Run(const Unit& unit, Work&& work) {
    std::unique_lock<std::mutex> hold;
    if (unit.lock) hold = std::unique_lock<std::mutex>(*unit.lock);
    for (int i = 0; i < unit.tries; ++i) {
        try {
            db::Transaction tx(unit.file, unit.immediate);
            if (work(tx)) return true;
        } catch (const db::exception& e) {
            unit.log(e, true);
        } catch (const std::exception& e) {
            unit.log(e, false);
        } catch (...) {
            unit.log(std::runtime_error("unknown error"), false);
        }
        if (unit.pause.count() > 0) trq::SleepFor(unit.pause);
    }
    return false;
}

// A unit that writes: work(connection), then commit. True once a commit held.
template <class Work>
bool Write(const Unit& unit, Work&& work) {
    return Run(unit, [&](db::Transaction& tx) {
        work(tx.connection());
        tx.Commit();
        return true;
    });
}

template <class T>
db::RowErrorHandler BadRowLogger() {
    return [](const std::exception& e) {
        DbLog(std::string("unreadable value in a row of ") + db::Traits<T>::kTable + ": " + e.what());
    };
}

template <class T>
std::vector<boost::shared_ptr<T>> Select(db::Connection& c, const std::string& clause,
                                         const db::Params& params, const db::RowErrorHandler& on_bad) {
    return db::Query<T>(c, clause, params, db::ReadPolicy<T>(), on_bad);
}

template <class T>
std::vector<boost::shared_ptr<T>> Select(db::Connection& c, const std::string& clause,
                                         const db::Params& params) {
    return Select<T>(c, clause, params, BadRowLogger<T>());
}

// Every row the clause selects, committed; an empty result is final. Empty
// after the last try.
template <class T>
std::vector<boost::shared_ptr<T>> ReadAll(const Unit& unit, const std::string& clause,
                                          const db::Params& params,
                                          const db::RowErrorHandler& on_bad = BadRowLogger<T>()) {
    std::vector<boost::shared_ptr<T>> result;
    Run(unit, [&](db::Transaction& tx) {
        auto rows = Select<T>(tx.connection(), clause, params, on_bad);
        tx.Commit();
        result = std::move(rows);
        return true;
    });
    return result;
}

// The first row the clause selects; none found is committed and tried again;
// null after the last try. A found row is returned without commit, or after
// one when commit_found.
template <class T>
boost::shared_ptr<T> ReadFirst(const Unit& unit, const std::string& clause, const db::Params& params,
                               bool commit_found = false) {
    boost::shared_ptr<T> result;
    Run(unit, [&](db::Transaction& tx) {
        auto rows = Select<T>(tx.connection(), clause, params);
        if (rows.empty() || commit_found) tx.Commit();
        if (rows.empty()) return false;
        result = rows.front();
        return true;
    });
    return result;
}

boost::posix_time::ptime LocalNow() {
    return boost::posix_time::second_clock::local_time();
}

std::vector<boost::shared_ptr<alert>> OpenAlerts(db::Connection& c, unsigned int data_id, int level,
                                                 const std::string& signal_id, unsigned short index) {
    return Select<alert>(
        c,
        "WHERE \"alert\".\"data_id\"=? AND \"alert\".\"level\"=? AND \"alert\".\"signal_id\"=? "
        "AND \"alert\".\"signal_index\"=? AND \"alert\".\"end_status\"=?",
        {std::int64_t(data_id), std::int64_t(level), signal_id, std::int64_t(index % 1000), std::int64_t(0)});
}

// A new open alarm row, begun at `begun`.
alert MakeAlert(unsigned int data_id, int level, const std::string& signal_name, const std::string& signal_id,
                const std::string& subject, unsigned short index, boost::posix_time::ptime begun) {
    return alert{0, data_id, level, signal_name, signal_id, subject, index % 1000, 0, 0, begun, {}};
}

alert MakeAlert(const PendingAlert& raise) {
    return MakeAlert(raise.data_id, raise.level, raise.signal_name, raise.signal_id, raise.subject,
                     raise.index, raise.decided);
}

// A row that began after the end was decided belongs to a later raise: a
// kept end replayed twice (a crash before its trim) must leave it open.
bool BeganAfter(const alert& row, const boost::posix_time::ptime& t) {
    return !row.added_datetime.null() && !row.added_datetime.get().is_special() &&
           row.added_datetime.get() > t;
}

// Ends the open rows of the alarm at the end's decision time (for a kept
// end, only those begun by then), writing only the end state and the
// restore time: the other columns keep what the front end stored, even text
// this mapping cannot read. The id of the last row ended, 0 for none.
unsigned int EndOpenAlerts(db::Connection& c, const PendingAlert& end, bool kept) {
    unsigned int last = 0;
    for (const auto& row : OpenAlerts(c, end.data_id, end.level, end.signal_id, end.index)) {
        if (kept && BeganAfter(*row, end.decided)) continue;
        row->end_status = 3;
        row->restore_datetime = end.decided;
        db::UpdateColumns(c, *row, &alert::end_status, &alert::restore_datetime);
        last = row->id;
    }
    return last;
}

// A kept raise: stored unless its alarm is open already, or its row is there
// already (written before a crash could trim it from the journal, and maybe
// ended since). The new row's id, 0 when nothing was stored.
unsigned int StoreKeptRaise(db::Connection& c, const PendingAlert& raise) {
    if (!OpenAlerts(c, raise.data_id, raise.level, raise.signal_id, raise.index).empty()) return 0;
    const auto same_begin =
        Select<alert>(c,
                      "WHERE \"alert\".\"data_id\"=? AND \"alert\".\"level\"=? AND \"alert\".\"signal_id\"=? "
                      "AND \"alert\".\"signal_index\"=? AND \"alert\".\"added_datetime\"=?",
                      {std::int64_t(raise.data_id), std::int64_t(raise.level), raise.signal_id,
                       std::int64_t(raise.index % 1000), db::DateTimeToText(raise.decided)});
    if (!same_begin.empty()) return 0;
    alert a = MakeAlert(raise);
    db::Persist(c, a);
    return a.id;
}

PendingAlert AlarmWrite(PendingAlert::Kind kind, unsigned int data_id, int level,
                        const std::string& signal_name, const std::string& signal_id,
                        const std::string& subject, unsigned short index) {
    return PendingAlert{kind, data_id, level, signal_name, signal_id, subject, index, LocalNow()};
}

template <class T>
unsigned int SaveInto(db::Database& file, std::mutex& lock, std::chrono::milliseconds pause, T& record) {
    const Unit unit =
        Unit(file, &lock, Always("SaveObject odb::exception:", "SaveObject std::exception:")).Pause(pause);
    const bool ok = Write(unit, [&](db::Connection& c) { db::Persist(c, record); });
    if (!ok) record.id = 0;  // an insert whose commit failed must not leave its id behind
    return record.id;
}

const char* const kDeviceByDataId = "WHERE \"device\".\"data_id\"=?";
const char* const kThresholdVar =
    "WHERE \"device_threshold\".\"dev_type\"=? AND \"device_threshold\".\"var_name\"=?";

}  // namespace

DatabaseHelper::DatabaseHelper() : DatabaseHelper("TRQDevice.db", "TRQDevice_history.db") {}

DatabaseHelper::DatabaseHelper(const std::string& main_path, const std::string& history_path,
                               int busy_timeout_ms)
    : main_db(std::make_shared<db::Database>(main_path, kOpenFlags, std::string(), busy_timeout_ms)),
      history_db(std::make_shared<db::Database>(history_path, kOpenFlags, std::string(), busy_timeout_ms)),
      pending_alerts(std::make_unique<DeferredAlerts>(
          AlertJournal::PathFor(main_path),
          [this](const std::vector<PendingAlert>& batch) { return WritePendingAlerts(batch); })) {}

DatabaseHelper::~DatabaseHelper() {
    pending_alerts.reset();
    history_db.reset();
    main_db.reset();
}

DatabaseHelper& DatabaseHelper::Instance() {
    return Loki::SingletonHolder<DatabaseHelper, Loki::CreateUsingNew, Loki::NoDestroy,
                                 Loki::SingleThreaded>::Instance();
}

// ---- generic record operations ----

template <class T>
std::vector<boost::shared_ptr<T>> DatabaseHelper::GetAllObjects(int offset, int limit) {
    const Unit unit(*main_db, &main_mutex, [](const std::exception& e, bool) {
        std::cerr << "GetAllObjects: odb::exception:" << e.what() << std::flush;
    });
    if (limit == -1) return ReadAll<T>(unit, "order by id asc", {});
    return ReadAll<T>(unit, "order by id desc limit ?,?", {std::int64_t(offset), std::int64_t(limit)});
}

template <class T>
boost::shared_ptr<T> DatabaseHelper::GetObject(int id) {
    return ReadFirst<T>(
        Unit(*main_db, &main_mutex, Always("GetObject:" + std::to_string(id) + " odb::exception:")),
        "WHERE " + db::Q<T>("id") + "=?", {std::int64_t(static_cast<std::uint32_t>(id))});
}

template <class T>
unsigned int DatabaseHelper::SaveObject(T& record) {
    return SaveInto(*main_db, main_mutex, kSavePause, record);
}

template <class T>
unsigned int DatabaseHelper::SaveHistoryObject(T& record) {
    return SaveInto(*history_db, history_mutex, kPause, record);
}

template <class T>
void DatabaseHelper::UpdateObject(const boost::shared_ptr<T>& record) {
    // A whole-row write would store an unreadable value as read (emptied).
    static_assert(db::ReadPolicy<T>() == db::BadRow::kSkip,
                  "only records whose unreadable rows are left out");
    if (!record) return;
    const Unit unit = Unit(*main_db, &main_mutex, Always("UpdateObject ")).Tries(1).Pause({});
    Write(unit, [&](db::Connection& c) { db::Update(c, *record); });
}

template <class T>
void DatabaseHelper::EraseObject(int id) {
    Write(Unit(*main_db, &main_mutex, Always("EraseObject:" + std::to_string(id) + " odb::exception:")),
          [&](db::Connection& c) { db::Erase<T>(c, static_cast<std::uint32_t>(id)); });
}

#define TRQ_DB_GENERIC(T)                                                                  \
    template std::vector<boost::shared_ptr<T>> DatabaseHelper::GetAllObjects<T>(int, int); \
    template boost::shared_ptr<T> DatabaseHelper::GetObject<T>(int);                       \
    template unsigned int DatabaseHelper::SaveObject<T>(T&);                               \
    template unsigned int DatabaseHelper::SaveHistoryObject<T>(T&);                        \
    template void DatabaseHelper::EraseObject<T>(int);
TRQ_DB_GENERIC(device)
TRQ_DB_GENERIC(config)
TRQ_DB_GENERIC(alert)
TRQ_DB_GENERIC(device_threshold)
TRQ_DB_GENERIC(device_history)
TRQ_DB_GENERIC(door_record)
TRQ_DB_GENERIC(jg_user)
TRQ_DB_GENERIC(door_user)
TRQ_DB_GENERIC(device_dynamic_config)
TRQ_DB_GENERIC(spdev_protocol)
TRQ_DB_GENERIC(network_sp)
TRQ_DB_GENERIC(alarmblockdescription)
#undef TRQ_DB_GENERIC
template void DatabaseHelper::UpdateObject<door_user>(const boost::shared_ptr<door_user>&);

// ---- alarms ----

bool DatabaseHelper::HasAlert(unsigned int data_id, int level, const std::string& signal_id,
                              unsigned short index) {
    bool found = false;
    Run(Unit(*main_db, &main_mutex, Gated("HasAlert ")), [&](db::Transaction& tx) {
        found = !OpenAlerts(tx.connection(), data_id, level, signal_id, index).empty();
        return true;
    });
    return found;
}

int DatabaseHelper::AddAlert(unsigned int data_id, int level, const std::string& signal_name,
                             const std::string& signal_id, const std::string& subject, unsigned short index) {
    trq::PrintLine("DatabaseHelper::AddAlert ", data_id, " level:", level, " signal_name:", signal_name,
                   " signal_id:", signal_id);
    if (level == 0 || signal_name.empty() || signal_id.empty()) return 0;
    trq::PrintLine("DatabaseHelper::AddAlert ", data_id);

    const PendingAlert raise =
        AlarmWrite(PendingAlert::Kind::kRaise, data_id, level, signal_name, signal_id, subject, index);
    if (pending_alerts->Pending(raise)) return KeepForLater(raise);  // in order behind the kept one

    // The check and the insert are one transaction under one hold of the lock,
    // so concurrent raises of one alarm open one row.
    const Unit unit =
        Unit(*main_db, &main_mutex, Always("SaveObject odb::exception:", "SaveObject std::exception:"))
            .Pause(kSavePause)
            .Immediate();
    bool already_open = false;
    unsigned int stored_id = 0;
    const bool ok = Run(unit, [&](db::Transaction& tx) {
        if (!OpenAlerts(tx.connection(), data_id, level, signal_id, index).empty()) {
            already_open = true;
            return true;
        }
        alert a = MakeAlert(raise);
        db::Persist(tx.connection(), a);
        tx.Commit();
        stored_id = a.id;
        return true;
    });
    if (!ok) return KeepForLater(raise);
    if (!already_open) AlertNotifier::Instance().Enqueue(static_cast<int>(stored_id));
    return 1;
}

int DatabaseHelper::RestoreAlert(unsigned int data_id, int level, const std::string& signal_id,
                                 unsigned short index) {
    if (log_database) {
        trq::PrintLine("DatabaseHelper::RestoreAlert ", data_id, " level:", level, " signal_id:", signal_id,
                       " index:", index);
    }
    if (level == 0 || signal_id.empty()) return 0;
    const PendingAlert end = AlarmWrite(PendingAlert::Kind::kEnd, data_id, level, "", signal_id, "", index);
    if (pending_alerts->Pending(end)) return KeepForLater(end);

    unsigned int last_ended = 0;
    const bool ok =
        Run(Unit(*main_db, &main_mutex, Gated("RestoreAlert ")).Immediate(), [&](db::Transaction& tx) {
            const unsigned int last = EndOpenAlerts(tx.connection(), end, false);
            tx.Commit();
            last_ended = last;
            return true;
        });
    if (!ok) return KeepForLater(end);
    if (last_ended != 0) AlertNotifier::Instance().Enqueue(static_cast<int>(last_ended));
    return 1;
}

int DatabaseHelper::KeepForLater(const PendingAlert& write) {
    if (!pending_alerts->Defer(write)) return 0;
    trq::PrintLine(std::string("alarm ") + (write.kind == PendingAlert::Kind::kRaise ? "raise" : "end") +
                   " kept until the database takes it: " + std::to_string(write.data_id) +
                   " level:" + std::to_string(write.level) + " signal_id:" + write.signal_id);
    return 1;
}

bool DatabaseHelper::WritePendingAlerts(const std::vector<PendingAlert>& batch) {
    std::vector<unsigned int> written;
    // Tried again every period while the file is locked: no line per failed try.
    const Unit unit =
        Unit(*main_db, &main_mutex, [](const std::exception&, bool) {}).Tries(1).Pause({}).Immediate();
    const bool ok = Write(unit, [&](db::Connection& c) {
        written.clear();
        for (const PendingAlert& w : batch) {
            const unsigned int id =
                w.kind == PendingAlert::Kind::kRaise ? StoreKeptRaise(c, w) : EndOpenAlerts(c, w, true);
            if (id != 0) written.push_back(id);
        }
    });
    if (!ok) return false;
    for (unsigned int id : written) AlertNotifier::Instance().Enqueue(static_cast<int>(id));
    trq::PrintLine("alarm writes kept for later stored: " + std::to_string(batch.size()));
    return true;
}

bool DatabaseHelper::ReplayPendingAlerts() {
    const std::size_t kept = pending_alerts->Size();
    if (kept == 0) return true;
    const bool done = pending_alerts->Flush();
    if (!done) {
        trq::PrintLine("alarm writes kept for later: " + std::to_string(pending_alerts->Size()) +
                       ", not taken by the database yet");
    }
    return done;
}

std::size_t DatabaseHelper::PendingAlertWrites() {
    return pending_alerts->Size();
}

int DatabaseHelper::AddEventAlert(unsigned int data_id, const std::string& signal_name,
                                  const std::string& subject) {
    alert a = MakeAlert(data_id, 1, signal_name, "1", subject, 1, LocalNow());
    return SaveObject(a) != 0 ? 1 : 0;
}

std::vector<boost::shared_ptr<alert>> DatabaseHelper::GetAlertList(int status, int offset) {
    const Unit unit(*main_db, &main_mutex,
                    Gated("GetAlertList: odb::exception", "GetAlertList: std::exception"));
    if (status == 0) return ReadAll<alert>(unit, "order by id desc limit ?,20", {std::int64_t(offset)});
    return ReadAll<alert>(unit, "WHERE \"alert\".\"status\"=? order by id desc limit ?,20",
                          {std::int64_t(0), std::int64_t(offset)});
}

// ---- configuration keys ----

std::string DatabaseHelper::GetConfigKey(const std::string& key) {
    std::string value;
    Run(Unit(*main_db, &main_mutex, Gated("GetConfigKey: odb::exception", "GetConfigKey: std::exception")),
        [&](db::Transaction& tx) {
            auto rows = Select<config>(tx.connection(), "WHERE \"config\".\"key\"=?", {key});
            if (!rows.empty()) {
                value = rows.front()->value;
                return true;
            }
            config c{0, key, ""};
            db::Persist(tx.connection(), c);
            tx.Commit();
            return false;  // read it again after the pause
        });
    return value;
}

int DatabaseHelper::SetConfigKey(const std::string& key, const std::string& value) {
    const Unit unit = Unit(*main_db, &main_mutex, Gated("SetConfigKey: odb::exception")).Immediate();
    const bool ok = Write(unit, [&](db::Connection& c) {
        auto rows = Select<config>(c, "WHERE \"config\".\"key\"=?", {key});
        if (!rows.empty()) {
            rows.front()->value = value;
            db::UpdateColumns(c, *rows.front(), &config::value);
            return;
        }
        config row{0, key, value};
        db::Persist(c, row);
    });
    return ok ? 1 : 0;
}

// ---- device rows ----

int DatabaseHelper::AddDevice(unsigned int data_id, int dev_type, int port, const std::string& model,
                              const std::string& extra_para) {
    device d{0, data_id, dev_type, port, "", model, "", extra_para, ""};
    const bool ok = Write(Unit(*main_db, &main_mutex, Gated("AddDevice: odb::exception")),
                          [&](db::Connection& c) { db::Persist(c, d); });
    return ok ? 1 : 0;
}

void DatabaseHelper::RemoveDeviceTypePort(int dev_type, int port) {
    Write(Unit(*main_db, &main_mutex, Gated("RemoveDeviceTypePort: std::exception")), [&](db::Connection& c) {
        db::EraseQuery<device>(c, "WHERE \"device\".\"dev_type\"=? AND \"device\".\"port\"=?",
                               {std::int64_t(dev_type), std::int64_t(port)});
    });
}

void DatabaseHelper::RemoveDeviceNotInRange(const std::vector<unsigned int>& data_ids) {
    std::string clause;
    db::Params params;
    if (!data_ids.empty()) {
        clause = "WHERE NOT (\"device\".\"data_id\" IN (";
        for (std::size_t i = 0; i < data_ids.size(); ++i) {
            clause += i ? ",?" : "?";
            params.emplace_back(std::int64_t(data_ids[i]));
        }
        clause += "))";
    }
    Write(Unit(*main_db, &main_mutex, Gated("RemoveDeviceNotInRange: std::exception")),
          [&](db::Connection& c) { db::EraseQuery<device>(c, clause, params); });
}

boost::shared_ptr<device> DatabaseHelper::GetDevice(unsigned int data_id) {
    return ReadFirst<device>(Unit(*main_db, &main_mutex, Gated("GetDevice: std::exception")), kDeviceByDataId,
                             {std::int64_t(data_id)});
}

boost::shared_ptr<device> DatabaseHelper::GetDeviceByDataId(unsigned int data_id) {
    const Unit unit(
        *main_db, nullptr,
        Gated("odb::Exception in DatabaseHelper data_id:" + std::to_string(data_id) + " GetDeviceByDataId:"));
    return ReadFirst<device>(unit, kDeviceByDataId, {std::int64_t(data_id)}, true);
}

int DatabaseHelper::UpdateDeviceThreshold(const std::string& device_id,
                                          const std::string& threshold_setting) {
    const Unit unit = Unit(*main_db, &main_mutex, Gated("UpdateDeviceThreshold")).Immediate();
    const bool ok = Write(unit, [&](db::Connection& c) {
        auto rows = Select<device>(c, "WHERE \"device\".\"device_id\"=?", {device_id});
        if (rows.empty()) return;
        rows.front()->threshold_setting = threshold_setting;
        db::UpdateColumns(c, *rows.front(), &device::threshold_setting);
    });
    return ok ? 1 : 0;
}

// ---- model threshold rule sets and linkage rules ----

std::vector<boost::shared_ptr<device_threshold>> DatabaseHelper::GetGlobalDeviceTypeThreshold(
    const std::string& dev_type) {
    const Unit unit(*main_db, nullptr,
                    Gated("GetGlobalDeviceTypeThreshold: dev_type:" + dev_type + " odb::exception:{}"));
    return ReadAll<device_threshold>(unit, "WHERE \"device_threshold\".\"dev_type\"=?", {dev_type});
}

boost::shared_ptr<device_threshold> DatabaseHelper::GetDeviceTypeThresholdVar(const std::string& dev_type,
                                                                              const std::string& var_name) {
    const Unit unit(*main_db, nullptr,
                    Gated("GetDeviceTypeThresholdVar: dev_type:" + dev_type + " odb::exception:{}"));
    return ReadFirst<device_threshold>(unit, kThresholdVar, {dev_type, var_name});
}

boost::shared_ptr<device_threshold> DatabaseHelper::SetDeviceTypeVarThreshold(const std::string& dev_type,
                                                                              const std::string& var_name,
                                                                              const std::string& setting) {
    // One write transaction from the look-up to the insert, so two writers
    // cannot both insert the pair.
    const Unit unit = Unit(*main_db, nullptr,
                           Gated("SetDeviceTypeVarThreshold: dev_type:" + dev_type + " odb::exception:{}"))
                          .Immediate();
    boost::shared_ptr<device_threshold> row;
    const bool ok = Write(unit, [&](db::Connection& c) {
        auto rows = Select<device_threshold>(c, kThresholdVar, {dev_type, var_name});
        if (!rows.empty()) {
            row = rows.front();
            row->setting = setting;
            db::UpdateColumns(c, *row, &device_threshold::setting);
            return;
        }
        row.reset(new device_threshold{0, dev_type, var_name, setting});
        db::Persist(c, *row);
    });
    return ok ? row : nullptr;
}

std::vector<boost::shared_ptr<device_dynamic_config>> DatabaseHelper::GetDeviceDynamicConfig(
    unsigned int data_id) {
    const Unit unit(*main_db, nullptr,
                    Gated("odb::Exception in DatabaseHelper data_id:" + std::to_string(data_id) +
                          " GetDeviceDynamicConfig:"));
    return ReadAll<device_dynamic_config>(unit, "WHERE \"device_dynamic_config\".\"data_id\"=?",
                                          {std::int64_t(data_id)});
}

// ---- door-access data ----

int DatabaseHelper::GetDoorOpenStatus(unsigned int data_id) {
    const Unit unit(
        *main_db, nullptr,
        Gated("odb::Exception in DatabaseHelper data_id:" + std::to_string(data_id) + " GetDoorOpenStatus:"));
    const bool open = Run(unit, [&](db::Transaction& tx) {
        auto rows = Select<door_record>(
            tx.connection(),
            "WHERE \"door_record\".\"action\"=? AND \"door_record\".\"data_id\"=? order by id desc limit 1",
            {std::string(kDoorEventAction), std::int64_t(data_id)});
        if (!rows.empty() && rows.front()->desc == kDoorOpened) return true;
        tx.Commit();
        return false;
    });
    return open ? 1 : 0;
}

boost::shared_ptr<jg_user> DatabaseHelper::GetUserByAccessId(const std::string& card_no) {
    return ReadFirst<jg_user>(
        Unit(*main_db, nullptr, Gated("GetUserByAccessId:" + card_no + " boost::exception:")),
        "WHERE \"user\".\"card_no\"=?", {card_no});
}

std::vector<boost::shared_ptr<door_user_view>> DatabaseHelper::GetDoorUser(
    unsigned int data_id, const std::vector<std::string>& statuses) {
    std::string clause =
        "WHERE \"door_user\".\"data_id\"=? AND \"user\".\"card_no\"!=? AND \"door_user\".\"card_control\"=? "
        "AND "
        "\"door_user\".\"status\" IN (";
    db::Params params{std::int64_t(data_id), std::string(), std::int64_t(std::int8_t(1))};
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        clause += i ? ",?" : "?";
        params.emplace_back(statuses[i]);
    }
    clause += ")";
    // A row with an unreadable date is skipped with the same line as an error.
    const std::string line = "GetDoorUser:" + std::to_string(data_id) + " boost::exception:";
    return ReadAll<door_user_view>(Unit(*main_db, nullptr, Gated(line)), clause, params,
                                   [&line](const std::exception& e) { DbLog(line + e.what()); });
}
