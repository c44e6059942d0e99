/*
 * Mounts a size-limited tmpfs over a folder so that a test can meet a genuine full disk. The
 * constructor sizes the mount from the files present and carries them across through stash_. Fill
 * and Free then add and remove one filler file, and the destructor detaches the mount.
 */
#include "tests/support/SmallFilesystem.h"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace trq::test {

bool PrivateMounts() {
    if (::unshare(CLONE_NEWNS) != 0) return false;
    // A new namespace inherits shared propagation, so without this step later mounts could still
    // spread to the parent namespace.
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

SmallFilesystem::SmallFilesystem(const std::string& folder, std::uintmax_t spare) : folder_(folder) {
    std::uintmax_t used = 0;
    // Sizes round up to whole 4096-byte pages, as tmpfs allocates them: 5000 bytes count as 8192.
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
        if (e.is_regular_file()) used += (e.file_size() + 4095) / 4096 * 4096;
    // Must come before the mount, which hides the folder's own files.
    std::filesystem::copy(folder, stash_.path(), std::filesystem::copy_options::recursive);
    const std::string size = "size=" + std::to_string((used + spare) / 1024) + "k";
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, size.c_str()) != 0)
        throw std::runtime_error("mount of a tmpfs failed (run in a private mount namespace): " +
                                 std::string(std::strerror(errno)));
    mounted_ = true;
    std::filesystem::copy(stash_.path(), folder, std::filesystem::copy_options::recursive);
}

SmallFilesystem::~SmallFilesystem() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
}

bool SmallFilesystem::Fill() {
    std::ofstream filler(folder_ + "/filler", std::ios::binary);
    const std::string block(4096, '\0');
    // Flushing each block makes a full disk show up here, not later in the stream's buffer; the
    // loop ends after 4 GiB at most.
    for (int i = 0; i < 1 << 20 && filler.write(block.data(), block.size()) && filler.flush(); ++i) {
    }
    return !filler;
}

void SmallFilesystem::Free() {
    std::filesystem::remove(folder_ + "/filler");
}

}  // namespace trq::test
