#include "db/DatabaseHelper.h"

#include <sqlite3.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <iostream>
#include <loki/Singleton.h>
#include <sstream>

#include "db/AlertNotifier.h"
#include "db/Mapping.h"
#include "base/Clock.h"
#include "base/Options.h"
#include "north/HttpTool.h"

namespace {

constexpr int kTries = 11;
constexpr std::chrono::milliseconds kPause(500);
constexpr std::chrono::milliseconds kSavePause(1000);

// The daemon's own files; never created.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE;

const char* const kDoorEventAction = "开关门记录";
const char* const kDoorOpened = "开启";

// Runs attempt until it reports success (true), up to kTries times, pausing
// after every unsuccessful try, the last one included. An attempt reports
// "nothing found, try again" by returning false. on_error(e, is_db_error)
// writes the operation's log line.
template <class Attempt, class OnError>
bool Retry(std::chrono::milliseconds pause, Attempt&& attempt, OnError&& on_error) {
    for (int i = 0; i < kTries; ++i) {
        try {
            if (attempt()) return true;
        } catch (const db::exception& e) {
            on_error(e, true);
        } catch (const std::exception& e) {
            on_error(e, false);
        } catch (...) {
            on_error(std::runtime_error("unknown error"), false);
        }
        trq::SleepFor(pause);
    }
    return false;
}

// A line of the hand-written operations: only with log_database.
void DbLog(const std::string& line) {
    if (log_database) std::cout << line << std::endl;
}

// A line of the generic operations: always.
void AlwaysLog(const std::string& line) { std::cout << line << std::endl; }

boost::posix_time::ptime LocalNow() { return boost::posix_time::second_clock::local_time(); }

// Rows whose dates cannot be read: door grants are left out (an update of a
// grant must not overwrite the front end's value); every other record reads
// such a date as empty, so one bad row never hides an alarm or the rest of a
// list.
template <class T>
constexpr db::BadRow BadRowPolicy() {
    if constexpr (std::is_same_v<T, door_user> || std::is_same_v<T, door_user_view>) {
        return db::BadRow::kSkip;
    } else {
        return db::BadRow::kEmptyTime;
    }
}

template <class T>
db::RowErrorHandler BadRowLogger() {
    return [](const std::exception& e) {
        DbLog(std::string("unreadable value in a row of ") + db::Traits<T>::kTable + ": " + e.what());
    };
}

template <class T>
std::vector<boost::shared_ptr<T>> Select(db::Connection& c, const std::string& clause, const db::Params& params) {
    return db::Query<T>(c, clause, params, BadRowPolicy<T>(), BadRowLogger<T>());
}

std::vector<boost::shared_ptr<alert>> OpenAlerts(db::Connection& c, unsigned int data_id, int level,
                                                 const std::string& signal_id, unsigned short index) {
    return Select<alert>(c,
                         "WHERE \"alert\".\"data_id\"=? AND \"alert\".\"level\"=? AND \"alert\".\"signal_id\"=? "
                         "AND \"alert\".\"signal_index\"=? AND \"alert\".\"end_status\"=?",
                         {std::int64_t(data_id), std::int64_t(level), signal_id, std::int64_t(index % 1000),
                          std::int64_t(0)});
}

template <class T>
unsigned int SaveInto(db::Database& file, std::chrono::milliseconds pause, T& record) {
    const bool ok = Retry(
        pause,
        [&] {
            db::Transaction tx(file);
            db::Persist(tx.connection(), record);
            tx.Commit();
            return true;
        },
        [](const std::exception& e, bool is_db) {
            AlwaysLog(std::string(is_db ? "SaveObject odb::exception:" : "SaveObject std::exception:") + e.what());
        });
    if (!ok) record.id = 0;  // an insert whose commit failed must not leave its id behind
    return ok ? record.id : 0;
}

}  // namespace

DatabaseHelper::DatabaseHelper() : DatabaseHelper("TRQDevice.db", "TRQDevice_history.db") {}

