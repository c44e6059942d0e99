/*
 * Runs simulated serial lines for a daemon under test and reads back what the daemon and the
 * simulators left in files. AddLine starts a simulator and keeps the pty path it prints, and
 * WriteBoard hands those paths to the board file, so the lines come first. Requests and answers
 * are counted from the simulators' logs, alarms are read from the database through SQLite. The
 * free functions lock or rewrite a database file from outside and wait on the daemon's output
 * while draining its pipe.
 */
#include "tests/support/FaultSite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <thread>

namespace trq::test {

FaultSite::FaultSite(std::string simulator, const std::string& plugin) : simulator_(std::move(simulator)) {
    InstallPlugin(plugin, "SPPlugins", "simmodbus.so");
}

FaultSite::~FaultSite() = default;

void FaultSite::AddLine(int port, const std::vector<std::string>& script) {
    const std::string control = sim_files_.file("sim-" + std::to_string(port));
    sim_files_.Write("sim-" + std::to_string(port), "");
    std::vector<std::string> args = {"--control", control, "--log", LineLog(port)};
    for (const auto& line : script) args.insert(args.end(), {"-e", line});
    auto sim = std::make_unique<ChildProcess>(simulator_, args);
    // The newline shows that the first line is complete before the path is cut from it: "serving
    // /dev/pts/3" followed by a newline gives "/dev/pts/3".
    if (!sim->WaitForOutput("\n")) throw std::runtime_error("simulator did not start: " + sim->Output());
    const std::string out = sim->Output();
    const std::string prefix = "serving ";
    if (out.compare(0, prefix.size(), prefix) != 0) throw std::runtime_error("simulator said: " + out);
    nodes_.emplace_back(port, out.substr(prefix.size(), out.find('\n') - prefix.size()));
    sims_.push_back(std::move(sim));
}

int FaultSite::Answers(int port) const {
    std::ifstream log(LineLog(port));
    int n = 0;
    // The comparison adds 1 for a matching line and 0 otherwise; a log that cannot be opened
    // yields no lines and so counts 0.
    for (std::string line; std::getline(log, line);) n += line.find(" tx ") != std::string::npos;
    return n;
}

void FaultSite::Control(int port, const std::string& lines) const {
    // Written aside and renamed, so the simulator never reads half a file.
    const std::string name = sim_files_.file("sim-" + std::to_string(port));
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the rename.
    std::ofstream(name + ".new") << lines;
    std::filesystem::rename(name + ".new", name);
}

// The space after the address in the mark keeps address 1 from also matching requests to 12.
int FaultSite::RequestsTo(int port, int address) const {
    // "NS rx ADDR FUNCTION"
    const std::string mark = " rx " + std::to_string(address) + " ";
    std::ifstream in(LineLog(port));
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(mark) != std::string::npos;
    return n;
}

void FaultSite::WriteBoard() const {
    WriteSerialBoard(nodes_);
}

// Ports count from 1 here but from 0 in AddLine, so the line added as 0 is port 1 for its device.
void FaultSite::Device(unsigned data_id, int port, const std::string& extra,
                       const std::string& threshold) const {
    AddDevice(data_id, port, "simmodbus", "d", extra, threshold);
}

namespace {

// Runs a read on the main file, waiting for the daemon's locks. Opened for
// writing, as the daemon opens it: after a kill the first reader must roll
// back the journal left behind.
template <typename Row>
void ReadRows(const std::string& path, const char* sql, Row row) {
    sqlite3* h = nullptr;
    if (sqlite3_open_v2(path.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        // A read that meets a lock is retried for up to 30 seconds before SQLite reports the
        // database busy.
        sqlite3_busy_timeout(h, 30000);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(h, sql, -1, &st, nullptr);
        while (st && sqlite3_step(st) == SQLITE_ROW) row(st);
        sqlite3_finalize(st);
    }
    // Reached after a failed open as well, since SQLite usually hands out a handle even then;
    // closing a null one does nothing.
    sqlite3_close(h);
}

std::string Text(sqlite3_stmt* st, int column) {
    const auto* p = sqlite3_column_text(st, column);
    return p ? reinterpret_cast<const char*>(p) : "";
}

}  // namespace

std::vector<AlertRow> FaultSite::Alerts() const {
    std::vector<AlertRow> rows;
    ReadRows(
        file("TRQDevice.db"),
        "SELECT data_id, level, signal_id, signal_index, end_status, added_datetime, restore_datetime FROM alert "
        "ORDER BY id",
        [&](sqlite3_stmt* st) {
            // Columns are taken by position, so this order must match the SELECT list above.
            rows.push_back({static_cast<unsigned>(sqlite3_column_int64(st, 0)), sqlite3_column_int(st, 1),
                            Text(st, 2), sqlite3_column_int(st, 3), sqlite3_column_int(st, 4), Text(st, 5),
                            Text(st, 6)});
        });
    return rows;
}

std::string FaultSite::IntegrityCheck() const {
    std::string report;
    // A damaged file can give several rows, which are joined by newlines; the result stays empty
    // if no row could be read.
    ReadRows(file("TRQDevice.db"), "PRAGMA integrity_check",
             [&](sqlite3_stmt* st) { report += (report.empty() ? "" : "\n") + Text(st, 0); });
    return report;
}

bool FaultSite::PendingJournalEmpty() const {
    std::error_code ec;
    return std::filesystem::is_regular_file(PendingJournal(), ec) &&
           std::filesystem::file_size(PendingJournal(), ec) == 0 && !ec;
}

// BEGIN EXCLUSIVE takes the lock at once instead of at the first write. No busy timeout is set, so
// a lock held by another connection makes this throw without waiting.
FileLock::FileLock(const std::string& path) {
    if (sqlite3_open(path.c_str(), &h_) != SQLITE_OK ||
        sqlite3_exec(h_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK)
        throw std::runtime_error("cannot lock " + path);
}

// Clearing the handle makes a second call do nothing, which the destructor relies on after an
// explicit Release.
void FileLock::Release() {
    if (!h_) return;
    sqlite3_exec(h_, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(h_);
    h_ = nullptr;
}

void HoldingFileLock(const std::string& path, const std::function<void(int fd)>& fn) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    // SQLite's lock bytes: the pending and reserved bytes and the shared range.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // The range starts at 1 GiB and covers 512 bytes, 0x40000000 to 0x400001FF: one pending, one
    // reserved and 510 shared. Such a lock may lie beyond the end of the file.
    lock.l_start = 0x40000000;
    lock.l_len = 2 + 510;
    // F_SETLKW sleeps until the range is free; a signal can interrupt it, and only then is the
    // call repeated.
    while (::fcntl(fd, F_SETLKW, &lock) != 0) {
        if (errno != EINTR) {
            ::close(fd);
            throw std::runtime_error("cannot lock " + path);
        }
    }
    // The lock belongs to the process and goes when any descriptor of this file is closed, so fn
    // must not open and close the file itself.
    fn(fd);
    ::close(fd);  // and the lock with it
}

std::string ReadWhole(int fd) {
    std::string content;
    char buf[65536];
    for (off_t at = 0;;) {
        // Reading at an explicit offset leaves the descriptor's own position alone. End of file
        // and a read error both end the loop with what was gathered so far.
        const ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n <= 0) break;
        content.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
    return content;
}

void WriteWhole(int fd, const std::string& content) {
    // Setting the length first cuts off any old tail beyond the new content. The file is never
    // replaced, so locks and descriptors held on it keep referring to it; a short write counts as
    // failure.
    if (::ftruncate(fd, static_cast<off_t>(content.size())) != 0 ||
        ::pwrite(fd, content.data(), content.size(), 0) != static_cast<ssize_t>(content.size()))
        throw std::runtime_error("cannot write the file in place");
}

void Result(const std::string& run, const std::string& text) {
    std::cout << "fault-run " << run << ": " << text << std::endl;
}

bool WaitForCount(ChildProcess& daemon, const std::string& text, int count, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (Occurrences(daemon.Output(), text) < count) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool WaitUntil(ChildProcess& daemon, const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        daemon.Output();  // a full pipe would stop the daemon
        if (pred()) return true;
        // A daemon that has ended changes nothing more.
        if (!daemon.Running()) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // One last look after the limit, as pred may have come true during the final sleep.
    return pred();
}

}  // namespace trq::test
