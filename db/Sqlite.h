// A thin layer over SQLite's C API: the error types of the database layer,
// prepared statements, connections, a lazily filled connection pool per file
// and transactions. Nothing here creates a file or a table.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace db {

// Root of every database-layer error; what() is the reason.
class exception : public std::exception {
public:
    explicit exception(std::string what) : what_(std::move(what)) {}
    const char* what() const noexcept override { return what_.c_str(); }

private:
    std::string what_;
};

// An error that SQLite reported (busy, locked, missing table, failed open...).
class database_exception : public exception {
public:
    database_exception(int code, int extended_code, const std::string& message);
    int code() const { return code_; }
    int extended_code() const { return extended_code_; }

private:
    int code_;
    int extended_code_;
};

class object_already_persistent : public exception {
public:
    object_already_persistent() : exception("object already persistent") {}
};

class object_not_persistent : public exception {
public:
    object_not_persistent() : exception("object not persistent") {}
};

// An infinite date-time cannot be stored.
class special_value : public exception {
public:
    special_value() : exception("special value") {}
};

class Statement {
public:
    Statement(sqlite3* handle, const std::string& sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Parameters are 1-based, as in SQLite.
    void BindInt64(int i, std::int64_t v);
    void BindNull(int i);
    void BindText(int i, const std::string& v);
    void BindBlob(int i, const void* data, std::size_t size);

    // Runs one step: true when a row is ready, false when done; throws on error.
    bool Step();

    // Columns are 0-based.
    bool IsNull(int col) const;
    std::int64_t Int64(int col) const;
    std::string Text(int col) const;
    const void* Blob(int col) const;
    std::size_t Bytes(int col) const;

private:
    sqlite3* handle_;
    sqlite3_stmt* stmt_ = nullptr;
};

// One open connection. Busy and locked conditions are reported as errors
// after busy_timeout_ms, never waited out for longer.
class Connection {
public:
    Connection(const std::string& path, int flags, const std::string& vfs, int busy_timeout_ms);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    sqlite3* handle() const { return handle_; }
    void Exec(const std::string& sql);
    std::int64_t LastInsertRowid() const;
    int Changes() const;
    bool InTransaction() const;
    // The path no longer names the file this connection opened: it was
    // removed, or replaced by another file (a backup put back in its place).
    bool FileMoved() const;

private:
    sqlite3* handle_ = nullptr;
};

// One database file: the open settings and a pool of idle connections. A
// connection is opened only when a transaction needs one and none is idle, so
// making a Database opens nothing. An idle connection whose file was removed
// or replaced under it is closed rather than handed out, so the next
// transaction opens whatever file the path names now (none: the open fails
// until one is put back). Thread-safe.
class Database {
public:
    Database(std::string path, int flags, std::string vfs = {}, int busy_timeout_ms = 0);

    const std::string& path() const { return path_; }

    std::unique_ptr<Connection> Acquire();
    void Release(std::unique_ptr<Connection> c);
    // Closes the idle connections: the next transaction opens the file afresh.
    void CloseIdle();

private:
    const std::string path_;
    const int flags_;
    const std::string vfs_;
    const int busy_timeout_ms_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Connection>> idle_;  // guarded by mutex_
};

// A transaction on its own connection, owned by the thread that began it.
// Ends in a rollback unless committed; a failed commit is rolled back too.
class Transaction {
public:
    // immediate: take the file's write lock at once (for read-then-write units).
    explicit Transaction(Database& db, bool immediate = false);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    Connection& connection() { return *conn_; }
    void Commit();

private:
    void Rollback() noexcept;

    Database& db_;
    std::unique_ptr<Connection> conn_;
    bool finished_ = false;
};

}  // namespace db
