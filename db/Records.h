// The persistent records of the two database files and the three read-only
// views. Plain values: each member is a column, in column order; the first
// member of a record is its automatic id, assigned by the file on insert and
// written back into the object. Records are handed around as
// boost::shared_ptr. The mapping onto SQLite is in db/Mapping.h.
#pragma once

#include <array>
#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>

#include "db/Nullable.h"

// Size of the raw sample of a history row; the stored blob is always this long.
constexpr std::size_t kHistoryDataSize = 32768;

// One configured device.
struct device {
    std::uint32_t id = 0;
    std::uint32_t data_id = 0;
    std::int32_t dev_type = 0;  // DeviceKind
    std::int32_t port = 0;      // 1-based; above 10000 a network serial port
    std::string device_name;
    std::string model;
    std::string device_id;  // text id by which the RPC service names the row
    std::string extra_para;
    std::string threshold_setting;
};

// One configuration key (table "config").
struct config {
    std::uint32_t id = 0;
    std::string key;
    std::string value;
};

// One alarm or event, open (end_status 0) or ended (end_status 3).
struct alert {
    std::uint32_t id = 0;
    std::uint32_t data_id = 0;
    std::int32_t level = 0;
    std::string signal_name;
    std::string signal_id;
    std::string subject;
    std::int32_t signal_index = 1;
    std::int32_t status = 0;
    std::int32_t end_status = 0;
    db::nullable<boost::posix_time::ptime> added_datetime;
    db::nullable<boost::posix_time::ptime> restore_datetime;
};

// One model-wide threshold rule set for one variable.
struct device_threshold {
    std::uint32_t id = 0;
    std::string dev_type;  // model name
    std::string var_name;
    std::string setting;  // JSON rule array
};

// One raw data sample (history file only). The array is zero-filled, so the
// part that a writer leaves unused is stored as zeros.
struct device_history {
    std::uint32_t id = 0;
    std::uint32_t data_id = 0;
    std::array<unsigned char, kHistoryDataSize> original_data{};
    boost::posix_time::ptime added_datetime;  // not-a-date-time by default
};

// One door-access event.
struct door_record {
    std::uint32_t id = 0;
    std::uint32_t data_id = 0;
    std::uint32_t user_id = 0;
    std::string card_no;
    std::string action;
    std::string desc;
    boost::posix_time::ptime added_datetime;
};

// One card holder (table "user").
struct jg_user {
    std::uint32_t id = 0;
    std::string card_no;
    std::string username;
    std::string full_name;
};

// One user's access grant on one door controller.
struct door_user {
    std::uint32_t id = 0;
    std::uint32_t data_id = 0;
    std::int32_t user_id = 0;
    std::string status;  // "待下发", "已下发" or "待删除"
    db::nullable<boost::posix_time::ptime> down_datetime;
    boost::posix_time::ptime expire_date;
    std::int8_t card_control = 0;
};

// One linkage rule of a device.
struct device_dynamic_config {
    std::uint32_t id = 0;
    std::uint32_t data_id = 0;
    std::string dc_name;
    std::string dc_script;
    std::string dc_config;
    std::string ac_config;
};

// One serial device protocol entry.
struct spdev_protocol {
    std::uint32_t id = 0;
    std::int32_t dev_type = 0;
    std::string category;
    std::string driver;
    bool active = false;
    bool alert_active = false;
};

// One network serial server; its port is addressed as id + 10000.
struct network_sp {
    std::uint32_t id = 0;
    std::string ip;
    std::int32_t port = 0;
};

// One alarm block.
struct alarmblockdescription {
    std::uint32_t id = 0;
    std::uint32_t data_id = 0;
    std::string var_name;
};

// Views: query only, no id handling.
struct alert_count {
    std::uint32_t count = 0;
};

struct device_history_count {
    std::uint32_t count = 0;
};

// A grant joined with its card holder; grants without a "user" row yield none.
struct door_user_view {
    std::uint32_t id = 0;  // of the door_user row
    std::int32_t user_id = 0;
    std::string card_no;
    std::string status;
    boost::posix_time::ptime expire_date;
};
