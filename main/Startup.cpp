/*
 * Process-level steps that main runs around the building of the daemon's objects. The allocator
 * bound and the ignored SIGPIPE come before the first output line, then the instance lock, then
 * the log switches, option checks and descriptor limit once the options are parsed. The option
 * checks gather every bad value before they fail, so one run shows them all. EndProcess is the way
 * out once other threads may be running.
 */
#include "main/Startup.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "base/FileProblem.h"
#include "base/LogTopics.h"
#include "base/Options.h"
#include "base/PeerAllow.h"
#include "base/PrintLine.h"
#include "north/ws_request.h"

namespace trq {

namespace {
// What a 32-bit glibc gives a two-core box by default; the threads' caches
// serve most allocations without an arena's lock.
constexpr int kMallocArenas = 4;
}  // namespace

// The lock, not the file, marks a running instance: a file left by an earlier run blocks nothing,
// since the kernel drops the lock with its last descriptor. O_CLOEXEC keeps an exec'd child from
// inheriting the descriptor and holding the lock after the daemon ends.
InstanceLock TakeInstanceLock(const std::string& lock_path) {
    // Not world-writable and never through a planted symlink: the daemon runs
    // as root and /tmp is shared.
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return InstanceLock::kUnavailable;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first because close may overwrite errno.
        const int e = errno;
        ::close(fd);
        return e == EWOULDBLOCK ? InstanceLock::kHeldByAnother : InstanceLock::kUnavailable;
    }
    return InstanceLock::kTaken;  // fd stays open: the lock lives with the process
}

// The build's date in __DATE__'s form; the build system fixes it so that a
// rebuild of the same source is the same bytes.
#ifndef TRQ_BUILD_DATE
#define TRQ_BUILD_DATE __DATE__
#endif

std::string BannerLine() {
    char line[160];
    // TRQ_BUILD_DATE is joined to the prefix at compile time, so it must be a string literal.
    std::snprintf(line, sizeof line, "TRQDevice Version:%s GCC Version:%d.%d.%d",
                  "TRQDeviceAsync-" TRQ_BUILD_DATE, __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
    return line;
}

void BoundMallocArenas() {
#ifdef M_ARENA_MAX
    mallopt(M_ARENA_MAX, kMallocArenas);
#endif
}

void RaiseDescriptorLimit() {
    rlimit limit{};
    // Nothing to do when the soft limit has reached the hard one. Otherwise, soft 1024 under hard
    // 4096 becomes 4096, which needs no privilege.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

namespace {

bool EntriesValid(const char* option, const std::vector<std::string>& entries, bool (*valid)(const std::string&),
                  const char* expected, std::ostream& err) {
    // An empty list passes; a bad entry does not stop the loop, so each one gets its line.
    bool ok = true;
    for (const auto& entry : entries) {
        if (valid(entry)) continue;
        err << "bad " << option << " entry \"" << entry << "\": expected " << expected << std::endl;
        ok = false;
    }
    return ok;
}

bool AtLeast(const char* option, int value, int least, std::ostream& err) {
    if (value >= least) return true;
    err << "bad " << option << " " << value << ": expected at least " << least << std::endl;
    return false;
}

}  // namespace

bool ListenerOptionsValid(const Options& o, std::ostream& err) {
    const char* const kPeer = "an address or address/prefix, such as 10.1.2.3 or 10.0.0.0/8";
    // Each later check stands left of "&& ok", so it runs and prints even after a failure; with ok
    // first, short-circuiting would skip it. Caps start at 1, while idle time-outs may be 0.
    bool ok = EntriesValid("b_mode_allow", o.b_mode_allow, PeerEntryValid, kPeer, err);
    ok = EntriesValid("sp_bridge_allow", o.sp_bridge_allow, PeerEntryValid, kPeer, err) && ok;
    ok = EntriesValid("ws_origin", o.ws_origin, OriginEntryValid, "http://host[:port] or https://host[:port]", err) &&
         ok;
    ok = AtLeast("ws_max_clients", o.ws_max_clients, 1, err) && ok;
    ok = AtLeast("b_mode_max_clients", o.b_mode_max_clients, 1, err) && ok;
    ok = AtLeast("thrift_max_clients", o.thrift_max_clients, 1, err) && ok;
    ok = AtLeast("ws_idle_timeout", o.ws_idle_timeout, 0, err) && ok;
    ok = AtLeast("sp_bridge_idle_timeout", o.sp_bridge_idle_timeout, 0, err) && ok;
    return AtLeast("thrift_idle_timeout", o.thrift_idle_timeout, 0, err) && ok;
}

void TurnOnLogSwitches(const Options& o) {
    SetLogOn(LogTopic::kThreshold, o.log_threshold != 0);
    SetLogOn(LogTopic::kDriver, o.log_driver != 0);
    SetLogOn(LogTopic::kSerial, o.log_sp != 0);
    SetLogOn(LogTopic::kDevice, o.log_dev != 0);
    SetLogOn(LogTopic::kDatabase, o.log_database != 0);
    SetLogOn(LogTopic::kBoard, o.log_fial != 0);
}

void IgnoreBrokenPipes() {
    ::signal(SIGPIPE, SIG_IGN);
}

void SayMissingFiles(const std::vector<std::string>& paths, const std::string& what) {
    for (const auto& path : paths) {
        std::error_code ec;
        // Only a definite absence is reported: a failed lookup, such as a directory that may not
        // be searched, sets ec and prints nothing.
        if (!std::filesystem::exists(path, ec) && !ec)
            PrintError(FileProblemLine(path, what, OpenFailureReason(path, ENOENT)));
    }
}

void EndProcess(int status) {
    FlushOutput();
    // _exit does not flush stdio buffers, so text left by printf would be lost without this.
    std::fflush(nullptr);
    ::_exit(status);
}

}  // namespace trq
