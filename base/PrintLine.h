// Lines on standard output.
#pragma once

#include <string>

namespace trq {

// Writes one whole line (a newline is added) in one piece and flushes it, so
// lines of concurrent threads never interleave.
void PrintLine(const std::string& line);

}  // namespace trq
