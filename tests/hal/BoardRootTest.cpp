// Logical board paths resolved under the root directory.
#include <gtest/gtest.h>

#include "hal/BoardRoot.h"

namespace trq {
namespace {

// Each row gives a root, a logical path, the expected full path and the expected dir(). Trailing
// slashes of the root are dropped, so "/tmp/x//" has dir() "/tmp/x" and turns "/dev/i2c-0" into
// "/tmp/x/dev/i2c-0". An empty root, or one made of slashes alone, reports "/" and adds nothing,
// which is why "sys/a" under "/" stays relative.
TEST(BoardRoot, PathTable) {
    struct Case {
        const char* root;
        const char* logical;
        const char* path;
        const char* dir;
    };
    const Case cases[] = {
        {"", "/sys/a", "/sys/a", "/"},
        {"", "/dev/i2c-0", "/dev/i2c-0", "/"},
        {"/", "/sys/a", "/sys/a", "/"},
        {"/", "/dev/i2c-0", "/dev/i2c-0", "/"},
        {"//", "/sys/a", "/sys/a", "/"},
        {"/tmp/x", "/sys/a", "/tmp/x/sys/a", "/tmp/x"},
        {"/tmp/x", "/dev/i2c-0", "/tmp/x/dev/i2c-0", "/tmp/x"},
        {"/tmp/x/", "/sys/a", "/tmp/x/sys/a", "/tmp/x"},
        {"/tmp/x/", "/dev/i2c-0", "/tmp/x/dev/i2c-0", "/tmp/x"},
        {"/tmp/x//", "/dev/i2c-0", "/tmp/x/dev/i2c-0", "/tmp/x"},
        {"/tmp/x", "sys/a", "/tmp/x/sys/a", "/tmp/x"},  // a relative path still lands under the root
        {"/", "sys/a", "sys/a", "/"},
    };
    for (const auto& c : cases) {
        // Names the row in a failure, since the rows share the same two checks.
        SCOPED_TRACE(std::string(c.root) + " + " + c.logical);
        const BoardRoot root(c.root);
        EXPECT_EQ(root.Path(c.logical), c.path);
        EXPECT_EQ(root.dir(), c.dir);
    }
    EXPECT_EQ(BoardRoot().dir(), "/");  // the unit's own file system
    EXPECT_EQ(BoardRoot().Path("/dev/i2c-0"), "/dev/i2c-0");
}

}  // namespace
}  // namespace trq