DatabaseHelper::DatabaseHelper(const std::string& main_path, const std::string& history_path, int busy_timeout_ms)
    : main_db(std::make_shared<db::Database>(main_path, kOpenFlags, std::string(), busy_timeout_ms)),
      history_db(std::make_shared<db::Database>(history_path, kOpenFlags, std::string(), busy_timeout_ms)) {}

DatabaseHelper::~DatabaseHelper() {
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
    std::lock_guard<std::mutex> lock(main_mutex);
    std::vector<boost::shared_ptr<T>> result;
    Retry(
        kPause,
        [&] {
            db::Transaction tx(*main_db);
            auto rows = limit == -1 ? Select<T>(tx.connection(), "order by id asc", {})
                                    : Select<T>(tx.connection(), "order by id desc limit ?,?",
                                                {std::int64_t(offset), std::int64_t(limit)});
            tx.Commit();
            result = std::move(rows);
            return true;
        },
        [](const std::exception& e, bool) { std::cerr << "GetAllObjects: odb::exception:" << e.what() << std::flush; });
    return result;
}

template <class T>
boost::shared_ptr<T> DatabaseHelper::GetObject(int id) {
    std::lock_guard<std::mutex> lock(main_mutex);
    boost::shared_ptr<T> result;
    Retry(
        kPause,
        [&] {
            db::Transaction tx(*main_db);
            auto rows = Select<T>(tx.connection(), "WHERE " + db::Q<T>("id") + "=?",
                                  {std::int64_t(static_cast<std::uint32_t>(id))});
            if (!rows.empty()) {
                result = rows.front();
                return true;
            }
            tx.Commit();
            return false;
        },
        [id](const std::exception& e, bool) {
            AlwaysLog("GetObject:" + std::to_string(id) + " odb::exception:" + e.what());
        });
    return result;
}

template <class T>
unsigned int DatabaseHelper::SaveObject(T& record) {
    std::lock_guard<std::mutex> lock(main_mutex);
    return SaveInto(*main_db, kSavePause, record);
}

template <class T>
unsigned int DatabaseHelper::SaveHistoryObject(T& record) {
    std::lock_guard<std::mutex> lock(history_mutex);
    return SaveInto(*history_db, kPause, record);
}

template <class T>
void DatabaseHelper::UpdateObject(const boost::shared_ptr<T>& record) {
    if (!record) return;
    std::lock_guard<std::mutex> lock(main_mutex);
    try {
        db::Transaction tx(*main_db);
        db::Update(tx.connection(), *record);
        tx.Commit();
    } catch (const std::exception& e) {
        AlwaysLog(std::string("UpdateObject ") + e.what());
    }
}

template <class T>
void DatabaseHelper::EraseObject(int id) {
    std::lock_guard<std::mutex> lock(main_mutex);
    Retry(
        kPause,
        [&] {
            db::Transaction tx(*main_db);
            db::Erase<T>(tx.connection(), static_cast<std::uint32_t>(id));
            tx.Commit();
            return true;
        },
        [id](const std::exception& e, bool) {
            AlwaysLog("EraseObject:" + std::to_string(id) + " odb::exception:" + e.what());
        });
}

#define TRQ_DB_GENERIC(T)                                                                   \
    template std::vector<boost::shared_ptr<T>> DatabaseHelper::GetAllObjects<T>(int, int); \
    template boost::shared_ptr<T> DatabaseHelper::GetObject<T>(int);                       \
    template unsigned int DatabaseHelper::SaveObject<T>(T&);                               \
    template unsigned int DatabaseHelper::SaveHistoryObject<T>(T&);                        \
    template void DatabaseHelper::UpdateObject<T>(const boost::shared_ptr<T>&);            \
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

// ---- alarms ----

bool DatabaseHelper::HasAlert(unsigned int data_id, int level, const std::string& signal_id, unsigned short index) {
    std::lock_guard<std::mutex> lock(main_mutex);
    bool found = false;
    Retry(
        kPause,
        [&] {
            db::Transaction tx(*main_db);
            found = !OpenAlerts(tx.connection(), data_id, level, signal_id, index).empty();
            return true;
        },
        [](const std::exception& e, bool) { DbLog(std::string("HasAlert ") + e.what()); });
    return found;
}

