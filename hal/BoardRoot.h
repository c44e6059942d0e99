// Where the board's sysfs files and device nodes live. Every such path is a
// logical absolute path ("/sys/...", "/dev/...") resolved under one root
// directory, "/" on a unit; tests point the root at a fake tree.
#pragma once

#include <string>

namespace trq {

// Sets the root (a directory; "" means "/"); start-up sets it from the
// option board_root before the board is set up.
// Thread: meant to be called before the threads that touch the board run.
void SetBoardRoot(const std::string& root);
std::string BoardRoot();

// The file system path of a logical board path under the root. With the root
// "/" the path comes back unchanged.
std::string BoardPath(const std::string& logical);

}  // namespace trq
