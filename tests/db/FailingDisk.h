// A disk whose writes fail on demand: SQLite's default file system wrapped,
// every call passed through, except that while a failure is set every write
// of a database or journal file answers it (an I/O error, a full disk). A
// failing disk cannot be had here otherwise. While it lives it is SQLite's
// default, so connections opened meanwhile go through it; on destruction the
// earlier default is restored (close every connection first).
#pragma once

#include <sqlite3.h>

#include <atomic>

namespace trq::test {

class FailingDisk {
  public:
    FailingDisk() : real_(sqlite3_vfs_find(nullptr)) {
        vfs_ = *real_;
        vfs_.zName = "trq-failing-disk";
        vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
        vfs_.xOpen = &Open;
        vfs_.pNext = nullptr;
        Self() = this;
        sqlite3_vfs_register(&vfs_, 1);
    }
    ~FailingDisk() {
        sqlite3_vfs_register(real_, 1);
        sqlite3_vfs_unregister(&vfs_);
        Self() = nullptr;
    }
    FailingDisk(const FailingDisk&) = delete;
    FailingDisk& operator=(const FailingDisk&) = delete;

    // SQLITE_OK: writes go through; otherwise every write answers code.
    void FailWrites(int code) { fail_write_ = code; }

  private:
    struct File {
        sqlite3_file base;
        sqlite3_file* real;
    };

    static FailingDisk*& Self() {
        static FailingDisk* self = nullptr;
        return self;
    }
    static sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

    static int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
        File* file = reinterpret_cast<File*>(f);
        file->real = reinterpret_cast<sqlite3_file*>(file + 1);
        sqlite3_vfs* real = Self()->real_;
        const int rc = real->xOpen(real, name, file->real, flags, out_flags);
        file->base.pMethods = rc == SQLITE_OK && file->real->pMethods ? &kMethods : nullptr;
        return rc;
    }
    static int Close(sqlite3_file* f) { return Real(f)->pMethods->xClose(Real(f)); }
    static int Read(sqlite3_file* f, void* p, int n, sqlite3_int64 at) {
        return Real(f)->pMethods->xRead(Real(f), p, n, at);
    }
    static int Write(sqlite3_file* f, const void* p, int n, sqlite3_int64 at) {
        const int fail = Self()->fail_write_;
        return fail != SQLITE_OK ? fail : Real(f)->pMethods->xWrite(Real(f), p, n, at);
    }
    static int Truncate(sqlite3_file* f, sqlite3_int64 size) {
        return Real(f)->pMethods->xTruncate(Real(f), size);
    }
    static int Sync(sqlite3_file* f, int flags) { return Real(f)->pMethods->xSync(Real(f), flags); }
    static int FileSize(sqlite3_file* f, sqlite3_int64* size) {
        return Real(f)->pMethods->xFileSize(Real(f), size);
    }
    static int Lock(sqlite3_file* f, int level) { return Real(f)->pMethods->xLock(Real(f), level); }
    static int Unlock(sqlite3_file* f, int level) { return Real(f)->pMethods->xUnlock(Real(f), level); }
    static int CheckReservedLock(sqlite3_file* f, int* out) {
        return Real(f)->pMethods->xCheckReservedLock(Real(f), out);
    }
    static int FileControl(sqlite3_file* f, int op, void* arg) {
        return Real(f)->pMethods->xFileControl(Real(f), op, arg);
    }
    static int SectorSize(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }
    static int DeviceCharacteristics(sqlite3_file* f) {
        return Real(f)->pMethods->xDeviceCharacteristics(Real(f));
    }

    // Version 1: no shared memory or memory mapping, which the daemon's
    // rollback-journal files never use.
    static constexpr sqlite3_io_methods kMethods = {
        1,    &Close, &Read, &Write, &Truncate, &Sync, &FileSize, &Lock, &Unlock, &CheckReservedLock,
        &FileControl, &SectorSize, &DeviceCharacteristics, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

    sqlite3_vfs* const real_;
    sqlite3_vfs vfs_{};
    std::atomic<int> fail_write_{SQLITE_OK};
};

}  // namespace trq::test
