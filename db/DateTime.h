// The text form of date-time columns, shared with the web front end:
// "YYYY-MM-DD HH:MM:SS", plus "." and six digits of microseconds only when the
// value has a fractional second.
#pragma once

#include <boost/date_time/posix_time/ptime.hpp>
#include <string>

namespace db {

// Throws special_value for an infinity; not-a-date-time has no text (the
// caller stores NULL instead).
std::string DateTimeToText(const boost::posix_time::ptime& t);

// Splits at the first blank into date and time; throws the date library's
// errors (bad_year, bad_month, bad_day_of_month, ...) for invalid text.
boost::posix_time::ptime DateTimeFromText(const std::string& text);

}  // namespace db
