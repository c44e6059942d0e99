// Texts of the port layer: the live-view time stamp and byte forms, and
// printf-style lines written to standard output in one piece (so lines from
// several port threads do not interleave).
#pragma once

#include <string>

namespace trq {

// Local time with microseconds in the date-time library's plain form, as
// "2026-Dec-13 09:50:12.345678" (no fraction when it is zero).
std::string LocalTimeText();

// Every byte as two upper-case hexadecimal digits and a blank ("01 0A ").
std::string HexText(const unsigned char* data, int len);

// Every byte as "%2x " (the debug dump form).
std::string DumpText(const unsigned char* data, int len);

// Formats and writes to std::cout as one string.
void PrintOut(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace trq
