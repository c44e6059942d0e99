// A real filesystem that fills: a small tmpfs mounted over a folder, in a
// mount namespace of the test's own so nothing outside it sees the mount.
#pragma once

#include <cstdint>
#include <string>

#include "tests/support/ProcessRunner.h"

namespace trq::test {

// Gives the calling thread, and the threads and processes it starts from now
// on, a mount namespace of its own whose mounts stay in it. False when that
// is not permitted (not root): the caller skips its test.
bool PrivateMounts();

class SmallFilesystem {
  public:
    // A tmpfs over folder with room for the files folder holds and spare
    // bytes more; the files are copied in first. Throws when it cannot mount
    // (call PrivateMounts first).
    SmallFilesystem(const std::string& folder, std::uintmax_t spare);
    ~SmallFilesystem();  // unmounted (lazily): the folder's own files show again
    SmallFilesystem(const SmallFilesystem&) = delete;
    SmallFilesystem& operator=(const SmallFilesystem&) = delete;

    // Fills what is left with one file; true once a write met a full disk.
    bool Fill();
    // Removes that file.
    void Free();

  private:
    const std::string folder_;
    TempDir stash_;
    bool mounted_ = false;
};

}  // namespace trq::test
