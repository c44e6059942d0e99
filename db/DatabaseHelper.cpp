#include "base/LogTopics.h"
#include "db/DatabaseHelper.h"

#include <sqlite3.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <iostream>

#include "base/Clock.h"
#include "base/PrintLine.h"
#include "db/AlertNotifier.h"
#include "db/DateTime.h"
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
    if (trq::LogOn(trq::LogTopic::kDatabase)) trq::PrintLine(line);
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

// How the last failed try of a unit ended: refused for good, for the write
// itself (a constraint or a trigger, a value the file or the mapping cannot
// store), or not: a busy or locked file, or a fault of the whole file (not a
// database, corrupt, an I/O error, missing, replaced, full, a table gone),
// which waits until the file takes writes again.
struct TryFailure {
    bool refused = false;
    std::string reason;
};

enum class Fault { kBusy, kWholeFile, kRefused };

Fault FaultOf(const db::exception& e) {
    const auto* d = dynamic_cast<const db::database_exception*>(&e);
    if (!d) return Fault::kRefused;  // the mapping's own: a value it cannot store
    switch (d->code()) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return Fault::kBusy;
        case SQLITE_CONSTRAINT:  // triggers raise theirs as constraints too
        case SQLITE_TOOBIG:
        case SQLITE_MISMATCH:
            return Fault::kRefused;
        default:
            return Fault::kWholeFile;
    }
}

// A connection that met a fault of the whole file can stay wrong about it
// once the file is sound again (one that saw it emptied reads it as "not a
// database" for good): the idle ones are closed, so the next try opens it
// afresh.
void NoteFault(const Unit& unit, const db::exception& e, TryFailure* failure) {
    const Fault fault = FaultOf(e);
    if (fault == Fault::kWholeFile) unit.file.CloseIdle();
    if (failure) *failure = TryFailure{fault == Fault::kRefused, e.what()};
}

void Note(TryFailure* failure, bool refused, const char* reason) {
    if (failure) *failure = TryFailure{refused, reason};
}

