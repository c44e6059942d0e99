// SystemActions double: records every action, never exits, reboots or
// touches a clock; the clock answers are set by the test.
#pragma once

#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "rpc/SystemActions.h"
#include "tests/rpc/CallLog.h"

namespace trq::test {

class FakeSystemActions : public rpc::SystemActions, public CallLog {
  public:
    int clock_error = 0;  // SetSystemClock's answer
    bool rtc_opens = true;
    int rtc_read_error = 0;
    int rtc_year = 124;  // what the clock reports
    int rtc_set_error = 0;
    rtc_time rtc_written{};  // the last RTC_SET_TIME

    void Exit() override { Record("Exit"); }
    bool Reboot() override {
        Record("Reboot");
        return true;
    }
    int SetSystemClock(std::time_t seconds) override {
        Record("SetSystemClock " + std::to_string(seconds));
        return clock_error;
    }
    int OpenRtc() override {
        Record("OpenRtc");
        return rtc_opens ? kFd : -1;
    }
    int ReadRtc(int fd, rtc_time& now) override {
        Record("ReadRtc " + std::to_string(fd));
        now = rtc_time{};
        now.tm_year = rtc_year;
        return rtc_read_error;
    }
    int SetRtc(int fd, const rtc_time& time) override {
        Record("SetRtc " + std::to_string(fd));
        rtc_written = time;
        return rtc_set_error;
    }
    void CloseRtc(int fd) override { Record("CloseRtc " + std::to_string(fd)); }
    void WriteBoardClock(const std::string& text) override { Record("WriteBoardClock " + text); }

    static constexpr int kFd = 7;
};

}  // namespace trq::test
