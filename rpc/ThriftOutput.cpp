#include "rpc/ThriftOutput.h"

#include <thrift/TOutput.h>

#include <algorithm>
#include <mutex>

#include "base/PrintLine.h"

namespace trq::rpc {
namespace {

// Where this thread's library lines go while a hold lives; null: printed.
thread_local std::vector<std::string>* tHeld = nullptr;

// One line, whatever the library put at its end or in it.
std::string OneLine(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    std::replace(text.begin(), text.end(), '\n', ' ');
    std::replace(text.begin(), text.end(), '\r', ' ');
    return text;
}

// The library reports a read time-out through its error-number helper with
// the time-out in place of the error number and its format unfilled:
// "... after %f ms: Unknown error 4000" becomes "... after 4000 ms".
std::string MendTimeOut(std::string text) {
    static const std::string kGarbled = " after %f ms: ";
    static const std::string kUnknown = "Unknown error ";
    const std::size_t at = text.find(kGarbled);
    if (at == std::string::npos) return text;
    const std::string cause = text.substr(at + kGarbled.size());
    text.erase(at);
    const std::string ms =
        cause.compare(0, kUnknown.size(), kUnknown) == 0 ? cause.substr(kUnknown.size()) : "";
    if (!ms.empty() && ms.find_first_not_of("0123456789") == std::string::npos)
        text += " after " + ms + " ms";
    return text;
}

// The library prints from anywhere, destructors included: nothing may leave.
void PrintThriftLine(const char* message) noexcept {
    try {
        std::string line = "Thrift: " + MendTimeOut(OneLine(message ? message : ""));
        if (tHeld) {
            tHeld->push_back(std::move(line));
        } else {
            trq::PrintLine(line);
        }
    } catch (...) {
    }
}

}  // namespace

void RouteThriftOutput() {
    static std::once_flag once;
    std::call_once(once, [] { apache::thrift::GlobalOutput.setOutputFunction(&PrintThriftLine); });
}

HeldThriftLines::HeldThriftLines() : outer_(tHeld) {
    tHeld = &lines_;
}

HeldThriftLines::~HeldThriftLines() {
    tHeld = outer_;
    try {
        for (std::string& line : lines_) {
            if (outer_) {
                outer_->push_back(std::move(line));
            } else {
                trq::PrintLine(line);
            }
        }
    } catch (...) {
    }
}

std::string HeldThriftLines::TakeLast() {
    if (lines_.empty()) return {};
    std::string last = std::move(lines_.back());
    lines_.pop_back();
    return last;
}

}  // namespace trq::rpc
