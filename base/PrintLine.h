// Lines on standard output.
#pragma once

#include <sstream>
#include <string>

namespace trq {

// Writes one whole line (a newline is added) in one piece, so lines of
// concurrent threads never interleave. The line goes into standard output's
// own buffer, the one printf and std::cout share, so what one thread prints
// keeps its order whichever of them it uses; it reaches the descriptor at
// once, or with BatchOutput within 250 ms.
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

// Text was written into standard output's buffer by other means (printf,
// std::cout): it goes out as a printed line would.
void OutputWritten();

// Writes out at once what standard output holds.
void FlushOutput();

// The daemon's form of output, called before anything is printed: standard
// output gets a large buffer, and a thread of its own writes what is in it
// as soon as a line follows a quiet spell, then at most every 250 ms while
// lines keep coming. A busy daemon's lines then cost a few writes a second
// instead of one each; exit and EndProcess flush what is left.
void BatchOutput();

}  // namespace trq