int DatabaseHelper::AddAlert(unsigned int data_id, int level, const std::string& signal_name,
                             const std::string& signal_id, const std::string& subject, unsigned short index) {
    std::cout << "DatabaseHelper::AddAlert " << data_id << " level:" << level << " signal_name:" << signal_name
              << " signal_id:" << signal_id << std::endl;
    if (level == 0 || signal_name.empty() || signal_id.empty()) return 0;
    std::cout << "DatabaseHelper::AddAlert " << data_id << std::endl;

    // The check and the insert are one transaction under one hold of the lock,
    // so concurrent raises of one alarm open one row.
    std::lock_guard<std::mutex> lock(main_mutex);
    bool already_open = false;
    unsigned int stored_id = 0;
    const bool ok = Retry(
        kSavePause,
        [&] {
            db::Transaction tx(*main_db, true);
            if (!OpenAlerts(tx.connection(), data_id, level, signal_id, index).empty()) {
                already_open = true;
                return true;
            }
            alert a;
            a.data_id = data_id;
            a.level = level;
            a.signal_name = signal_name;
            a.signal_id = signal_id;
            a.subject = subject;
            a.signal_index = index % 1000;
            a.status = 0;
            a.end_status = 0;
            a.added_datetime = LocalNow();
            db::Persist(tx.connection(), a);
            tx.Commit();
            stored_id = a.id;
            return true;
        },
        [](const std::exception& e, bool is_db) {
            AlwaysLog(std::string(is_db ? "SaveObject odb::exception:" : "SaveObject std::exception:") + e.what());
        });
    if (!ok) return 0;  // not stored: the engine raises it again at its next check
    if (!already_open) AlertNotifier::Instance().Enqueue(static_cast<int>(stored_id));
    return 1;
}

int DatabaseHelper::RestoreAlert(unsigned int data_id, int level, const std::string& signal_id,
                                 unsigned short index) {
    if (log_database) {
        std::cout << "DatabaseHelper::RestoreAlert " << data_id << " level:" << level << " signal_id:" << signal_id
                  << " index:" << index << std::endl;
    }
    if (level == 0 || signal_id.empty()) return 0;

    std::lock_guard<std::mutex> lock(main_mutex);
    unsigned int last_ended = 0;
    const bool ok = Retry(
        kPause,
        [&] {
            db::Transaction tx(*main_db, true);
            unsigned int last = 0;
            for (const auto& row : OpenAlerts(tx.connection(), data_id, level, signal_id, index)) {
                row->end_status = 3;
                row->restore_datetime = LocalNow();
                db::Update(tx.connection(), *row);
                last = row->id;
            }
            tx.Commit();
            last_ended = last;
            return true;
        },
        [](const std::exception& e, bool) { DbLog(std::string("RestoreAlert ") + e.what()); });
    if (!ok) return 0;
    if (last_ended != 0) AlertNotifier::Instance().Enqueue(static_cast<int>(last_ended));
    return 1;
}

int DatabaseHelper::AddEventAlert(unsigned int data_id, const std::string& signal_name, const std::string& subject) {
    alert a;
    a.data_id = data_id;
    a.level = 1;
    a.signal_name = signal_name;
    a.signal_id = "1";
    a.subject = subject;
    a.signal_index = 1;
    a.added_datetime = LocalNow();
    return SaveObject(a) != 0 ? 1 : 0;
}

std::vector<boost::shared_ptr<alert>> DatabaseHelper::GetAlertList(int status, int offset) {
    std::lock_guard<std::mutex> lock(main_mutex);
    std::vector<boost::shared_ptr<alert>> result;
    Retry(
        kPause,
        [&] {
            db::Transaction tx(*main_db);
            auto rows = status == 0 ? Select<alert>(tx.connection(), "order by id desc limit ?,20",
                                                    {std::int64_t(offset)})
                                    : Select<alert>(tx.connection(),
                                                    "WHERE \"alert\".\"status\"=? order by id desc limit ?,20",
                                                    {std::int64_t(0), std::int64_t(offset)});
            tx.Commit();
            result = std::move(rows);
            return true;
        },
        [](const std::exception& e, bool is_db) {
            DbLog(std::string(is_db ? "GetAlertList: odb::exception" : "GetAlertList: std::exception") + e.what());
        });
    return result;
}

