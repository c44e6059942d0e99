// Runs a program as a child process in a chosen working directory and
// captures its standard output, standard error and exit status.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace trq::test {

struct ProcessResult {
    bool exited = false;  // ended by itself (not killed by us)
    int status = -1;      // exit status when exited
    int signal = 0;       // the signal that ended it, if one did
    std::string out;
    std::string err;
};

class ChildProcess {
  public:
    // Starts program with args in cwd (empty: the current directory).
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::string& cwd = {});
    ~ChildProcess();  // kills the child if it still runs
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Waits until standard output contains text (true) or the child ends or
    // the limit passes (false). The limit only bounds a hung test.
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(30));
    // Waits for the child to end by itself, killing it after limit.
    ProcessResult Wait(std::chrono::milliseconds limit = std::chrono::seconds(30));
    // Ends the child (SIGKILL) and returns what it printed.
    ProcessResult Kill();

    std::string Output();  // what standard output holds so far
    std::string Errors();  // what standard error holds so far
    // Stops reading standard output and closes it, as a reader that goes
    // away (head, a tee that ends): the child's next writes there meet no
    // reader. Output() then holds what was read before.
    void CloseOutput();
    // Stops reading standard output and keeps it open, as a reader that
    // hangs: the pipe (shrunk to pipe_size bytes first, after what it holds
    // is read) fills and the child's writes there find no room. False when
    // the pipe could not be shrunk.
    bool StallOutput(int pipe_size);
    // Reads standard output again.
    void ResumeOutput();
    // Bytes waiting in the standard output pipe, unread.
    int OutputWaiting() const;
    // Whether the child has not ended yet.
    bool Running();
    // The processor time the child has used so far (user and system), from
    // /proc; 0 when it cannot be read.
    double CpuSeconds() const;

  private:
    void Drain(int timeout_ms);
    ProcessResult Reap(bool killed);

    pid_t pid_ = -1;
    int out_fd_ = -1;
    bool out_stalled_ = false;
    int err_fd_ = -1;
    std::string out_;
    std::string err_;
    std::optional<int> status_;
};

// The fields of /proc/<pid>/stat after the command's name (which may hold
// spaces and parentheses), from the third (the state letter) on; empty once
// the process is gone.
std::string StatFields(pid_t pid);

// Runs the program to its end (killing it after limit).
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::string& cwd = {},
                         std::chrono::milliseconds limit = std::chrono::seconds(30));

// A fresh directory under the system's temporary folder, removed with the
// object, by the process that made it only: a forked child that exits (a
// death test) leaves its parent's directory alone. A directory kept for a
// whole test program belongs in a static object, not a leaked one, so that
// it goes when the program ends.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    void Write(const std::string& name, const std::string& content) const;
    // Removes the directory now, as the destructor does: in a process that
    // ends without destructors (_Exit), before it ends.
    void Remove() const;

  private:
    std::string path_;
    pid_t owner_;
};

}  // namespace trq::test
