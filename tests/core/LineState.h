// A serial line's state read from a test's own thread, as the line's loop
// sees it: the read runs as a job of the line while the test waits for it (a
// bounded real time, against a hung run). For lines whose loops other
// threads run; a test that runs the loop itself reads in its own jobs.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <utility>

#include "core/SerialLine.h"

namespace trq::test {

template <typename F>
auto ReadLine(SerialLine& line, F read) -> decltype(read(line)) {
    using R = decltype(read(line));
    auto answer = std::make_shared<std::promise<R>>();
    auto result = answer->get_future();
    line.OnLine([answer, read](SerialLine& l) { answer->set_value(read(l)); });
    if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return R{};
    return result.get();
}

// The same for a line whose loop the test runs itself: run() runs the loop
// (without moving its clock) until the read has been made.
template <typename F, typename Run>
auto ReadLineRun(SerialLine& line, F read, Run run) -> decltype(read(line)) {
    using R = decltype(read(line));
    auto result = std::make_shared<std::optional<R>>();
    line.OnLine([result, read](SerialLine& l) { *result = read(l); });
    run();
    return *result ? **result : R{};
}

// No exchange outstanding, no pause after one, no device call in progress or
// parked for a turn: a caller's write would take the line at once.
inline bool NothingUnderWay(const SerialLine& line) {
    return line.Schedule().Quiet() && !line.Calls().InProgress() && !line.Calls().AnyParked();
}

inline std::optional<LineSchedule::Exchange> Outstanding(SerialLine& line) {
    return ReadLine(line, [](SerialLine& l) { return l.Schedule().Outstanding(); });
}

inline bool Awaits(SerialLine& line, unsigned id) {
    const auto e = Outstanding(line);
    return e && e->id == id;
}

inline unsigned Claimant(SerialLine& line) {
    return ReadLine(line, [](SerialLine& l) { return l.Schedule().Claimant(); });
}

}  // namespace trq::test
