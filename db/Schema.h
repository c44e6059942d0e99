// The schema of both database files, kept in the program from db/schema.sql.
// The daemon never runs it (it neither creates nor drops a table); tests and
// tools make their files from it.
#pragma once

#include <string>
#include <vector>

namespace db {

// The whole text of db/schema.sql: the twelve tables and the three views.
std::string SchemaSql();

// The twelve CREATE TABLE statements, in record order.
std::vector<std::string> CreateTableStatements();

// DROP TABLE IF EXISTS for the twelve tables, in reverse order.
std::vector<std::string> DropTableStatements();

}  // namespace db
