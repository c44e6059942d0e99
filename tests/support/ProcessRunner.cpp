#include "tests/support/ProcessRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace trq::test {

namespace {

// The processes below pid (its children, theirs, ...), as /proc lists them now.
std::vector<pid_t> Descendants(pid_t pid) {
    std::multimap<pid_t, pid_t> children;  // parent -> child
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto child = static_cast<pid_t>(std::stol(name));
        std::istringstream rest(StatFields(child));  // empty when gone meanwhile
        char state = 0;
        pid_t ppid = 0;
        if (rest >> state >> ppid) children.emplace(ppid, child);
    }
    std::vector<pid_t> found;
    std::vector<pid_t> todo{pid};
    while (!todo.empty()) {
        const pid_t parent = todo.back();
        todo.pop_back();
        const auto [first, last] = children.equal_range(parent);
        for (auto it = first; it != last; ++it) {
            found.push_back(it->second);
            todo.push_back(it->second);
        }
    }
    return found;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::string& cwd) {
    int out_pipe[2];
    int err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, 0);
        // Sockets the test holds (a listener it will close and bind again)
        // must not live on in the child.
        close_range(3, ~0U, 0);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
}

ChildProcess::~ChildProcess() {
    if (!status_ && pid_ > 0) Kill();
    if (out_fd_ >= 0) close(out_fd_);
    if (err_fd_ >= 0) close(err_fd_);
}

void ChildProcess::Drain(int timeout_ms) {
    pollfd fds[2] = {{out_stalled_ ? -1 : out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (poll(fds, 2, timeout_ms) <= 0) return;
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        const ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n > 0) (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
    }
}

void ChildProcess::CloseOutput() {
    Drain(0);
    if (out_fd_ >= 0) ::close(out_fd_);
    out_fd_ = -1;  // poll skips it from now on
}

bool ChildProcess::StallOutput(int pipe_size) {
    // The pipe can shrink only while it holds no more than its new size.
    for (int tries = 0; tries < 1000; ++tries) {
        while (OutputWaiting() > 0) Drain(0);
        if (::fcntl(out_fd_, F_SETPIPE_SZ, pipe_size) >= 0) {
            out_stalled_ = true;
            return true;
        }
        if (errno != EBUSY) break;
    }
    out_stalled_ = true;
    return false;
}

void ChildProcess::ResumeOutput() {
    out_stalled_ = false;
}

int ChildProcess::OutputWaiting() const {
    int n = 0;
    return out_fd_ >= 0 && ::ioctl(out_fd_, FIONREAD, &n) == 0 ? n : 0;
}

bool ChildProcess::Running() {
    int st = 0;
    if (!status_ && waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
    return !status_;
}

std::string ChildProcess::Output() {
    Drain(0);
    return out_;
}

std::string ChildProcess::Errors() {
    Drain(0);
    return err_;
}

bool ChildProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        Drain(20);
        if (out_.find(text) != std::string::npos) return true;
        int st = 0;
        if (!status_ && waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
        if (status_) {
            Drain(0);
            return out_.find(text) != std::string::npos;
        }
    }
    return false;
}

ProcessResult ChildProcess::Reap(bool killed) {
    if (!status_) {
        int st = 0;
        while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
        status_ = st;
    }
    // Collect what is left in the pipes; the writers are gone now.
    for (int i = 0; i < 50; ++i) {
        const size_t before = out_.size() + err_.size();
        Drain(10);
        if (out_.size() + err_.size() == before) break;
    }
    ProcessResult r;
    r.exited = !killed && WIFEXITED(*status_);
    r.status = WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1;
    r.signal = WIFSIGNALED(*status_) ? WTERMSIG(*status_) : 0;
    r.out = out_;
    r.err = err_;
    return r;
}

ProcessResult ChildProcess::Wait(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!status_ && std::chrono::steady_clock::now() < end) {
        Drain(20);
        int st = 0;
        if (waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
    }
    if (!status_) return Kill();
    return Reap(false);
}

// A process the child forked goes with it. One that never reached its exec
// (an emulator's fork of a threaded program can hang before it) would
// otherwise live on with what it inherited, such as the daemon's instance
// lock, and every later daemon of the run would find it taken. The child
// is stopped first so that it forks nothing more meanwhile.
ProcessResult ChildProcess::Kill() {
    if (!status_) {
        kill(pid_, SIGSTOP);
        for (pid_t p : Descendants(pid_)) kill(p, SIGKILL);
        kill(pid_, SIGKILL);
    }
    return Reap(true);
}

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::string& cwd, std::chrono::milliseconds limit) {
    ChildProcess child(program, args, cwd);
    return child.Wait(limit);
}

TempDir::TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "trqtest.XXXXXX").string();
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
    owner_ = ::getpid();
}

TempDir::~TempDir() {
    Remove();
}

void TempDir::Remove() const {
    if (::getpid() != owner_) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void TempDir::Write(const std::string& name, const std::string& content) const {
    std::ofstream f(file(name), std::ios::binary);
    f << content;
}

std::string StatFields(pid_t pid) {
    // A process that exits while its file is read makes the read fail
    // (ESRCH), which a stream buffer would throw: plain reads, and an empty
    // answer on any failure.
    std::string text;
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string();
    char chunk[512];
    ssize_t n;
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<std::size_t>(n));
    ::close(fd);
    if (n < 0) return std::string();
    const auto close = text.rfind(')');
    return close == std::string::npos || close + 2 > text.size() ? std::string() : text.substr(close + 2);
}

double ChildProcess::CpuSeconds() const {
    // From the third field: utime is the 14th, stime the 15th.
    std::istringstream fields(StatFields(pid_));
    std::string field;
    double ticks = 0;
    for (int i = 3; fields >> field && i <= 15; ++i)
        if (i == 14 || i == 15) ticks += std::stod(field);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace trq::test
