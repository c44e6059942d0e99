// The mapping of the records and views of db/Records.h onto SQLite tables.
// Stored forms are fixed by the files shared with the web front end: table and
// column names and order, "id" bound as NULL on insert and read back into the
// object, 32-bit unsigned values bound as non-negative 64-bit integers,
// date-times as text (db/DateTime.h) or NULL, the history sample as one
// fixed-size blob.
//
// Every operation runs inside a Transaction the caller has begun on the file
// that holds the table, and throws db::exception (or a date error on load);
// retries and logging belong to DatabaseHelper.
#pragma once

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "db/DateTime.h"
#include "db/Records.h"
#include "db/Sqlite.h"

namespace db {

// A bound parameter of a condition: an integer (any width) or a text.
using Param = std::variant<std::int64_t, std::string>;
using Params = std::vector<Param>;

template <class T, class M>
struct Column {
    const char* name;  // column name, or the selected expression of a view
    M T::*member;
};

template <class T, class M>
constexpr Column<T, M> Col(const char* name, M T::*member) {
    return {name, member};
}

// Per class: kTable (records) or kSelect (views) and Columns() in column order.
template <class T>
struct Traits;

#define TRQ_DB_RECORD(T, table, ...)                                   \
    template <>                                                        \
    struct Traits<T> {                                                 \
        static constexpr bool kView = false;                           \
        static constexpr const char* kTable = table;                   \
        static auto Columns() { return std::make_tuple(__VA_ARGS__); } \
    };

TRQ_DB_RECORD(device, "device", Col("id", &device::id), Col("data_id", &device::data_id),
              Col("dev_type", &device::dev_type), Col("port", &device::port),
              Col("device_name", &device::device_name), Col("model", &device::model),
              Col("device_id", &device::device_id), Col("extra_para", &device::extra_para),
              Col("threshold_setting", &device::threshold_setting))
TRQ_DB_RECORD(config, "config", Col("id", &config::id), Col("key", &config::key),
              Col("value", &config::value))
TRQ_DB_RECORD(alert, "alert", Col("id", &alert::id), Col("data_id", &alert::data_id),
              Col("level", &alert::level), Col("signal_name", &alert::signal_name),
              Col("signal_id", &alert::signal_id), Col("subject", &alert::subject),
              Col("signal_index", &alert::signal_index), Col("status", &alert::status),
              Col("end_status", &alert::end_status), Col("added_datetime", &alert::added_datetime),
              Col("restore_datetime", &alert::restore_datetime))
TRQ_DB_RECORD(device_threshold, "device_threshold", Col("id", &device_threshold::id),
              Col("dev_type", &device_threshold::dev_type), Col("var_name", &device_threshold::var_name),
              Col("setting", &device_threshold::setting))
TRQ_DB_RECORD(device_history, "device_history", Col("id", &device_history::id),
              Col("data_id", &device_history::data_id), Col("original_data", &device_history::original_data),
              Col("added_datetime", &device_history::added_datetime))
TRQ_DB_RECORD(door_record, "door_record", Col("id", &door_record::id), Col("data_id", &door_record::data_id),
              Col("user_id", &door_record::user_id), Col("card_no", &door_record::card_no),
              Col("action", &door_record::action), Col("desc", &door_record::desc),
              Col("added_datetime", &door_record::added_datetime))
TRQ_DB_RECORD(jg_user, "user", Col("id", &jg_user::id), Col("card_no", &jg_user::card_no),
              Col("username", &jg_user::username), Col("full_name", &jg_user::full_name))
TRQ_DB_RECORD(door_user, "door_user", Col("id", &door_user::id), Col("data_id", &door_user::data_id),
              Col("user_id", &door_user::user_id), Col("status", &door_user::status),
              Col("down_datetime", &door_user::down_datetime), Col("expire_date", &door_user::expire_date),
              Col("card_control", &door_user::card_control))
TRQ_DB_RECORD(device_dynamic_config, "device_dynamic_config", Col("id", &device_dynamic_config::id),
              Col("data_id", &device_dynamic_config::data_id),
              Col("dc_name", &device_dynamic_config::dc_name),
              Col("dc_script", &device_dynamic_config::dc_script),
              Col("dc_config", &device_dynamic_config::dc_config),
              Col("ac_config", &device_dynamic_config::ac_config))
TRQ_DB_RECORD(spdev_protocol, "spdev_protocol", Col("id", &spdev_protocol::id),
              Col("dev_type", &spdev_protocol::dev_type), Col("category", &spdev_protocol::category),
              Col("driver", &spdev_protocol::driver), Col("active", &spdev_protocol::active),
              Col("alert_active", &spdev_protocol::alert_active))
TRQ_DB_RECORD(network_sp, "network_sp", Col("id", &network_sp::id), Col("ip", &network_sp::ip),
              Col("port", &network_sp::port))
TRQ_DB_RECORD(alarmblockdescription, "alarmblockdescription", Col("id", &alarmblockdescription::id),
              Col("data_id", &alarmblockdescription::data_id),
              Col("var_name", &alarmblockdescription::var_name))
#undef TRQ_DB_RECORD

template <>
struct Traits<alert_count> {
    static constexpr bool kView = true;
    static constexpr const char* kFrom = "FROM \"alert\"";
    static auto Columns() { return std::make_tuple(Col("count(\"alert\".\"id\")", &alert_count::count)); }
};

template <>
struct Traits<device_history_count> {
    static constexpr bool kView = true;
    static constexpr const char* kFrom = "FROM \"device_history\"";
    static auto Columns() {
        return std::make_tuple(Col("count(\"device_history\".\"id\")", &device_history_count::count));
    }
};

template <>
struct Traits<door_user_view> {
    static constexpr bool kView = true;
    static constexpr const char* kFrom =
        "FROM \"door_user\" INNER JOIN \"user\" ON \"user\".\"id\"=\"door_user\".\"user_id\"";
    static auto Columns() {
        return std::make_tuple(Col("\"door_user\".\"id\"", &door_user_view::id),
                               Col("\"door_user\".\"user_id\"", &door_user_view::user_id),
                               Col("\"user\".\"card_no\"", &door_user_view::card_no),
                               Col("\"door_user\".\"status\"", &door_user_view::status),
                               Col("\"door_user\".\"expire_date\"", &door_user_view::expire_date));
    }
};

// ---- values: how each member type is bound and read back ----

inline void BindValue(Statement& s, int i, std::uint32_t v) {
    s.BindInt64(i, static_cast<std::int64_t>(v));
}
inline void BindValue(Statement& s, int i, std::int32_t v) {
    s.BindInt64(i, v);
}
inline void BindValue(Statement& s, int i, std::int8_t v) {
    s.BindInt64(i, v);
}
inline void BindValue(Statement& s, int i, bool v) {
    s.BindInt64(i, v ? 1 : 0);
}
inline void BindValue(Statement& s, int i, const std::string& v) {
    s.BindText(i, v);
}
inline void BindValue(Statement& s, int i, const boost::posix_time::ptime& v) {
    if (v.is_not_a_date_time()) {
        s.BindNull(i);
    } else {
        s.BindText(i, DateTimeToText(v));  // throws special_value for an infinity
    }
}
inline void BindValue(Statement& s, int i, const nullable<boost::posix_time::ptime>& v) {
    if (v.null()) {
        s.BindNull(i);
    } else {
        BindValue(s, i, v.get());
    }
}
template <std::size_t N>
void BindValue(Statement& s, int i, const std::array<unsigned char, N>& v) {
    s.BindBlob(i, v.data(), N);
}

inline void ReadValue(const Statement& s, int c, std::uint32_t& v) {
    v = static_cast<std::uint32_t>(s.Int64(c));
}
inline void ReadValue(const Statement& s, int c, std::int32_t& v) {
    v = static_cast<std::int32_t>(static_cast<std::uint32_t>(s.Int64(c)));
}
inline void ReadValue(const Statement& s, int c, std::int8_t& v) {
    v = static_cast<std::int8_t>(static_cast<std::uint8_t>(s.Int64(c)));
}
inline void ReadValue(const Statement& s, int c, bool& v) {
    v = s.Int64(c) != 0;
}
inline void ReadValue(const Statement& s, int c, std::string& v) {
    v = s.Text(c);
}
inline void ReadValue(const Statement& s, int c, boost::posix_time::ptime& v) {
    v = s.IsNull(c) ? boost::posix_time::ptime() : DateTimeFromText(s.Text(c));
}
inline void ReadValue(const Statement& s, int c, nullable<boost::posix_time::ptime>& v) {
    if (s.IsNull(c)) {
        v.reset();
    } else {
        v.set(DateTimeFromText(s.Text(c)));
    }
}
template <std::size_t N>
void ReadValue(const Statement& s, int c, std::array<unsigned char, N>& v) {
    if (s.IsNull(c)) {
        v.fill(0);
        return;
    }
    const void* p = s.Blob(c);
    const std::size_t n = std::min(s.Bytes(c), N);
    if (p && n) std::memcpy(v.data(), p, n);
}

// ---- statement texts ----

template <class Tuple, class F, std::size_t... I>
void ForEachColumnImpl(const Tuple& t, F&& f, std::index_sequence<I...>) {
    (f(std::integral_constant<std::size_t, I>(), std::get<I>(t)), ...);
}

// Calls f(index, column) for every column in order.
template <class T, class F>
void ForEachColumn(F&& f) {
    const auto cols = Traits<T>::Columns();
    ForEachColumnImpl(cols, std::forward<F>(f),
                      std::make_index_sequence<std::tuple_size<decltype(cols)>::value>());
}

inline std::string Quote(const char* name) {
    return std::string("\"") + name + "\"";
}

template <class T>
const std::string& SelectSql() {
    static const std::string sql = [] {
        std::string s = "SELECT ";
        bool first = true;
        ForEachColumn<T>([&](auto, const auto& col) {
            if (!first) s += ",";
            first = false;
            if constexpr (Traits<T>::kView) {
                s += col.name;
            } else {
                s += Quote(Traits<T>::kTable) + "." + Quote(col.name);
            }
        });
        if constexpr (Traits<T>::kView) {
            s += std::string(" ") + Traits<T>::kFrom;
        } else {
            s += " FROM " + Quote(Traits<T>::kTable);
        }
        return s;
    }();
    return sql;
}

template <class T>
const std::string& InsertSql() {
    static const std::string sql = [] {
        std::string names, marks;
        ForEachColumn<T>([&](auto, const auto& col) {
            if (!names.empty()) {
                names += ",";
                marks += ",";
            }
            names += Quote(col.name);
            marks += "?";
        });
        return "INSERT INTO " + Quote(Traits<T>::kTable) + " (" + names + ") VALUES (" + marks + ")";
    }();
    return sql;
}

template <class T>
const std::string& UpdateSql() {
    static const std::string sql = [] {
        std::string sets;
        ForEachColumn<T>([&](auto idx, const auto& col) {
            if constexpr (decltype(idx)::value > 0) {
                if (!sets.empty()) sets += ",";
                sets += Quote(col.name) + "=?";
            }
        });
        return "UPDATE " + Quote(Traits<T>::kTable) + " SET " + sets + " WHERE \"id\"=?";
    }();
    return sql;
}

// "table"."column" for conditions.
template <class T>
std::string Q(const char* column) {
    return Quote(Traits<T>::kTable) + "." + Quote(column);
}

inline void BindParams(Statement& st, const Params& params, int first = 1) {
    int i = first;
    for (const auto& p : params) {
        if (const auto* n = std::get_if<std::int64_t>(&p)) {
            st.BindInt64(i++, *n);
        } else {
            st.BindText(i++, std::get<std::string>(p));
        }
    }
}

// Called with the error of a value that cannot be read (a malformed
// date-time text).
using RowErrorHandler = std::function<void(const std::exception&)>;

// What a query does with a row holding a value that cannot be read.
enum class BadRow {
    kThrow,      // the error propagates (the plain mapping)
    kSkip,       // the row is left out, the handler is told
    kEmptyTime,  // the value reads as empty (null, not-a-date-time), the handler is told
};

template <class T>
void ReadRow(const Statement& st, T& obj, BadRow policy, const RowErrorHandler& on_bad) {
    ForEachColumn<T>([&](auto idx, const auto& col) {
        auto& member = obj.*(col.member);
        if (policy != BadRow::kEmptyTime) {
            ReadValue(st, static_cast<int>(idx), member);
            return;
        }
        try {
            ReadValue(st, static_cast<int>(idx), member);
        } catch (const std::exception& e) {
            member = std::decay_t<decltype(member)>();
            if (on_bad) on_bad(e);
        }
    });
}

// ---- operations ----

// SELECT of every column, followed by one blank and the clause when not empty.
template <class T>
std::vector<boost::shared_ptr<T>> Query(Connection& c, const std::string& clause = {},
                                        const Params& params = {}, BadRow policy = BadRow::kThrow,
                                        const RowErrorHandler& on_bad = nullptr) {
    Statement st(c.handle(), clause.empty() ? SelectSql<T>() : SelectSql<T>() + " " + clause);
    BindParams(st, params);
    std::vector<boost::shared_ptr<T>> rows;
    while (st.Step()) {
        auto obj = boost::shared_ptr<T>(new T());
        if (policy == BadRow::kSkip) {
            try {
                ReadRow(st, *obj, policy, on_bad);
            } catch (const std::exception& e) {
                if (on_bad) on_bad(e);
                continue;
            }
        } else {
            ReadRow(st, *obj, policy, on_bad);
        }
        rows.push_back(std::move(obj));
    }
    return rows;
}

// Inserts obj as a new row; the file assigns the id, which is written into obj.
template <class T>
void Persist(Connection& c, T& obj) {
    Statement st(c.handle(), InsertSql<T>());
    ForEachColumn<T>([&](auto idx, const auto& col) {
        if constexpr (decltype(idx)::value == 0) {
            st.BindNull(1);
        } else {
            BindValue(st, static_cast<int>(idx) + 1, obj.*(col.member));
        }
    });
    st.Step();
    if (c.Changes() == 0) throw object_already_persistent();
    obj.id = static_cast<std::uint32_t>(c.LastInsertRowid());
}

// Writes every column but "id" to the row with obj's id, each in the
// mapping's own form: a value read as empty would overwrite the stored one
// (see ReadPolicy).
template <class T>
void Update(Connection& c, const T& obj) {
    Statement st(c.handle(), UpdateSql<T>());
    int last = 0;
    ForEachColumn<T>([&](auto idx, const auto& col) {
        if constexpr (decltype(idx)::value > 0) {
            BindValue(st, static_cast<int>(idx), obj.*(col.member));
            last = static_cast<int>(idx);
        }
    });
    st.BindInt64(last + 1, obj.id);
    st.Step();
    if (c.Changes() == 0) throw object_not_persistent();
}

// The column of a member listed in Traits<T>.
template <class T, class M>
const char* ColumnName(M T::*member) {
    const char* name = nullptr;
    ForEachColumn<T>([&](auto, const auto& col) {
        if constexpr (std::is_same_v<std::decay_t<decltype(col.member)>, M T::*>) {
            if (col.member == member) name = col.name;
        }
    });
    if (!name) throw exception("member is not a column");
    return name;
}

// Writes only the given members to the row with obj's id; every other column
// keeps exactly what it holds, also a value the mapping could not read.
template <class T, class... M>
void UpdateColumns(Connection& c, const T& obj, M T::*... members) {
    static_assert(sizeof...(members) > 0, "no column to write");
    std::string sets;
    ((sets += (sets.empty() ? "" : ",") + Quote(ColumnName(members)) + "=?"), ...);
    Statement st(c.handle(), "UPDATE " + Quote(Traits<T>::kTable) + " SET " + sets + " WHERE \"id\"=?");
    int i = 0;
    (BindValue(st, ++i, obj.*members), ...);
    st.BindInt64(i + 1, obj.id);
    st.Step();
    if (c.Changes() == 0) throw object_not_persistent();
}

// How the daemon reads a row holding a value it cannot read (a date-time the
// front end wrote in another form). The choice shows on updates: a record that
// is written back whole (Update: door grants, through UpdateObject) would
// store the emptied value over the front end's text, so such rows are left out
// (the grant view too, as its callers expect). Every other record is changed
// only column by column (UpdateColumns) and never written back whole, so its
// unreadable value reads as empty and one bad row hides neither an alarm nor
// the rest of a list.
template <class T>
constexpr BadRow ReadPolicy() {
    if constexpr (std::is_same_v<T, door_user> || std::is_same_v<T, door_user_view>) {
        return BadRow::kSkip;
    } else {
        return BadRow::kEmptyTime;
    }
}

template <class T>
void Erase(Connection& c, std::uint32_t id) {
    Statement st(c.handle(), "DELETE FROM " + Quote(Traits<T>::kTable) + " WHERE \"id\"=?");
    st.BindInt64(1, id);
    st.Step();
    if (c.Changes() != 1) throw object_not_persistent();
}

// DELETE FROM the table followed by the clause; the number of rows deleted.
template <class T>
unsigned long long EraseQuery(Connection& c, const std::string& clause = {}, const Params& params = {}) {
    const std::string base = "DELETE FROM " + Quote(Traits<T>::kTable);
    Statement st(c.handle(), clause.empty() ? base : base + " " + clause);
    BindParams(st, params);
    st.Step();
    return static_cast<unsigned long long>(c.Changes());
}

// The row with that id, or null.
template <class T>
boost::shared_ptr<T> Load(Connection& c, std::uint32_t id) {
    auto rows = Query<T>(c, "WHERE " + Q<T>("id") + "=?", {std::int64_t(id)});
    return rows.empty() ? boost::shared_ptr<T>() : rows.front();
}

}  // namespace db
