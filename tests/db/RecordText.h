// A readable text of every member of a record or view, in column order, so
// tests compare whole rows and show which member differs.
#pragma once

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstdio>
#include <string>

#include "db/Mapping.h"

namespace trq::test {

// Overload resolution on the member's type picks how a value is written, and RecordText joins the
// results into one line of name=text pairs by walking the column mapping.
inline std::string MemberText(std::uint32_t v) { return std::to_string(v); }
inline std::string MemberText(std::int32_t v) { return std::to_string(v); }
// The prefix tells an 8-bit 1, "i8:1", from a 32-bit "1".
inline std::string MemberText(std::int8_t v) { return "i8:" + std::to_string(int(v)); }
inline std::string MemberText(bool v) { return v ? "true" : "false"; }
inline std::string MemberText(const std::string& v) { return "'" + v + "'"; }
inline std::string MemberText(const boost::posix_time::ptime& v) {
    return v.is_not_a_date_time() ? "not-a-date-time" : boost::posix_time::to_iso_extended_string(v);
}
inline std::string MemberText(const db::nullable<boost::posix_time::ptime>& v) {
    return v.null() ? "null" : MemberText(v.get());
}
template <std::size_t N>
std::string MemberText(const std::array<unsigned char, N>& v) {
    // One past the last nonzero byte, so zeros in between count: {1,0,2,0} gives 3, all zeros 0.
    std::size_t used = 0;
    for (std::size_t i = 0; i < N; ++i) {
        if (v[i]) used = i + 1;
    }
    std::string s = "blob[" + std::to_string(N) + ", used " + std::to_string(used) + ":";
    // Bytes past the eighth show only through the used length.
    for (std::size_t i = 0; i < std::min<std::size_t>(used, 8); ++i) {
        char b[4];
        std::snprintf(b, sizeof b, "%02x", v[i]);
        s += b;
    }
    return s + "]";
}

template <class T>
std::string RecordText(const T& obj) {
    std::string s;
    db::ForEachColumn<T>([&](auto, const auto& col) {
        // Empty only before the first column, so no space leads the text.
        s += s.empty() ? "" : " ";
        s += std::string(col.name) + "=" + MemberText(obj.*(col.member));
    });
    return s;
}

}  // namespace trq::test