int NotifyAlertUpload(int id) {
    std::cout << "in AddAlert" << std::endl;
    const std::string url =
        "http://127.0.0.1:" + std::to_string(web_port) + "/welcome/upload_alert/id/" + std::to_string(id);
    if (log_database) std::cout << url << " start " << std::endl;
    {
        HttpTool http;
        http.Get(url, "");
    }
    std::cout << url << " done " << std::endl;
    return 0;
}

// ---- configuration keys ----

std::string DatabaseHelper::GetConfigKey(const std::string& key) {
    std::lock_guard<std::mutex> lock(main_mutex);
    std::string value;
    Retry(
        kPause,
        [&] {
            db::Transaction tx(*main_db);
            auto rows = Select<config>(tx.connection(), "WHERE \"config\".\"key\"=?", {key});
            if (!rows.empty()) {
                value = rows.front()->value;
                return true;
            }
            config c;
            c.key = key;
            db::Persist(tx.connection(), c);
            tx.Commit();
            return false;  // read it again after the pause
        },
        [](const std::exception& e, bool is_db) {
            DbLog(std::string(is_db ? "GetConfigKey: odb::exception" : "GetConfigKey: std::exception") + e.what());
        });
    return value;
}

int DatabaseHelper::SetConfigKey(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> lock(main_mutex);
    const bool ok = Retry(
        kPause,
        [&] {
            db::Transaction tx(*main_db, true);
            auto rows = Select<config>(tx.connection(), "WHERE \"config\".\"key\"=?", {key});
            if (!rows.empty()) {
                rows.front()->value = value;
                db::Update(tx.connection(), *rows.front());
            } else {
                config c;
                c.key = key;
                c.value = value;
                db::Persist(tx.connection(), c);
            }
            tx.Commit();
            return true;
        },
        [](const std::exception& e, bool) { DbLog(std::string("SetConfigKey: odb::exception") + e.what()); });
    return ok ? 1 : 0;
}

// ---- device rows ----

int DatabaseHelper::AddDevice(unsigned int data_id, int dev_type, int port, const std::string& model,
                              const std::string& extra_para) {
    std::lock_guard<std::mutex> lock(main_mutex);
    const bool ok = Retry(
        kPause,
        [&] {
            db::Transaction tx(*main_db);
            device d;
            d.data_id = data_id;
            d.dev_type = dev_type;
            d.port = port;
            d.model = model;
            d.extra_para = extra_para;
            db::Persist(tx.connection(), d);
            tx.Commit();
            return true;
        },
        [](const std::exception& e, bool) { DbLog(std::string("AddDevice: odb::exception") + e.what()); });
    return ok ? 1 : 0;
}

void DatabaseHelper::RemoveDeviceTypePort(int dev_type, int port) {
    std::lock_guard<std::mutex> lock(main_mutex);
    Retry(
        kPause,
        [&] {
            db::Transaction tx(*main_db);
            db::EraseQuery<device>(tx.connection(), "WHERE \"device\".\"dev_type\"=? AND \"device\".\"port\"=?",
                                   {std::int64_t(dev_type), std::int64_t(port)});
            tx.Commit();
            return true;
        },
        [](const std::exception& e, bool) { DbLog(std::string("RemoveDeviceTypePort: std::exception") + e.what()); });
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
    std::lock_guard<std::mutex> lock(main_mutex);
    Retry(
        kPause,
        [&] {
            db::Transaction tx(*main_db);
            db::EraseQuery<device>(tx.connection(), clause, params);
            tx.Commit();
            return true;
        },
        [](const std::exception& e, bool) {
            DbLog(std::string("RemoveDeviceNotInRange: std::exception") + e.what());
        });
}

