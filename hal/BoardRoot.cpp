#include "hal/BoardRoot.h"

#include <mutex>

namespace trq {
namespace {

std::mutex gRootMutex;
std::string gRoot = "/";  // without a trailing slash, except for "/" itself

}  // namespace

void SetBoardRoot(const std::string& root) {
    std::string r = root;
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    if (r.empty()) r = "/";
    std::lock_guard<std::mutex> lock(gRootMutex);
    gRoot = r;
}

std::string BoardRoot() {
    std::lock_guard<std::mutex> lock(gRootMutex);
    return gRoot;
}

std::string BoardPath(const std::string& logical) {
    std::string root = BoardRoot();
    if (root == "/") return logical;
    if (!logical.empty() && logical.front() == '/') return root + logical;
    return root + "/" + logical;
}

}  // namespace trq
