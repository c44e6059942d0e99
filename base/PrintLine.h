// Lines on standard output.
#pragma once

#include <sstream>
#include <string>

namespace trq {

// Writes one whole line (a newline is added) in one piece and flushes it, so
// lines of concurrent threads never interleave.
void PrintLine(const std::string& line);

// Formats the parts as one stream chain would (default flags for each line)
// and writes them as one whole line.
template <typename First, typename... Rest>
void PrintLine(const First& first, const Rest&... rest) {
    std::ostringstream text;
    text << first;
    ((text << rest), ...);
    PrintLine(text.str());
}

}  // namespace trq