boost::shared_ptr<device> DatabaseHelper::GetDevice(unsigned int data_id) {
    std::lock_guard<std::mutex> lock(main_mutex);
    boost::shared_ptr<device> result;
    Retry(
        kPause,
        [&] {
            db::Transaction tx(*main_db);
            auto rows = Select<device>(tx.connection(), "WHERE \"device\".\"data_id\"=?", {std::int64_t(data_id)});
            if (!rows.empty()) {
                result = rows.front();
                return true;
            }
            tx.Commit();
            return false;
        },
        [](const std::exception& e, bool) { DbLog(std::string("GetDevice: std::exception") + e.what()); });
    return result;
}

boost::shared_ptr<device> DatabaseHelper::GetDeviceByDataId(unsigned int data_id) {
    boost::shared_ptr<device> result;
    Retry(
        kPause,
        [&] {
            db::Transaction tx(*main_db);
            auto rows = Select<device>(tx.connection(), "WHERE \"device\".\"data_id\"=?", {std::int64_t(data_id)});
            tx.Commit();
            if (rows.empty()) return false;
            result = rows.front();
            return true;
        },
        [data_id](const std::exception& e, bool) {
            DbLog("odb::Exception in DatabaseHelper data_id:" + std::to_string(data_id) +
                  " GetDeviceByDataId:" + e.what());
        });
    return result;
}

int DatabaseHelper::UpdateDeviceThreshold(const std::string& device_id, const std::string& threshold_setting) {
    std::lock_guard<std::mutex> lock(main_mutex);
    const bool ok = Retry(
        kPause,
        [&] {
            db::Transaction tx(*main_db, true);
            auto rows = Select<device>(tx.connection(), "WHERE \"device\".\"device_id\"=?", {device_id});
            if (!rows.empty()) {
                rows.front()->threshold_setting = threshold_setting;
                db::Update(tx.connection(), *rows.front());
            }
            tx.Commit();
            return true;
        },
        [](const std::exception& e, bool) { DbLog(std::string("UpdateDeviceThreshold") + e.what()); });
    return ok ? 1 : 0;
}

// ---- model threshold rule sets and linkage rules ----

std::vector<boost::shared_ptr<device_threshold>> DatabaseHelper::GetGlobalDeviceTypeThreshold(
    const std::string& dev_type) {
    std::vector<boost::shared_ptr<device_threshold>> result;
    Retry(
        kPause,
        [&] {
            db::Transaction tx(*main_db);
            auto rows = Select<device_threshold>(tx.connection(), "WHERE \"device_threshold\".\"dev_type\"=?",
                                                 {dev_type});
            tx.Commit();
            result = std::move(rows);
            return true;
        },
        [&dev_type](const std::exception& e, bool) {
            DbLog("GetGlobalDeviceTypeThreshold: dev_type:" + dev_type + " odb::exception:{}" + e.what());
        });
    return result;
}

boost::shared_ptr<device_threshold> DatabaseHelper::GetDeviceTypeThresholdVar(const std::string& dev_type,
                                                                              const std::string& var_name) {
    boost::shared_ptr<device_threshold> result;
    Retry(
        kPause,
        [&] {
            db::Transaction tx(*main_db);
            auto rows = Select<device_threshold>(
                tx.connection(), "WHERE \"device_threshold\".\"dev_type\"=? AND \"device_threshold\".\"var_name\"=?",
                {dev_type, var_name});
            if (!rows.empty()) {
                result = rows.front();
                return true;
            }
            tx.Commit();
            return false;
        },
        [&dev_type](const std::exception& e, bool) {
            DbLog("GetDeviceTypeThresholdVar: dev_type:" + dev_type + " odb::exception:{}" + e.what());
        });
    return result;
}

