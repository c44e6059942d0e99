// Pieces of start-up that tests call directly.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace trq {

struct Options;

// The single-instance lock: an exclusive non-blocking flock on lock_path,
// held for the life of the process (the descriptor is never closed).
enum class InstanceLock { kTaken, kHeldByAnother, kUnavailable };
InstanceLock TakeInstanceLock(const std::string& lock_path);

// "TRQDevice Version:... GCC Version:x.y.z" of this build.
std::string BannerLine();

// Raises the soft limit of open descriptors to the hard one: the listeners'
// caps are sized to leave the database, the serial ports and the cache room
// within the usual limit, and a raised limit only adds to that room.
void RaiseDescriptorLimit();

// Bounds the allocator's per-thread arenas: each reserves 64 MB of address
// space on a 64-bit build, and a site with hundreds of lines has a call
// thread for each, so the process would reserve gigabytes it never uses.
// Before any thread starts.
void BoundMallocArenas();

// Checks the options the listeners read (allow-lists, page origins, caps,
// idle time-outs) before anything listens; prints one line on err for each
// bad value and returns false when there is one.
bool ListenerOptionsValid(const Options& o, std::ostream& err);

// Turns on the log switches the options name (log_driver, log_sp...).
void TurnOnLogSwitches(const Options& o);

// Writes to a pipe or socket whose reader has gone fail with EPIPE instead of
// ending the process: its output lines are then dropped, and the sessions
// see the error on their own connection.
void IgnoreBrokenPipes();

// Prints a line for each of the files that is not there, naming its full
// path and what it is: a file that start-up goes on without is said missing
// once rather than failing quietly at every use.
void SayMissingFiles(const std::vector<std::string>& paths, const std::string& what);

// Writes out standard output and error (FlushOutput) and ends the process at
// once with the given status, without running exit hooks or static destructors: used once
// threads exist, so nothing is torn down under a running thread.
[[noreturn]] void EndProcess(int status);

}  // namespace trq
