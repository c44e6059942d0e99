/*
 * Cuts the CREATE TABLE statements out of the embedded schema text and derives the DROP statements
 * from those, so the table list is kept in one place.
 */
#include "db/Schema.h"

#include <regex>

namespace db {

extern const char* const kSchemaSqlText;

std::string SchemaSql() { return kSchemaSqlText; }

std::vector<std::string> CreateTableStatements() {
    std::vector<std::string> out;
    const std::string text = kSchemaSqlText;
    std::size_t pos = 0;
    while ((pos = text.find("CREATE TABLE", pos)) != std::string::npos) {
        const std::size_t end = text.find(';', pos);
        out.push_back(text.substr(pos, end - pos + 1));
        pos = end;
    }
    return out;
}

std::vector<std::string> DropTableStatements() {
    std::vector<std::string> out;
    const std::regex name_re("CREATE TABLE (\"[a-z_]+\")");
    for (const auto& create : CreateTableStatements()) {
        std::smatch m;
        // Inserting at the front reverses the create order; m[1] still carries the quotes around
        // the name.
        if (std::regex_search(create, m, name_re)) out.insert(out.begin(), "DROP TABLE IF EXISTS " + m[1].str() + ";");
    }
    return out;
}

}  // namespace db
