// The Thrift library's own diagnostic lines, printed as the daemon prints:
// each one whole line on standard output (base/PrintLine.h), instead of the
// library's time-stamped lines on standard error.
#pragma once

#include <string>
#include <vector>

namespace trq::rpc {

// Routes the library's output through the daemon's line printing. Safe to
// call more than once; the first call does it.
void RouteThriftOutput();

// Holds the library's lines that this thread prints while it lives, so the
// caller can tell a failure in its own way; lines not taken are printed when
// it ends. Holds nest: an inner hold gives back to the outer one.
class HeldThriftLines {
  public:
    HeldThriftLines();
    ~HeldThriftLines();
    HeldThriftLines(const HeldThriftLines&) = delete;
    HeldThriftLines& operator=(const HeldThriftLines&) = delete;

    // The last line held (empty: none); it is no longer printed.
    std::string TakeLast();

  private:
    std::vector<std::string> lines_;
    std::vector<std::string>* outer_;
};

}  // namespace trq::rpc
