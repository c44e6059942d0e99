// A working directory the daemon can start in: both database files made from
// the schema, and a board file for the default model.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tests/support/ProcessRunner.h"

namespace trq::test {

class DaemonSite : public TempDir {
public:
    DaemonSite();
    // Sets a configuration key in TRQDevice.db (replacing an earlier value).
    void SetConfig(const std::string& key, const std::string& value) const;
    // Runs SQL on TRQDevice.db (for fixtures only).
    void Sql(const std::string& sql) const;
    // Copies a built plug-in to folder/name in the site ("SPPlugins",
    // "SocketPlugins" or "3rdController"), creating the folder.
    void InstallPlugin(const std::string& built, const std::string& folder, const std::string& name) const;
    // A serial device row (dev_type 2) on a 1-based port.
    void AddDevice(unsigned data_id, int port, const std::string& model, const std::string& device_id,
                   const std::string& extra = "", const std::string& threshold = "",
                   const std::string& name = "n") const;
    // Replaces the board file with one naming only serial nodes: each pair
    // is a 0-based serial index and the path it opens.
    void WriteSerialBoard(const std::vector<std::pair<int, std::string>>& nodes) const;
};

// Runs SQL on a database file; throws when it fails.
void ExecSql(const std::string& db_path, const std::string& sql);

// Options that keep a test daemon small, off the default cache and ports.
std::vector<std::string> TestDaemonArgs(std::vector<std::string> extra = {},
                                        const std::string& cache_ip = "127.0.0.99");
// The same with the default sample and work threads, as a unit runs them.
std::vector<std::string> UnitDaemonArgs(std::vector<std::string> extra = {});

}  // namespace trq::test