boost::shared_ptr<device_threshold> DatabaseHelper::SetDeviceTypeVarThreshold(const std::string& dev_type,
                                                                              const std::string& var_name,
                                                                              const std::string& setting) {
    boost::shared_ptr<device_threshold> result;
    Retry(
        kPause,
        [&] {
            // One write transaction from the look-up to the insert, so two
            // writers cannot both insert the pair.
            db::Transaction tx(*main_db, true);
            auto rows = Select<device_threshold>(
                tx.connection(), "WHERE \"device_threshold\".\"dev_type\"=? AND \"device_threshold\".\"var_name\"=?",
                {dev_type, var_name});
            boost::shared_ptr<device_threshold> row;
            if (!rows.empty()) {
                row = rows.front();
                row->setting = setting;
                db::Update(tx.connection(), *row);
            } else {
                row.reset(new device_threshold());
                row->dev_type = dev_type;
                row->var_name = var_name;
                row->setting = setting;
                db::Persist(tx.connection(), *row);
            }
            tx.Commit();
            result = row;
            return true;
        },
        [&dev_type](const std::exception& e, bool) {
            DbLog("SetDeviceTypeVarThreshold: dev_type:" + dev_type + " odb::exception:{}" + e.what());
        });
    return result;
}

std::vector<boost::shared_ptr<device_dynamic_config>> DatabaseHelper::GetDeviceDynamicConfig(unsigned int data_id) {
    std::vector<boost::shared_ptr<device_dynamic_config>> result;
    Retry(
        kPause,
        [&] {
            db::Transaction tx(*main_db);
            auto rows = Select<device_dynamic_config>(tx.connection(), "WHERE \"device_dynamic_config\".\"data_id\"=?",
                                                      {std::int64_t(data_id)});
            tx.Commit();
            result = std::move(rows);
            return true;
        },
        [data_id](const std::exception& e, bool) {
            DbLog("odb::Exception in DatabaseHelper data_id:" + std::to_string(data_id) +
                  " GetDeviceDynamicConfig:" + e.what());
        });
    return result;
}

// ---- door-access data ----

int DatabaseHelper::GetDoorOpenStatus(unsigned int data_id) {
    const bool open = Retry(
        kPause,
        [&] {
            db::Transaction tx(*main_db);
            auto rows = Select<door_record>(
                tx.connection(),
                "WHERE \"door_record\".\"action\"=? AND \"door_record\".\"data_id\"=? order by id desc limit 1",
                {std::string(kDoorEventAction), std::int64_t(data_id)});
            if (!rows.empty() && rows.front()->desc == kDoorOpened) return true;
            tx.Commit();
            return false;
        },
        [data_id](const std::exception& e, bool) {
            DbLog("odb::Exception in DatabaseHelper data_id:" + std::to_string(data_id) + " GetDoorOpenStatus:" +
                  e.what());
        });
    return open ? 1 : 0;
}

boost::shared_ptr<jg_user> DatabaseHelper::GetUserByAccessId(const std::string& card_no) {
    boost::shared_ptr<jg_user> result;
    Retry(
        kPause,
        [&] {
            db::Transaction tx(*main_db);
            auto rows = Select<jg_user>(tx.connection(), "WHERE \"user\".\"card_no\"=?", {card_no});
            if (!rows.empty()) {
                result = rows.front();
                return true;
            }
            tx.Commit();
            return false;
        },
        [&card_no](const std::exception& e, bool) {
            DbLog("GetUserByAccessId:" + card_no + " boost::exception:" + e.what());
        });
    return result;
}

std::vector<boost::shared_ptr<door_user_view>> DatabaseHelper::GetDoorUser(unsigned int data_id,
                                                                           const std::vector<std::string>& statuses) {
    std::string clause =
        "WHERE \"door_user\".\"data_id\"=? AND \"user\".\"card_no\"!=? AND \"door_user\".\"card_control\"=? AND "
        "\"door_user\".\"status\" IN (";
    db::Params params{std::int64_t(data_id), std::string(), std::int64_t(std::int8_t(1))};
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        clause += i ? ",?" : "?";
        params.emplace_back(statuses[i]);
    }
    clause += ")";
    const auto log = [data_id](const std::exception& e) {
        DbLog("GetDoorUser:" + std::to_string(data_id) + " boost::exception:" + e.what());
    };
    std::vector<boost::shared_ptr<door_user_view>> result;
    Retry(
        kPause,
        [&] {
            db::Transaction tx(*main_db);
            auto rows = db::Query<door_user_view>(tx.connection(), clause, params, db::BadRow::kSkip, log);
            tx.Commit();
            result = std::move(rows);
            return true;
        },
        [&log](const std::exception& e, bool) { log(e); });
    return result;
}
