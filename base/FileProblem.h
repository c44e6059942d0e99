// A line that names a file start-up could not use, for the one who must put
// it right: the file's full path, what it is (and which option names it),
// and why it could not be used.
#pragma once

#include <string>

namespace trq {

// "cannot use /var/lib/trqdevice/device.key (the unit's private key, its
// pass phrase from key_pass): bad decrypt". A relative path is taken from
// the working directory.
std::string FileProblemLine(const std::string& path, const std::string& what, const std::string& reason);

// The reason a file that could not be opened gives: the system's text for
// the error of the attempt (errno), or the file's absence when there was
// none.
std::string OpenFailureReason(const std::string& path, int error);

}  // namespace trq
