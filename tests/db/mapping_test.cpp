// The stored forms shared with the web front end: rows written by the sqlite3
// tool read back through DatabaseHelper exactly, and rows written through
// DatabaseHelper carry the same stored forms as the tool's.
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/date_time/gregorian/greg_year.hpp>

#include "db/DateTime.h"
#include "db/Mapping.h"
#include "tests/db/DbFixture.h"
#include "tests/db/RecordText.h"

namespace trq::test {
namespace {

using boost::posix_time::ptime;
using boost::posix_time::time_from_string;

// Yields the double-quoted column names of T in mapping order, without the one at index 0, which
// BothWays handles as the id. The order is part of the contract: values_sql is matched to this
// list by position. The quotes keep a name that is also an SQL keyword usable.
template <class T>
std::vector<std::string> DataColumns() {
    std::vector<std::string> cols;
    // The index arrives as a type that carries its value, so the test for index 0 is settled at
    // compile time.
    db::ForEachColumn<T>([&](auto idx, const auto& col) {
        if constexpr (decltype(idx)::value > 0) cols.push_back(std::string("\"") + col.name + "\"");
    });
    return cols;
}

// The separator goes in only once s holds text, so {"a","b"} with "," gives "a,b" and an empty
// list gives "".
std::string Join(const std::vector<std::string>& v, const std::string& sep) {
    std::string s;
    for (const auto& x : v) s += (s.empty() ? "" : sep) + x;
    return s;
}

// Builds an SQLite blob literal of exactly size bytes: head first, then zeros, and a head longer
// than size is cut. HexBlob({1, 2, 0xff}, 4) gives X'0102FF00'.
std::string HexBlob(const std::vector<unsigned char>& head, std::size_t size) {
    static const char* digits = "0123456789ABCDEF";
    std::string s = "X'";
    for (std::size_t i = 0; i < size; ++i) {
        const unsigned char b = i < head.size() ? head[i] : 0;
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s + "'";
}

class MappingTest : public DbTest {
protected:
    // Writes values_sql with the tool and expected through DatabaseHelper,
    // then checks both reads and both stored forms.
    template <class T>
    void BothWays(const std::string& values_sql, T expected) {
        // Picks the file, the reader and the save call. The conditionals that use it are ordinary
        // ones, so both SaveObject and SaveHistoryObject must compile for each record type passed
        // in.
        constexpr bool kHistory = std::is_same_v<T, device_history>;
        const std::string file = kHistory ? history_path : main_path;
        const std::string table = std::string("\"") + db::Traits<T>::kTable + "\"";
        // Names the table in each failure message; the checks below are shared by all record
        // types, so their position alone would not tell which record failed.
        SCOPED_TRACE(table);
        const auto cols = DataColumns<T>();

        SqliteTool(file, "INSERT INTO " + table + " (" + Join(cols, ",") + ") VALUES (" + values_sql + ")");
        // The highest id is taken as that of the row just inserted. A fixed 1 would not do,
        // because alert, device_history and door_user come through here twice and each pass leaves
        // two rows.
        const unsigned long a = std::stoul(SqliteTool(file, "SELECT max(\"id\") FROM " + table));
        expected.id = static_cast<std::uint32_t>(a);

        // The history file is read here through a helper whose main file it is.
        DatabaseHelper history_reader(history_path, history_path, 0);
        DatabaseHelper& reader = kHistory ? history_reader : *helper;
        const auto rows = reader.GetAllObjects<T>(0, -1);
        // A failed ASSERT leaves only this function, which keeps rows.back() off an empty vector;
        // the calling test goes on with its next record.
        ASSERT_FALSE(rows.empty());
        // Relies on the rows coming back with the newest id last. The expected record was given
        // the tool's id above, so the two texts can agree on the id as well.
        EXPECT_EQ(RecordText(*rows.back()), RecordText(expected));

        T copy = expected;
        copy.id = 5;  // ignored: the file assigns the id
        const unsigned int b = kHistory ? helper->SaveHistoryObject(copy) : helper->SaveObject(copy);
        // The tool's insert was the last one into this table, so the next id must follow it
        // directly. The saved object must also carry the new id, not the 5 it came with.
        EXPECT_EQ(b, a + 1);
        EXPECT_EQ(copy.id, b);

        std::vector<std::string> forms;
        // typeof gives the storage class and quote the exact literal, so values that print alike
        // still differ: integer:1 against text:'1', or null:NULL against text:''.
        for (const auto& c : cols) forms.push_back("typeof(" + c + ")||':'||quote(" + c + ")");
        const std::string select = "SELECT " + Join(forms, ",") + " FROM " + table + " WHERE \"id\"=";
        // The two rows have different ids but must match in all other columns; the id is not among
        // the selected forms.
        EXPECT_EQ(SqliteTool(file, select + std::to_string(a)), SqliteTool(file, select + std::to_string(b)));
    }
};

// In each block the SQL literals follow the column order of the mapping, while the members may be
// set in any order. Members left unset are checked too: their defaults must equal the literal at
// their place.
TEST_F(MappingTest, EveryRecordBothWays) {
    // Long enough that a text cut at a shorter fixed length would show in the comparison.
    const std::string long_text(600, 'S');
    const ptime t0 = time_from_string("2026-06-01 08:30:05");
    // The two times cover both stored forms: t0 has no fraction and is written without one, t1 has
    // a quarter second and is written with six digits, .250000.
    const ptime t1 = time_from_string("2026-06-01 08:30:05.250000");

    device d;
    // The largest 32-bit unsigned value. It must be stored as the positive 4294967295, not as -1.
    d.data_id = 4294967295u;
    d.dev_type = 2;
    d.port = 10003;
    d.device_name = "柜式空调";
    d.model = "rx4300-abc";
    d.device_id = "D-01";
    d.extra_para = "{\"addr\":1}";
    d.threshold_setting = long_text;
    BothWays(
        "4294967295,2,10003,'柜式空调','rx4300-abc','D-01','{\"addr\":1}','" + long_text + "'", d);

    config c;
    c.key = "b_mode";
    c.value = "dalvent";
    BothWays("'b_mode','dalvent'", c);

    alert al;
    al.data_id = 3000000000u;
    al.level = -2;
    al.signal_name = "温度过高";
    al.signal_id = "001";
    al.subject = long_text;
    al.signal_index = 5;
    al.status = 0;
    al.end_status = 3;
    al.added_datetime = t0;
    al.restore_datetime = t1;
    BothWays("3000000000,-2,'温度过高','001','" + long_text + "',5,0,3,'2026-06-01 08:30:05','2026-06-01 08:30:05.250000'",
             al);
    // An alert with no times set: both columns must be NULL, not empty text. The literals '', 1, 0
    // and 0 stand for the defaults of subject, signal_index, status and end_status.
    alert open;
    open.data_id = 1;
    open.level = 1;
    open.signal_name = "n";
    open.signal_id = "i";
    BothWays("1,1,'n','i','',1,0,0,NULL,NULL", open);

    device_threshold th;
    th.dev_type = "smart_device";
    th.var_name = "temp";
    th.setting = "[{\"type\":\"gt\"}]";
    BothWays("'smart_device','temp','[{\"type\":\"gt\"}]'", th);

    device_history h;
    h.data_id = 7;
    // Three bytes are set, but the whole buffer of kHistoryDataSize bytes is stored, so the
    // literal is padded with zeros to the same length.
    h.original_data[0] = 1;
    h.original_data[1] = 2;
    h.original_data[2] = 0xff;
    h.added_datetime = t0;
    BothWays("7," + HexBlob({1, 2, 0xff}, kHistoryDataSize) + ",'2026-06-01 08:30:05'", h);
    device_history h0;  // no time
    BothWays("0," + HexBlob({}, kHistoryDataSize) + ",NULL", h0);

    door_record r;
    r.data_id = 9;
    // Above the signed 32-bit range, so the user id of a door_record has to be handled as
    // unsigned; in door_user below it is signed and may be -5.
    r.user_id = 4000000000u;
    r.card_no = "0012345678";
    r.action = "开关门记录";
    r.desc = "开启";
    r.added_datetime = t1;
    BothWays("9,4000000000,'0012345678','开关门记录','开启','2026-06-01 08:30:05.250000'", r);

    jg_user u;
    u.card_no = "0012345678";
    u.username = "zhang";
    u.full_name = "张三";
    BothWays("'0012345678','zhang','张三'", u);

    door_user du;
    du.data_id = 9;
    du.user_id = -5;
    du.status = "待下发";
    du.expire_date = time_from_string("2027-01-01 00:00:00");
    du.card_control = -1;
    BothWays("9,-5,'待下发',NULL,'2027-01-01 00:00:00',-1", du);
    // The second pass changes the unset time to a set one and card_control from -1 to 1, so NULL
    // and a value are both tried in the same column.
    du.down_datetime = t0;
    du.card_control = 1;
    BothWays("9,-5,'待下发','2026-06-01 08:30:05','2027-01-01 00:00:00',1", du);

    device_dynamic_config dc;
    dc.data_id = 11;
    dc.dc_name = "total";
    dc.dc_script = "d1.a+d2.b";
    dc.dc_config = "[]";
    dc.ac_config = "[{}]";
    BothWays("11,'total','d1.a+d2.b','[]','[{}]'", dc);

    spdev_protocol sp;
    sp.dev_type = 2;
    sp.category = "ups";
    sp.driver = "ups_drv";
    // Flags are stored as the integers 1 and 0, not as text.
    sp.active = true;
    sp.alert_active = false;
    BothWays("2,'ups','ups_drv',1,0", sp);

    network_sp n;
    n.ip = "192.0.2.10";
    n.port = 4001;
    BothWays("'192.0.2.10',4001", n);

    alarmblockdescription ab;
    ab.data_id = 12;
    ab.var_name = "*";
    BothWays("12,'*'", ab);
}

// Values the front end may store that read back in the member's width.
TEST_F(MappingTest, ReadsNarrowToTheMemberType) {
    // Integers keep their low 32 bits: -1 reads as 4294967295 in the unsigned data_id, and
    // 4294967298, which is 2^32 + 2, reads as 2 in dev_type.
    Main("INSERT INTO \"device\" VALUES (NULL,-1,4294967298,1,'','m','','','')");
    // A flag of 2 must read as true. Any test of the lowest bit alone would give false here.
    Main("INSERT INTO \"spdev_protocol\" VALUES (NULL,2,'c','d',2,0)");
    // 4294967295 reads as -1 in the signed user_id. For card_control 257 is 256 + 1, and the low
    // byte leaves 1.
    Main("INSERT INTO \"door_user\" VALUES (NULL,1,4294967295,'s',NULL,NULL,257)");
    // A fraction of two digits is read as a decimal part, so .25 means 250000 microseconds, not
    // 25.
    Main("INSERT INTO \"alert\" VALUES (NULL,1,1,'n','i','',1,0,0,'2026-06-01 08:30:05.25',NULL)");

    const auto dev = helper->GetAllObjects<device>(0, -1).at(0);
    EXPECT_EQ(dev->data_id, 4294967295u);
    EXPECT_EQ(dev->dev_type, 2);
    EXPECT_TRUE(helper->GetAllObjects<spdev_protocol>(0, -1).at(0)->active);
    const auto du = helper->GetAllObjects<door_user>(0, -1).at(0);
    EXPECT_EQ(du->user_id, -1);
    EXPECT_EQ(du->card_control, 1);
    // A NULL time shows in two ways: down_datetime is a nullable member and is null, while
    // expire_date is a plain time and becomes not_a_date_time.
    EXPECT_TRUE(du->down_datetime.null());
    EXPECT_TRUE(du->expire_date.is_not_a_date_time());
    const auto al = helper->GetAllObjects<alert>(0, -1).at(0);
    EXPECT_EQ(al->added_datetime.get(), time_from_string("2026-06-01 08:30:05.250000"));
    EXPECT_TRUE(al->restore_datetime.null());
}

TEST_F(MappingTest, ViewsReadLikeTheToolsViews) {
    // User 8 has an empty card number. The view still lists that grant, with an empty card_no.
    Main("INSERT INTO \"user\" VALUES (7,'C7','u7','U7'),(8,'','u8','U8')");
    Main("INSERT INTO \"door_user\" VALUES (NULL,9,7,'待下发',NULL,'2027-01-01 00:00:00',1),"
         "(NULL,9,8,'已下发',NULL,NULL,1),(NULL,9,99,'待下发',NULL,NULL,1)");
    Main("INSERT INTO \"alert\" (\"data_id\",\"level\",\"signal_name\",\"signal_id\",\"subject\",\"signal_index\","
         "\"status\",\"end_status\") VALUES (1,1,'n','i','',1,0,0),(2,1,'n','i','',1,0,0)");
    History("INSERT INTO \"device_history\" VALUES (NULL,1,X'00',NULL)");

    db::Database main(main_path, SQLITE_OPEN_READWRITE);
    db::Transaction tx(main);
    const auto view = db::Query<door_user_view>(tx.connection(), "order by \"door_user\".\"id\"");
    std::string ours;
    for (const auto& v : view) {
        // Copies the tool's output format, with columns parted by a bar and a missing time spelled
        // NULL. The second row becomes 2|8||已下发|NULL.
        ours += std::to_string(v->id) + "|" + std::to_string(v->user_id) + "|" + v->card_no + "|" + v->status + "|" +
                (v->expire_date.is_not_a_date_time() ? "NULL" : db::DateTimeToText(v->expire_date)) + "\n";
    }
    // Each row in ours ends with a newline, while the tool's text comes without the last one, so
    // it is added back.
    EXPECT_EQ(ours, Main("SELECT * FROM \"door_user_view\" ORDER BY \"id\"") + "\n");
    EXPECT_EQ(view.size(), 2u);  // the grant of the missing user 99 yields no row

    EXPECT_EQ(db::Query<alert_count>(tx.connection()).at(0)->count, 2u);
    EXPECT_EQ(Main("SELECT \"count\" FROM \"alert_count\""), "2");
    db::Database history(history_path, SQLITE_OPEN_READWRITE);
    db::Transaction htx(history);
    EXPECT_EQ(db::Query<device_history_count>(htx.connection()).at(0)->count, 1u);
}

// Each text goes to a time and back and must return unchanged, so a zero fraction is left out and
// any other is written with six digits.
TEST(DateTimeText, FormsAndParses) {
    struct Case {
        const char* text;
        long long micros;  // fraction of the second
    };
    for (const Case& c : {Case{"2026-06-01 08:30:05", 0}, Case{"2026-06-01 08:30:05.250000", 250000},
                          Case{"1999-12-31 23:59:59.000001", 1}, Case{"2026-01-02 00:00:00", 0}}) {
        SCOPED_TRACE(c.text);
        const ptime t = db::DateTimeFromText(c.text);
        // The remainder drops the whole seconds: 08:30:05.25 is 30605250000 microseconds into the
        // day, which leaves 250000.
        EXPECT_EQ(t.time_of_day().total_microseconds() % 1000000, c.micros);
        EXPECT_EQ(db::DateTimeToText(t), c.text);
    }
    // A default ptime is not_a_date_time and has the empty text as its form. The infinities have
    // no stored form and must throw instead.
    EXPECT_EQ(db::DateTimeToText(ptime()), "");
    EXPECT_THROW(db::DateTimeToText(ptime(boost::posix_time::pos_infin)), db::special_value);
    EXPECT_THROW(db::DateTimeToText(ptime(boost::posix_time::neg_infin)), db::special_value);
    EXPECT_THROW(db::DateTimeFromText("0000-01-01 00:00:00"), boost::gregorian::bad_year);
    // The Boost errors for a bad year, month or day derive from std::out_of_range, so this check
    // holds whichever zero part is rejected first.
    EXPECT_THROW(db::DateTimeFromText("0000-00-00 00:00:00"), std::out_of_range);
    EXPECT_THROW(db::DateTimeFromText("2026-13-01 00:00:00"), boost::gregorian::bad_month);
    // Day 30 is a valid day number but does not exist in February, so the date must be checked as
    // a whole and not only part by part.
    EXPECT_THROW(db::DateTimeFromText("2026-02-30 00:00:00"), std::exception);
}

// Runs the mapping functions on a connection of its own, beside the helper's. The base SetUp has
// to come first, because the open flags do not create a missing file.
class MappingOpsTest : public DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        file = std::make_unique<db::Database>(main_path, SQLITE_OPEN_READWRITE);
    }
    std::unique_ptr<db::Database> file;
};

TEST_F(MappingOpsTest, InfiniteTimeWritesNothing) {
    db::Transaction tx(*file);
    alert a;
    a.added_datetime = ptime(boost::posix_time::pos_infin);
    EXPECT_THROW(db::Persist(tx.connection(), a), db::special_value);
    // Committing after the throw shows that the failed Persist left nothing pending. The tool
    // reads over another connection, so without the commit a stray row would go unseen.
    tx.Commit();
    EXPECT_EQ(Main("SELECT count(*) FROM \"alert\""), "0");
}

TEST_F(MappingOpsTest, UpdateAndEraseOfAMissingRowFail) {
    db::Transaction tx(*file);
    config c;
    c.key = "k";
    db::Persist(tx.connection(), c);
    // After this erase c still holds the id that Persist gave it, now the id of no row. Changing
    // such a row must throw, while Load only returns null.
    db::Erase<config>(tx.connection(), c.id);
    EXPECT_THROW(db::Erase<config>(tx.connection(), c.id), db::object_not_persistent);
    EXPECT_THROW(db::Update(tx.connection(), c), db::object_not_persistent);
    EXPECT_THROW(db::UpdateColumns(tx.connection(), c, &config::value), db::object_not_persistent);
    EXPECT_EQ(db::Load<config>(tx.connection(), c.id), nullptr);
}

TEST_F(MappingOpsTest, ShortBlobFillsTheStartOnly) {
    History("INSERT INTO \"device_history\" VALUES (NULL,1," + HexBlob(std::vector<unsigned char>(100, 0xab), 100) +
            ",NULL)");
    db::Database history(history_path, SQLITE_OPEN_READWRITE);
    db::Transaction tx(history);
    const auto row = db::Query<device_history>(tx.connection()).at(0);
    // The 100 stored bytes fill the start of the 32768-byte buffer. Index 100 is the first byte
    // past them and must be zero.
    EXPECT_EQ(MemberText(row->original_data), "blob[32768, used 100:abababababababab]");
    EXPECT_EQ(row->original_data[100], 0);
}

TEST_F(MappingOpsTest, MalformedDatePolicies) {
    Main("INSERT INTO \"alert\" VALUES (NULL,1,1,'n','i','',1,0,0,'0000-00-00 00:00:00',NULL),"
         "(NULL,2,1,'n','i','',1,0,0,'2026-06-01 08:30:05',NULL)");
    db::Transaction tx(*file);
    // With no policy given, one unreadable date fails the whole query. kSkip drops that row, and
    // kEmptyTime keeps it with a null time and its other members filled.
    EXPECT_THROW(db::Query<alert>(tx.connection()), std::out_of_range);
    int told = 0;
    const auto count = [&](const std::exception&) { ++told; };
    EXPECT_EQ(db::Query<alert>(tx.connection(), {}, {}, db::BadRow::kSkip, count).size(), 1u);
    const auto rows = db::Query<alert>(tx.connection(), {}, {}, db::BadRow::kEmptyTime, count);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_TRUE(rows[0]->added_datetime.null());
    EXPECT_EQ(rows[0]->data_id, 1u);
    // The callback runs once for the bad row in each of the two tolerant queries; the query that
    // threw was given no callback.
    EXPECT_EQ(told, 2);
}

TEST(Schema, EmbeddedStatementsMatchTheFile) {
    const auto creates = db::CreateTableStatements();
    ASSERT_EQ(creates.size(), 12u);
    // The expected creation order. The drops must run the other way, so the first drop names the
    // last table here and the last drop names the first.
    const char* order[] = {"device",    "config",     "alert",                 "device_threshold",
                           "device_history", "door_record", "user",       "door_user",
                           "device_dynamic_config", "spdev_protocol", "network_sp", "alarmblockdescription"};
    for (std::size_t i = 0; i < 12; ++i) {
        // Position 0 means that the statement starts with this text, not merely that it contains
        // it.
        EXPECT_EQ(creates[i].find(std::string("CREATE TABLE \"") + order[i] + "\""), 0u) << creates[i];
    }
    const auto drops = db::DropTableStatements();
    ASSERT_EQ(drops.size(), 12u);
    EXPECT_EQ(drops.front(), "DROP TABLE IF EXISTS \"alarmblockdescription\";");
    EXPECT_EQ(drops.back(), "DROP TABLE IF EXISTS \"device\";");
}

}  // namespace
}  // namespace trq::test
