// Shared pieces of the fuzz targets: a silenced standard output (the code
// under test logs every bad input) and a real database made from
// db/schema.sql on a memory-backed folder, reset between inputs.
#pragma once

#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

namespace trq::fuzz {

struct NullBuf : std::streambuf {
    int overflow(int c) override { return c; }
};

// Sends std::cout and std::cerr nowhere for the life of the process.
inline void Quiet() {
    static NullBuf null_buf;
    static const bool done = (std::cout.rdbuf(&null_buf), std::cerr.rdbuf(&null_buf), true);
    (void)done;
}

// The input cut at 0x1E into exactly count texts (missing ones empty; the
// last takes the rest, separators included).
inline std::vector<std::string> SplitTexts(const unsigned char* data, std::size_t size, std::size_t count) {
    std::vector<std::string> parts(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0x1E && parts.size() < count) {
            parts.emplace_back();
        } else {
            parts.back() += static_cast<char>(data[i]);
        }
    }
    parts.resize(count);
    return parts;
}

// db/schema.sql of the checkout the target was built from (TRQ_SCHEMA names
// another file).
inline std::string SchemaText() {
    const char* env = std::getenv("TRQ_SCHEMA");
    const std::string path = env ? env : TRQ_SOURCE_DIR "/db/schema.sql";
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    if (text.str().empty()) std::abort();  // no schema: the target would test nothing
    return text.str();
}

// A folder of this process on a memory-backed file system, removed when the
// process ends normally; its path ends with "/".
inline const std::string& ScratchDir() {
    struct Dir {
        std::string path;
        Dir() {
            const char* shm = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
            path = std::string(shm) + "/trq-fuzz-" + std::to_string(::getpid()) + "/";
            std::filesystem::create_directories(path);
        }
        ~Dir() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    };
    static const Dir dir;
    return dir.path;
}

// One database file made from the schema, with a connection of its own for
// the target to reset and seed it. The file lives as long as the process.
class FuzzDb {
  public:
    explicit FuzzDb(const std::string& name) {
        path_ = ScratchDir() + name + ".db";
        std::remove(path_.c_str());
        if (sqlite3_open(path_.c_str(), &h_) != SQLITE_OK) std::abort();
        Exec(SchemaText());
        Exec("PRAGMA synchronous=OFF");
    }
    ~FuzzDb() {
        sqlite3_close(h_);
        std::remove(path_.c_str());
    }
    FuzzDb(const FuzzDb&) = delete;
    FuzzDb& operator=(const FuzzDb&) = delete;

    const std::string& Path() const { return path_; }
    void Exec(const std::string& sql) {
        if (sqlite3_exec(h_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    }

  private:
    std::string path_;
    sqlite3* h_ = nullptr;
};

}  // namespace trq::fuzz
