// The 7-byte time record that devices put into their reports.
#pragma once

#include <array>
#include <boost/date_time/posix_time/ptime.hpp>

using ttime = std::array<unsigned char, 7>;

// Layout: bytes 0-1 the year (little-endian, like every other number on the
// central-server link), then month (1-12), day (1-31), hour, minute, second,
// one byte each. A time that is not a date (not_a_date_time, infinities)
// gives seven zero bytes.
ttime get_ttime(const boost::posix_time::ptime& t);
