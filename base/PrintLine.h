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

// How the journal ranks a line: journalctl -p err lists the errors.
enum class Priority { kError, kWarning };

// The journal's priority prefix ("<3>", "<4>") when standard output is the
// systemd journal, else nothing: in a terminal, a pipe or a file a line
// stays as it is.
const char* JournalPriority(Priority priority);

// A line saying that something failed, ranked for the journal.
template <typename... Parts>
void PrintError(const Parts&... parts) {
    PrintLine(JournalPriority(Priority::kError), parts...);
}
template <typename... Parts>
void PrintWarning(const Parts&... parts) {
    PrintLine(JournalPriority(Priority::kWarning), parts...);
}

// Text was written into standard output's buffer by other means (printf,
// std::cout): it goes out as a printed line would.
void OutputWritten();

// Writes out at once what standard output and error hold, and waits until
// their readers have it, at most 2 s (a reader that does not read costs
// those lines, never the caller more).
void FlushOutput();

// The daemon's form of output, called before anything is printed and before
// any thread starts. Standard output and error each go through a relay
// (base/OutputRelay.h), so no thread that prints ever waits for a reader:
// lines a stalled reader cannot take are dropped and counted. Standard
// output gets a large buffer, and a thread of its own writes what is in it
// as soon as a line follows a quiet spell, then at most every 250 ms while
// lines keep coming. A busy daemon's lines then cost a few writes a second
// instead of one each; exit and EndProcess write what is left.
// When a stream is the systemd journal (JOURNAL_STREAM names it), every line
// of standard error is ranked an error, and terminal colour codes are left
// out of both.
void BatchOutput();

// On SIGTERM the output is written (FlushOutput), then the process ends by
// the signal as it would have without this.
void WriteOutputOnTerm();

}  // namespace trq
