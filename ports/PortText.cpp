/*
 * Builds the port layer's time stamp and byte texts in memory, and formats printf-style lines in
 * full before a single write to standard output.
 */
#include "ports/PortText.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstdarg>
#include <cstdio>
#include <iostream>

#include "base/PrintLine.h"

namespace trq {

std::string LocalTimeText() {
    return boost::posix_time::to_simple_string(boost::posix_time::microsec_clock::local_time());
}

std::string HexText(const unsigned char* data, int len) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    // A negative len must not reach the cast, where it would become a huge size and make reserve
    // throw.
    out.reserve(len > 0 ? static_cast<size_t>(len) * 3 : 0);
    for (int i = 0; i < len; ++i) {
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 0x0F];
        out += ' ';
    }
    return out;
}

std::string DumpText(const unsigned char* data, int len) {
    std::string out;
    char buf[8];
    for (int i = 0; i < len; ++i) {
        // Pads with a blank, not a zero: 0x0A gives " a ".
        std::snprintf(buf, sizeof buf, "%2x ", data[i]);
        out += buf;
    }
    return out;
}

void PrintOut(const char* fmt, ...) {
    char small[512];
    va_list ap;
    va_start(ap, fmt);
    // The first vsnprintf uses up ap, so a second pass needs its own copy.
    va_list copy;
    va_copy(copy, ap);
    const int n = std::vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    if (n < 0) {
        va_end(copy);
        return;
    }
    // n leaves out the terminator: 511 characters still fit, 512 take the heap path.
    if (static_cast<size_t>(n) < sizeof small) {
        std::cout.write(small, n);
    } else {
        std::string big(static_cast<size_t>(n) + 1, '\0');
        std::vsnprintf(&big[0], big.size(), fmt, copy);
        std::cout.write(big.data(), n);
    }
    va_end(copy);
    OutputWritten();
}

}  // namespace trq
