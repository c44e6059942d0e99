/*
 * Carries out the exit, reboot and clock effects with direct system calls, and offers a second set
 * that has no effect. Both classes stay private here; callers get one from the factory functions
 * and use it through the base interface. A descriptor from OpenRtc is the caller's to give back
 * through CloseRtc.
 */
#include "rpc/SystemActions.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/PrintLine.h"

extern char** environ;

namespace trq::rpc {

namespace {

class MachineActions : public SystemActions {
  public:
    void Exit() override {
        // A reader that does not read costs the last lines, never the exit.
        FlushOutput();
        // _exit skips the stdio clean-up, so text still buffered in open output streams would be
        // lost without this.
        std::fflush(nullptr);
        _exit(0);
    }

    bool Reboot() override {
        char name[] = "reboot";
        char* const argv[] = {name, nullptr};
        pid_t pid = 0;
        if (posix_spawn(&pid, "/sbin/reboot", nullptr, nullptr, argv, environ) != 0) return false;
        int status = 0;
        // Reaps the child so that no zombie stays; a signal that interrupts the wait only restarts
        // it.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // The exit status is not examined: true means started, even if the program then exits with
        // 1.
        return true;
    }

    int SetSystemClock(std::time_t seconds) override {
        timeval tv{};
        tv.tv_sec = seconds;
        return settimeofday(&tv, nullptr) == 0 ? 0 : errno;
    }

    int OpenRtc() override { return open("/dev/rtc", O_RDONLY | O_CLOEXEC); }
    int ReadRtc(int fd, rtc_time& now) override { return ioctl(fd, RTC_RD_TIME, &now) == 0 ? 0 : errno; }
    int SetRtc(int fd, const rtc_time& time) override {
        return ioctl(fd, RTC_SET_TIME, &time) == 0 ? 0 : errno;
    }
    void CloseRtc(int fd) override { close(fd); }

    void WriteBoardClock(const std::string& text) override {
        const int fd = open("/dev/8563Rtc", O_RDWR | O_EXCL | O_CLOEXEC);
        if (fd < 0) return;
        [[maybe_unused]] const ssize_t n = write(fd, text.data(), text.size());
        close(fd);
    }
};

class NoActions : public SystemActions {
  public:
    void Exit() override {}
    bool Reboot() override { return false; }
    // A nonzero error makes the handler's SetClock return -1 before it opens the real-time clock.
    int SetSystemClock(std::time_t) override { return EPERM; }
    int OpenRtc() override { return -1; }
    int ReadRtc(int, rtc_time&) override { return EBADF; }
    int SetRtc(int, const rtc_time&) override { return EBADF; }
    void CloseRtc(int) override {}
    void WriteBoardClock(const std::string&) override {}
};

}  // namespace

std::shared_ptr<SystemActions> MachineSystemActions() {
    return std::make_shared<MachineActions>();
}

std::shared_ptr<SystemActions> InertSystemActions() {
    return std::make_shared<NoActions>();
}

}  // namespace trq::rpc
