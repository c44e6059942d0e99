// One alarm write as the alarm engine, the linkage rules or a device decided
// it: a raise, an end or an event, with the moment of the decision (stored as
// the row's begin or end time) and its decision number.
#pragma once

#include <boost/date_time/posix_time/ptime.hpp>
#include <cstdint>
#include <string>

struct AlarmWrite {
    enum class Kind { kRaise, kEnd, kEvent };

    Kind kind = Kind::kRaise;
    // Given when the write is journalled, increasing in journal order; the
    // writer records the last one applied in the transaction of its row, so
    // a write is matched to its row by this number, never by a time.
    std::uint64_t seq = 0;
    std::uint32_t data_id = 0;
    int level = 0;
    std::string signal_name;  // raise and event only
    std::string signal_id;
    std::string subject;       // raise and event only
    unsigned short index = 0;  // as the caller gave it
    boost::posix_time::ptime decided;
    // Read back from the journal of an earlier run, which may have applied it.
    bool replayed = false;

    // Both name the same alarm (index modulo 1000, as the rows store it).
    bool SameAlarm(std::uint32_t id, int lvl, const std::string& sid, unsigned short idx) const {
        return data_id == id && level == lvl && signal_id == sid && index % 1000 == idx % 1000;
    }
    // Whether the alarm is open once this write is applied.
    bool Opens() const { return kind != Kind::kEnd; }
    const char* KindText() const {
        return kind == Kind::kRaise ? "raise" : kind == Kind::kEnd ? "end" : "event";
    }
    // "<data_id> level:<level> signal_id:<signal_id>", as the writer's lines name an alarm.
    std::string Names() const {
        return std::to_string(data_id) + " level:" + std::to_string(level) + " signal_id:" + signal_id;
    }
};
