// Private state records of ThresholdController, shared by its sources.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "alarm/engine/ThresholdController.h"

// One alarm call decided under a state lock and made after it is released.
struct ThresholdController::PendingCall {
    std::uint32_t data_id = 0;
    bool raise = false;  // AddAlert, else RestoreAlert
    int level = 0;
    std::string signal_name;
    std::string sid_text;
    std::string subject;
    int index = 1;
    std::string state_key;          // numeric: the state key; boolean: the signal id
    int on_success = kAlarmNormal;  // phase after a nonzero result
    int on_failure = -1;            // phase after a zero result; -1 leaves it
};

// The state of one numeric rule (one state key). While `busy`, an alarm call
// for the key is in flight and no other check or pass touches it.
struct ThresholdController::KeyState {
    int phase = kAlarmNormal;
    int level = 0;
    int begin_delay = 0;
    int end_delay = 0;
    std::string name_text;
    std::string sid_text;
    std::string subject;
    int index = 1;
    Clock::time_point since{};
    bool busy = false;
};

// Every numeric rule state of one device.
struct ThresholdController::AlertMapState {
    // Hashed: state keys share long prefixes, which makes ordered lookups slow.
    using Keys = std::unordered_map<std::string, KeyState>;

    // Sets a phase and keeps `delayed` in step, so the timer pass visits only
    // the keys whose delay runs.
    void SetPhase(Keys::iterator it, int phase) {
        it->second.phase = phase;
        if (phase == kAlarmBeginDelay || phase == kAlarmEndDelay) {
            delayed.emplace(it->first, &*it);
        } else {
            delayed.erase(it->first);
        }
    }
    void Reset() {
        keys.clear();
        delayed.clear();
        ++generation;
    }

    std::mutex mutex;
    Keys keys;  // guarded by mutex; absent: never seen
    // Guarded by mutex: the entries in phase 1 or 3, by their (stable) keys.
    std::map<std::string_view, Keys::value_type*> delayed;
    std::uint64_t generation = 0;  // guarded by mutex; a reset bumps it
};

// The state of one boolean signal.
struct ThresholdController::SignalState {
    int phase = kAlarmNormal;
    int level = 0;
    std::string signal_name;
    std::string sid_text;
    std::string label;
    Clock::time_point since{};
    bool busy = false;
};

// Boolean signal states and per-signal delays of one device, keyed by
// signal id. Guarded by signal_state_mutex_.
struct ThresholdController::AlarmIdState {
    std::map<std::string, SignalState> phase;  // absent: never seen
    std::map<std::string, int> begin_delay;
    std::map<std::string, int> end_delay;
};

// A boolean raise or end of a device without per-signal state that failed;
// the timer pass tries it again.
struct ThresholdController::BoolRetry {
    PendingCall call;
    int tries_left = 0;
    std::uint64_t serial = 0;
};

struct ThresholdController::Timer {
    explicit Timer(boost::asio::io_context& loop) : timer(loop) {}
    boost::asio::steady_timer timer;
};
