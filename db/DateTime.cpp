/*
 * Converts Boost date-times to column text by formatting their fields here, and back by leaving
 * the parsing to Boost; no state is shared.
 */
#include "db/DateTime.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstdio>

#include "db/Sqlite.h"

namespace db {

std::string DateTimeToText(const boost::posix_time::ptime& t) {
    if (t.is_special()) {
        // The empty string marks a value without text, so callers must test for it before storing.
        if (t.is_not_a_date_time()) return {};
        throw special_value();
    }
    const auto d = t.date().year_month_day();
    const auto tod = t.time_of_day();
    // Drops the whole seconds, leaving 0 to 999999: 08:30:05.25 is 30605250000 microseconds, so
    // 250000 remains and prints as ".250000"; %06lld keeps leading zeros, so 42 becomes ".000042".
    const long long frac = static_cast<long long>(tod.total_microseconds() % 1000000);
    char buf[64];
    if (frac != 0) {
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%06lld", static_cast<int>(d.year),
                      static_cast<int>(d.month), static_cast<int>(d.day), static_cast<int>(tod.hours()),
                      static_cast<int>(tod.minutes()), static_cast<int>(tod.seconds()), frac);
    } else {
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", static_cast<int>(d.year),
                      static_cast<int>(d.month), static_cast<int>(d.day), static_cast<int>(tod.hours()),
                      static_cast<int>(tod.minutes()), static_cast<int>(tod.seconds()));
    }
    return buf;
}

boost::posix_time::ptime DateTimeFromText(const std::string& text) {
    return boost::posix_time::time_from_string(text);
}

}  // namespace db
