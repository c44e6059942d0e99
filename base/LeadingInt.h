// The leading decimal number of a text from outside, as an int.
#pragma once

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

namespace trq {

// The base-10 integer at the start of text as strtol reads it (blanks, a
// sign, then digits up to the first other character); 0 when there is none,
// and 0 too when it lies outside int. It is read in 64 bits, since long is
// 32 bits on some of our targets, and never cut: 4294967298 cut to int would
// be 2, another valid number.
inline int LeadingInt(const std::string& text) {
    errno = 0;
    const long long n = std::strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE || n < INT_MIN || n > INT_MAX) return 0;
    return static_cast<int>(n);
}

}  // namespace trq
