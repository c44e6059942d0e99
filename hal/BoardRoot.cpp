/*
 * Normalises the root directory at construction, so that Path can join by plain concatenation.
 */
#include "hal/BoardRoot.h"

#include <utility>

namespace trq {

BoardRoot::BoardRoot(std::string dir) : dir_(std::move(dir)) {
    while (dir_.size() > 1 && dir_.back() == '/') dir_.pop_back();
    // "///" was already cut to "/" above.
    if (dir_.empty()) dir_ = "/";
}

std::string BoardRoot::Path(const std::string& logical) const {
    if (dir_ == "/") return logical;
    if (!logical.empty() && logical.front() == '/') return dir_ + logical;
    return dir_ + "/" + logical;
}

}  // namespace trq
