// Value references of arbitrary linkage scripts: the scan must take one pass
// whatever the script, find references of the form "[id,key]" in order, and
// find exactly what the pattern it replaced finds wherever the regex library
// does not give up.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/alarm/linkage/ReferencePattern.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string script(reinterpret_cast<const char*>(data), size);
    bool ok = false;
    const std::vector<std::string> scanned = trq::test::ScanMatches(script, ok);
    if (!ok) std::abort();
    // The regex's own cost grows fast with the length: compare on short scripts.
    std::vector<std::string> matched;
    if (size <= 600 && trq::test::PatternMatches(script, matched) && matched != scanned) std::abort();
    return 0;
}
