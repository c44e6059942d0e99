// File helpers of the plug-in loader: names, paths and the folder scan.
#include <gtest/gtest.h>

#include <sys/types.h>

#include <algorithm>

#include "core/PluginFiles.h"
#include "tests/core/PluginFixture.h"

namespace {

TEST(PluginFilesTest, PluginName) {
    const std::pair<const char*, const char*> cases[] = {
        {"./SPPlugins/Foo.Bar.so", "Foo.Bar"},
        {"a\\b\\c.so", "c"},
        {"./SPPlugins/so", "so"},
        {"dir.d/file", "file"},
        {"plain.so", "plain"},
        {"./x/.hidden", ""},
    };
    for (const auto& [path, name] : cases) EXPECT_EQ(name, GetPluginName(path)) << path;
}

TEST(PluginFilesTest, ResolvePath) {
    const std::pair<const char*, const char*> cases[] = {
        {"x", "x.so"},
        {"./SPPlugins/so", "./SPPlugins/so.so"},
        {"dir.d/file", "dir.d/file.so"},
        {"a\\b.d\\c", "a\\b.d\\c.so"},
        {"./SPPlugins/a.so", "./SPPlugins/a.so"},
        {"a.b", "a.b"},
    };
    for (const auto& [path, resolved] : cases) EXPECT_EQ(resolved, ResolvePluginPath(path)) << path;
}

class FolderScanTest : public PluginDirTest {};

TEST_F(FolderScanTest, ListsFilesByExtension) {
    for (const char* f :
         {"p/a.so", "p/so", "p/b.so.1", "p/c.txt", "p/sub/d.so", "p/sub.so/e.so", "p/sub/deep/f.so"}) {
        WriteFile(f, "x");
    }
    auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    std::vector<std::string> flat{"kept"};
    ListFilesByExtension(flat, "./p", "so", false);
    EXPECT_EQ((std::vector<std::string>{"./p/a.so", "./p/so", "kept"}), sorted(flat));

    std::vector<std::string> deep;
    ListFilesByExtension(deep, "./p", "so", true);
    EXPECT_EQ((std::vector<std::string>{"./p/a.so", "./p/so", "./p/sub.so/e.so", "./p/sub/d.so",
                                        "./p/sub/deep/f.so"}),
              sorted(deep));
    // Breadth-first: the files of p come before those of its subfolders.
    EXPECT_TRUE(deep[0].find("sub") == std::string::npos && deep[1].find("sub") == std::string::npos);
    EXPECT_NE(std::string::npos, deep[4].find("deep"));

    std::vector<std::string> all;
    ListFilesByExtension(all, "./p", "", false);
    EXPECT_EQ(4u, all.size());
}

TEST_F(FolderScanTest, MissingFolderIsReportedAndLeavesTheListAlone) {
    std::vector<std::string> out{"kept"};
    Captured cap;
    ListFilesByExtension(out, "./DIPlugins", "so", false);
    cap.Stop();
    EXPECT_EQ("Could not open \"./DIPlugins\" directory.\n", cap.err);
    EXPECT_EQ(std::vector<std::string>{"kept"}, out);
}

// The built test plug-ins' folder lies in the build tree, on the build
// machine's disk rather than a temporary file system: there (ext4, XFS, btrfs
// under a 64-bit kernel, qemu-user included) a 32-bit build without large-file
// support finds no entry at all, readdir ending at once with EOVERFLOW.
TEST(FolderScanOnDisk, ListsTheBuiltPluginFolder) {
    std::vector<std::string> found;
    ListFilesByExtension(found, TEST_PLUGIN_DIR, "so", false);
    for (const char* name : {"plugin_di.so", "plugin_ai.so", "plugin_controller.so"}) {
        EXPECT_EQ(1, std::count(found.begin(), found.end(), std::string(TEST_PLUGIN_DIR) + "/" + name)) << name;
    }
}

// Every build, 32-bit ones too, has 64-bit file offsets and inode numbers.
TEST(FolderScanOnDisk, FileOffsetsAndInodeNumbersHave64Bits) {
    EXPECT_EQ(8u, sizeof(off_t));
    EXPECT_EQ(8u, sizeof(ino_t));
}

}  // namespace
