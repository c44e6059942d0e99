/*
 * Words the message for a file that could not be used: one function finds the reason, the other
 * puts it after the full path.
 */
#include "base/FileProblem.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace trq {

std::string FileProblemLine(const std::string& path, const std::string& what, const std::string& reason) {
    std::error_code ec;
    const std::filesystem::path full = std::filesystem::absolute(path, ec);
    // absolute() can fail, as when the working directory is gone; the path is then shown as given.
    const std::string shown = ec ? path : full.lexically_normal().string();
    return "cannot use " + shown + " (" + what + "): " + reason;
}

std::string OpenFailureReason(const std::string& path, int error) {
    if (error != 0) return std::generic_category().message(error);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec) && !ec) return std::generic_category().message(ENOENT);
    return "it cannot be opened";
}

}  // namespace trq
