// Where the board's sysfs files and device nodes live. Every such path is a
// logical absolute path ("/sys/...", "/dev/...") resolved under one root
// directory, "/" on a unit; tests hand the parts a fake tree instead.
// Start-up makes the value from the option board_root and hands a copy to
// each board part that opens files (the board step passes it on).
#pragma once

#include <string>

namespace trq {

// An immutable value: copies may be read from any thread.
class BoardRoot {
  public:
    // The root "/": logical paths are the file system's own.
    BoardRoot() = default;
    // The directory dir; "" means "/", trailing slashes are dropped.
    explicit BoardRoot(std::string dir);

    // The directory, without a trailing slash except for "/" itself.
    const std::string& dir() const { return dir_; }

    // The file system path of a logical board path under the root. With the
    // root "/" the path comes back unchanged.
    std::string Path(const std::string& logical) const;

  private:
    std::string dir_ = "/";
};

}  // namespace trq
