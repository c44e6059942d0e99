/*
 * Packs a Boost time into the seven-byte record field by field, dropping fractions of a second.
 */
#include "vdevice/TimeRecord.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

ttime get_ttime(const boost::posix_time::ptime& t) {
    ttime r{};
    // Tested first, since a special value has no calendar fields to read; r is still all zeros.
    if (t.is_special()) return r;
    const auto d = t.date();
    const auto tod = t.time_of_day();
    const unsigned year = static_cast<unsigned>(d.year());
    // The year 2024 is 0x07E8, stored as E8, then 07.
    r[0] = static_cast<unsigned char>(year & 0xFF);
    r[1] = static_cast<unsigned char>(year >> 8);
    r[2] = static_cast<unsigned char>(d.month().as_number());
    r[3] = static_cast<unsigned char>(d.day().as_number());
    r[4] = static_cast<unsigned char>(tod.hours());
    r[5] = static_cast<unsigned char>(tod.minutes());
    r[6] = static_cast<unsigned char>(tod.seconds());
    return r;
}
