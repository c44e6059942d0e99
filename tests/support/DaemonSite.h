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
};

// Runs SQL on a database file; throws when it fails.
void ExecSql(const std::string& db_path, const std::string& sql);

// Options that keep a test daemon small, off the default cache and ports.
std::vector<std::string> TestDaemonArgs(std::vector<std::string> extra = {},
                                        const std::string& cache_ip = "127.0.0.99");

}  // namespace trq::test