// Runs work(tx), each try in a transaction of its own, until it reports
// success (true). work returns false for "nothing found, try again" and
// commits first where that try's writes must stay. An error is logged (and
// noted in failure); an error and a try that found nothing are followed by
// the pause, the last try included. False when no try succeeded.
template <class Work>
bool Run(const Unit& unit, Work&& work, TryFailure* failure = nullptr) {
    std::unique_lock<std::mutex> hold;
    if (unit.lock) hold = std::unique_lock<std::mutex>(*unit.lock);
    for (int i = 0; i < unit.tries; ++i) {
        try {
            db::Transaction tx(unit.file, unit.immediate);
            if (work(tx)) return true;
        } catch (const db::exception& e) {
            unit.log(e, true);
            NoteFault(unit, e, failure);
        } catch (const std::exception& e) {
            unit.log(e, false);
            Note(failure, true, e.what());
        } catch (...) {
            unit.log(std::runtime_error("unknown error"), false);
            Note(failure, true, "unknown error");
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

// The box's local time to the second, from the time seam's wall clock.
boost::posix_time::ptime LocalNow() {
    const std::time_t now = std::chrono::system_clock::to_time_t(trq::WallNow());
    std::tm local{};
    ::localtime_r(&now, &local);
    return boost::posix_time::ptime_from_tm(local);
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

alert MakeAlert(const AlarmWrite& w) {
    return MakeAlert(w.data_id, w.level, w.signal_name, w.signal_id, w.subject, w.index, w.decided);
}

// Ends the open rows of the alarm at the end's decision time, writing only
// the end state and the restore time: the other columns keep what the front
// end stored, even text this mapping cannot read. The id of the last row
// ended, 0 for none.
unsigned int EndOpenAlerts(db::Connection& c, const AlarmWrite& end) {
    unsigned int last = 0;
    for (const auto& row : OpenAlerts(c, end.data_id, end.level, end.signal_id, end.index)) {
        row->end_status = 3;
        row->restore_datetime = end.decided;
        db::UpdateColumns(c, *row, &alert::end_status, &alert::restore_datetime);
        last = row->id;
    }
    return last;
}

// The write's change to the alert table; the id of the row to notify the
// front end of (the raise's new row, the last row an end ended), else 0.
unsigned int ApplyTo(db::Connection& c, const AlarmWrite& w) {
    if (w.kind == AlarmWrite::Kind::kEnd) return EndOpenAlerts(c, w);
    if (w.kind == AlarmWrite::Kind::kRaise && !OpenAlerts(c, w.data_id, w.level, w.signal_id, w.index).empty())
        return 0;  // open already: nothing stored, nothing told
    alert a = MakeAlert(w);
    db::Persist(c, a);
    return w.kind == AlarmWrite::Kind::kRaise ? a.id : 0;  // events are not told
}

// The decision number of the last alarm write applied, kept in a "config"
// row of its own and written in the transaction of each write's row.
const char* const kAppliedKey = "alarm_writes_applied";

struct AppliedMark {
    boost::shared_ptr<config> row;  // null: not written yet
    std::uint64_t seq = 0;
};

AppliedMark ReadMark(db::Connection& c) {
    AppliedMark mark;
    auto rows = Select<config>(c, "WHERE \"config\".\"key\"=? order by id asc", {std::string(kAppliedKey)});
    if (rows.empty()) return mark;
    mark.row = rows.front();
    const std::string& v = mark.row->value;
    if (!v.empty() && v.find_first_not_of("0123456789") == std::string::npos && v.size() <= 20)
        mark.seq = std::strtoull(v.c_str(), nullptr, 10);
    return mark;
}

void WriteMark(db::Connection& c, AppliedMark& mark, std::uint64_t seq) {
    if (mark.row) {
        mark.row->value = std::to_string(seq);
        db::UpdateColumns(c, *mark.row, &config::value);
        return;
    }
    config row{0, kAppliedKey, std::to_string(seq)};
    db::Persist(c, row);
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

DatabaseHelper::DatabaseHelper(std::shared_ptr<AlertNotifier> notifier)
    : DatabaseHelper("TRQDevice.db", "TRQDevice_history.db", kDefaultBusyTimeoutMs, std::move(notifier)) {}

DatabaseHelper::DatabaseHelper(const std::string& main_path, const std::string& history_path,
                               int busy_timeout_ms, std::shared_ptr<AlertNotifier> notifier)
    : main_db(std::make_shared<db::Database>(main_path, kOpenFlags, std::string(), busy_timeout_ms)),
      history_db(std::make_shared<db::Database>(history_path, kOpenFlags, std::string(), busy_timeout_ms)),
      notifier_(std::move(notifier)),
      alarm_writer(std::make_unique<AlarmWriter>(
          main_path, [this](const std::vector<AlarmWrite>& writes, bool quiet) {
              return ApplyAlarmWrites(writes, quiet);
          })) {}

std::vector<std::string> DatabaseHelper::Files() const {
    return {main_db->path(), history_db->path()};
}

DatabaseHelper::~DatabaseHelper() {
    alarm_writer.reset();
    history_db.reset();
    main_db.reset();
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
    const AlarmWriter::Waiting waiting = alarm_writer->Newest(data_id, level, signal_id, index);
    if (waiting != AlarmWriter::Waiting::kNone) return waiting == AlarmWriter::Waiting::kOpen;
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
    return Decide(AlarmWrite::Kind::kRaise, data_id, level, signal_name, signal_id, subject, index);
}

int DatabaseHelper::RestoreAlert(unsigned int data_id, int level, const std::string& signal_id,
                                 unsigned short index) {
    if (trq::LogOn(trq::LogTopic::kDatabase)) {
        trq::PrintLine("DatabaseHelper::RestoreAlert ", data_id, " level:", level, " signal_id:", signal_id,
                       " index:", index);
    }
    if (level == 0 || signal_id.empty()) return 0;
    return Decide(AlarmWrite::Kind::kEnd, data_id, level, "", signal_id, "", index);
}

int DatabaseHelper::AddEventAlert(unsigned int data_id, const std::string& signal_name,
                                  const std::string& subject) {
    return Decide(AlarmWrite::Kind::kEvent, data_id, 1, signal_name, "1", subject, 1);
}

int DatabaseHelper::Decide(AlarmWrite::Kind kind, unsigned int data_id, int level, const std::string& signal_name,
                           const std::string& signal_id, const std::string& subject, unsigned short index) {
    AlarmWrite w;
    w.kind = kind;
    w.data_id = data_id;
    w.level = level;
    w.signal_name = signal_name;
    w.signal_id = signal_id;
    w.subject = subject;
    w.index = index;
    w.decided = LocalNow();  // the row's time, however late it is written
    return alarm_writer->Submit(std::move(w)) ? 1 : 0;
}

AlarmWriter::Outcome DatabaseHelper::ApplyAlarmWrites(const std::vector<AlarmWrite>& writes, bool quiet) {
    ErrorLog log = [](const std::exception&, bool) {};
    if (!quiet) {
        log = writes.front().kind == AlarmWrite::Kind::kEnd
                  ? Gated("RestoreAlert ")
                  : Always("SaveObject odb::exception:", "SaveObject std::exception:");
    }
    // One try: the writer runs the series, taking main_mutex for each try
    // only, so its pauses hold up no other caller.
    const Unit unit = Unit(*main_db, &main_mutex, std::move(log)).Tries(1).Pause({}).Immediate();
    TryFailure failure;
    std::vector<unsigned int> changed;  // rows to tell the front end of, in order
    bool applied = false;
    const bool ok = Run(
        unit,
        [&](db::Transaction& tx) {
            changed.clear();
            applied = false;
            AppliedMark mark = ReadMark(tx.connection());
            for (const AlarmWrite& w : writes) {
                if (alarm_writer->AppliedBefore(w, mark.seq)) continue;
                applied = true;
                if (const unsigned int id = ApplyTo(tx.connection(), w)) changed.push_back(id);
            }
            if (!applied) return true;  // ends without a commit
            WriteMark(tx.connection(), mark, writes.back().seq);
            tx.Commit();
            return true;
        },
        &failure);
    if (!ok) {
        using Kind = AlarmWriter::Outcome::Kind;
        return AlarmWriter::Outcome{failure.refused ? Kind::kRefused : Kind::kBusy, failure.reason};
    }
    if (!applied) return AlarmWriter::Outcome{AlarmWriter::Outcome::Kind::kAlready, {}};
    if (notifier_) {
        for (const unsigned int id : changed) notifier_->Enqueue(static_cast<int>(id));
    }
    return AlarmWriter::Outcome{};
}

void DatabaseHelper::StartAlarmWriter() {
    alarm_writer->Start();
}

bool DatabaseHelper::FlushAlarmWrites() {
    return alarm_writer->Flush();
}

std::size_t DatabaseHelper::PendingAlertWrites() {
    return alarm_writer->Size();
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
