#include "main/Startup.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>

namespace trq {

InstanceLock TakeInstanceLock(const std::string& lock_path) {
    // Not world-writable and never through a planted symlink: the daemon runs
    // as root and /tmp is shared.
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return InstanceLock::kUnavailable;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        ::close(fd);
        return e == EWOULDBLOCK ? InstanceLock::kHeldByAnother : InstanceLock::kUnavailable;
    }
    return InstanceLock::kTaken;  // fd stays open: the lock lives with the process
}

std::string BannerLine() {
    char line[160];
    std::snprintf(line, sizeof line, "TRQDevice Version:%s GCC Version:%d.%d.%d", "TRQDeviceAsync-" __DATE__,
                  __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
    return line;
}

void EndProcess(int status) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    ::_exit(status);
}

}  // namespace trq
