// A daemon site with serial devices on simulated lines, for runs of the
// whole binary against faults of its peers: each line is a trq-serial-sim
// on a pty of its own, polled through the "simmodbus" driver plug-in.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/DaemonSite.h"
#include "tests/support/OutputCapture.h"
#include "tests/support/ProcessRunner.h"

struct sqlite3;

namespace trq::test {

// One row of the alert table, as the checks read it.
struct AlertRow {
    unsigned data_id = 0;
    int level = 0;
    std::string signal_id;
    int signal_index = 0;
    int end_status = 0;
    std::string added;     // added_datetime as stored ("" for NULL)
    std::string restored;  // restore_datetime as stored ("" for NULL)
};

// Another writer holding a database file in an exclusive transaction until
// Release or the end of its scope.
class FileLock {
  public:
    explicit FileLock(const std::string& path);
    ~FileLock() { Release(); }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    void Release();

  private:
    sqlite3* h_ = nullptr;
};

// Runs fn with a descriptor of the database file at path while holding the
// file's write lock as SQLite's own writers take it (every connection,
// of any process, waits or finds it busy), whatever the file holds.
void HoldingFileLock(const std::string& path, const std::function<void(int fd)>& fn);
// The whole content of fd, and its replacement in place (the same file).
std::string ReadWhole(int fd);
void WriteWhole(int fd, const std::string& content);

class FaultSite : public DaemonSite {
  public:
    // simulator: the trq-serial-sim program; plugin: plugin_simmodbus.so.
    FaultSite(std::string simulator, const std::string& plugin);
    ~FaultSite();

    // Starts a simulator for serial index port (0-based) with the script
    // lines given; its control file is "sim-<port>" in a folder of the
    // simulators' own, beside its log of requests and answers (LineLog), so
    // a fault of the site's files (a full disk) leaves them alone.
    void AddLine(int port, const std::vector<std::string>& script);
    std::string LineLog(int port) const { return sim_files_.file("sim-" + std::to_string(port) + ".log"); }
    // The answers the simulator of a line has sent so far (its log).
    int Answers(int port) const;
    // Requests to address that reached a line's simulator so far (framed
    // whole, of any function).
    int RequestsTo(int port, int address) const;
    // Replaces the control file of a line: the simulator applies it at once.
    void Control(int port, const std::string& lines) const;
    // Writes the board file naming every line's pty; call after AddLine.
    void WriteBoard() const;
    // A "simmodbus" device row on a 1-based port.
    void Device(unsigned data_id, int port, const std::string& extra,
                const std::string& threshold = "") const;

    // Reads the alert table while the daemon writes (waits out its locks).
    std::vector<AlertRow> Alerts() const;
    // "ok" when the main file is sound, else SQLite's report.
    std::string IntegrityCheck() const;
    // The daemon's journal of alarm writes waiting for the main file.
    std::string PendingJournal() const { return file("TRQDevice_pending_alerts.journal"); }
    // Nothing waits in that journal: the file is there, emptied.
    bool PendingJournalEmpty() const;

  private:
    std::string simulator_;
    TempDir sim_files_;
    std::vector<std::unique_ptr<ChildProcess>> sims_;
    std::vector<std::pair<int, std::string>> nodes_;
};

// The daemon's line for each reading it stores, and that line for one device.
inline constexpr char kReportLine[] = "DriverManager::SendSP send to cache server ";
inline std::string ReportOf(unsigned data_id) {
    return kReportLine + std::to_string(data_id) + " len:";
}

// The daemon's trace line when it decides a raise, and that line for one
// device's level-2 alarm.
inline constexpr char kRaiseLine[] = "DatabaseHelper::AddAlert ";
inline std::string RaiseOf(unsigned data_id) {
    return kRaiseLine + std::to_string(data_id) + " level:2";
}
// A device row's thresholds: register 0 above 50 raises a level-2 alarm at once.
inline constexpr char kRegisterAbove50[] =
    R"({"reg0":[{"type":"upper","level":2,"value":50,"msg":"高","signal_id":"0101001","timeout":0}]})";

// A run's figure on one line, which bench/daemon/fault-runs.sh collects.
void Result(const std::string& run, const std::string& text);
// Seconds of a measured span, for those figures.
inline double Seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Waits until text has been printed count times in all (the limit only
// bounds a hung test).
bool WaitForCount(ChildProcess& daemon, const std::string& text, int count,
                  std::chrono::milliseconds limit = std::chrono::seconds(60));

// Polls pred until it holds, reading the daemon's output meanwhile (the
// limit only bounds a hung test); false at once when the daemon has ended
// and pred still fails.
bool WaitUntil(ChildProcess& daemon, const std::function<bool()>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace trq::test
