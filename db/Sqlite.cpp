/*
 * Wraps the SQLite C API in owning objects that turn error codes into database_exception. A
 * Transaction borrows a Connection from its Database, begins on it, and gives it back when
 * destroyed; Statements run on that connection's handle in between. Database keeps a few idle
 * connections under a mutex, so most of its work, opening and closing included, happens outside
 * the lock. Statements must be destroyed before their Transaction, since the connection may then
 * be closed or lent to another thread.
 */
#include "db/Sqlite.h"

#include <sqlite3.h>

namespace db {
namespace {

constexpr std::size_t kMaxIdleConnections = 8;

// The low byte of a result code is its primary code: SQLITE_BUSY_SNAPSHOT, 517, gives 517 & 0xff =
// 5, SQLITE_BUSY. With a handle, the message is that of its latest failed call, so no other call
// on it may come in between.
[[noreturn]] void Throw(sqlite3* h, int rc) {
    const int ext = h ? sqlite3_extended_errcode(h) : rc;
    const char* msg = h ? sqlite3_errmsg(h) : sqlite3_errstr(rc);
    throw database_exception(rc & 0xff, ext, msg ? msg : "unknown error");
}

}  // namespace

database_exception::database_exception(int code, int extended_code, const std::string& message)
    : exception(message), code_(code), extended_code_(extended_code) {}

Statement::Statement(sqlite3* handle, const std::string& sql) : handle_(handle) {
    const int rc = sqlite3_prepare_v2(handle_, sql.c_str(), static_cast<int>(sql.size()), &stmt_, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
        Throw(handle_, rc);
    }
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

void Statement::BindInt64(int i, std::int64_t v) {
    const int rc = sqlite3_bind_int64(stmt_, i, v);
    if (rc != SQLITE_OK) Throw(handle_, rc);
}

void Statement::BindNull(int i) {
    const int rc = sqlite3_bind_null(stmt_, i);
    if (rc != SQLITE_OK) Throw(handle_, rc);
}

// SQLITE_TRANSIENT makes SQLite copy the bytes, so v may be gone before Step runs. Parameter
// indexes start at 1, while the column indexes of the readers below start at 0.
void Statement::BindText(int i, const std::string& v) {
    const int rc = sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK) Throw(handle_, rc);
}

void Statement::BindBlob(int i, const void* data, std::size_t size) {
    const int rc = sqlite3_bind_blob64(stmt_, i, data, size, SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) Throw(handle_, rc);
}

bool Statement::Step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    Throw(handle_, rc);
}

bool Statement::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

std::int64_t Statement::Int64(int col) const { return sqlite3_column_int64(stmt_, col); }

std::string Statement::Text(int col) const {
    const auto* p = sqlite3_column_text(stmt_, col);
    // Asked after sqlite3_column_text, which may convert the value, so the count is that of the
    // UTF-8 text; passing it on keeps embedded zero bytes.
    const int n = sqlite3_column_bytes(stmt_, col);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
}

const void* Statement::Blob(int col) const { return sqlite3_column_blob(stmt_, col); }

std::size_t Statement::Bytes(int col) const { return static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)); }

Connection::Connection(const std::string& path, int flags, const std::string& vfs, int busy_timeout_ms) {
    const int rc = sqlite3_open_v2(path.c_str(), &handle_, flags, vfs.empty() ? nullptr : vfs.c_str());
    if (rc != SQLITE_OK) {
        // SQLite usually hands out a handle even when opening fails; the message is copied before
        // the close that frees it.
        const std::string msg = handle_ ? sqlite3_errmsg(handle_) : sqlite3_errstr(rc);
        sqlite3_close(handle_);
        handle_ = nullptr;
        throw database_exception(rc & 0xff, rc, msg);
    }
    sqlite3_extended_result_codes(handle_, 1);
    sqlite3_busy_timeout(handle_, busy_timeout_ms);
    try {
        // Foreign key enforcement is set per connection and cannot change inside a transaction, so
        // it is done once here. If it throws, the destructor will not run, hence the close below.
        Exec("PRAGMA foreign_keys=ON");
    } catch (...) {
        sqlite3_close(handle_);
        handle_ = nullptr;
        throw;
    }
}

Connection::~Connection() { sqlite3_close(handle_); }

void Connection::Exec(const std::string& sql) {
    char* err = nullptr;
    const int rc = sqlite3_exec(handle_, sql.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        const std::string msg = err ? err : sqlite3_errmsg(handle_);
        sqlite3_free(err);
        throw database_exception(rc & 0xff, sqlite3_extended_errcode(handle_), msg);
    }
}

std::int64_t Connection::LastInsertRowid() const { return sqlite3_last_insert_rowid(handle_); }

// Counts the rows of the latest INSERT, UPDATE or DELETE; an UPDATE that matches no id gives 0,
// which the mapping turns into an exception.
int Connection::Changes() const { return sqlite3_changes(handle_); }

bool Connection::InTransaction() const { return sqlite3_get_autocommit(handle_) == 0; }

bool Connection::FileMoved() const {
    int moved = 0;
    // A VFS that does not support this query counts as not moved.
    return sqlite3_file_control(handle_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved != 0;
}

Database::Database(std::string path, int flags, std::string vfs, int busy_timeout_ms)
    : path_(std::move(path)), flags_(flags), vfs_(std::move(vfs)), busy_timeout_ms_(busy_timeout_ms) {}

std::unique_ptr<Connection> Database::Acquire() {
    for (;;) {
        std::unique_ptr<Connection> c;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (idle_.empty()) break;
            // Taken from the back, so the connection released last is reused first. One whose file
            // has moved is closed as c leaves scope, and the loop tries the next.
            c = std::move(idle_.back());
            idle_.pop_back();
        }
        // Writes to a file no longer at the path would fail for good
        // ("attempt to write a readonly database") and reads would see the
        // old file; one stat per transaction finds it.
        if (!c->FileMoved()) return c;
    }
    // SQLite's own mutexes make a connection safe to hand between threads.
    return std::make_unique<Connection>(path_, flags_ | SQLITE_OPEN_FULLMUTEX, vfs_, busy_timeout_ms_);
}

void Database::Release(std::unique_ptr<Connection> c) {
    if (!c || c->InTransaction()) return;  // a connection in an unknown state is closed
    std::lock_guard<std::mutex> lock(mutex_);
    if (idle_.size() < kMaxIdleConnections) idle_.push_back(std::move(c));
}

void Database::CloseIdle() {
    std::vector<std::unique_ptr<Connection>> closing;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closing.swap(idle_);
    }
}  // closed here, outside the lock

Transaction::Transaction(Database& db, bool immediate) : db_(db), conn_(db.Acquire()) {
    try {
        conn_->Exec(immediate ? "BEGIN IMMEDIATE" : "BEGIN");
    } catch (...) {
        // The destructor does not run for a constructor that throws, so the connection is returned
        // here.
        Rollback();
        db_.Release(std::move(conn_));
        throw;
    }
}

Transaction::~Transaction() {
    if (!finished_) Rollback();
    db_.Release(std::move(conn_));
}

void Transaction::Commit() {
    try {
        conn_->Exec("COMMIT");
    } catch (...) {
        // A busy commit leaves the transaction open; end it so the connection
        // can begin the next try.
        Rollback();
        finished_ = true;
        throw;
    }
    finished_ = true;
}

void Transaction::Rollback() noexcept {
    // SQLite ends the transaction itself on some errors, so the handle is asked whether one is
    // still open.
    if (conn_ && conn_->InTransaction()) {
        sqlite3_exec(conn_->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

}  // namespace db
