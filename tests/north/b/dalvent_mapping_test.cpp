// Mapping files and alarm levels of the second operator edition.
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>

#include "north/b/BMapping.h"
#include "tests/support/ProcessRunner.h"

namespace {

using trq::b::FindMappingFile;

// The shared folder serves the tests that read files by path. The lookup test makes its own folder
// for each row instead.
class MappingFiles : public ::testing::Test {
  protected:
    void SetUp() override { std::filesystem::create_directories(dir_.file("dalvent")); }
    std::string root() const { return dir_.path() + "/"; }
    void Write(const std::string& name) const { dir_.Write(name, "AI:\n  k: v\n"); }
    trq::test::TempDir dir_;
};

TEST_F(MappingFiles, FirstExistingPathWins) {
    // The rows pit a path against one that comes later in the search. Together they put the root
    // before dalvent/, the data id before the model, and M.yaml before M.ini. With 7.ini and
    // M.yaml both there, 7.ini wins.
    struct Case {
        std::vector<std::string> files;
        std::uint32_t data_id;
        std::string model;
        std::string expected;  // relative to the root, empty: none
    } cases[] = {
        {{"7.yaml", "dalvent/7.ini"}, 7, "M", "7.yaml"},
        {{"7.ini", "M.yaml"}, 7, "M", "7.ini"},
        {{"M.yaml", "M.ini"}, 7, "M", "M.yaml"},
        {{"M.ini", "dalvent/7.yaml"}, 7, "M", "M.ini"},
        {{"dalvent/7.ini", "dalvent/M.yaml"}, 7, "M", "dalvent/7.ini"},
        {{"dalvent/M.ini"}, 7, "M", "dalvent/M.ini"},
        {{"8.yaml"}, 7, "M", ""},
        // A model that would leave the folder is never tried.
        {{"dalvent/x.yaml"}, 7, "../ini/dalvent/x", ""},
        {{"dalvent/x.yaml"}, 7, "dalvent/x", ""},
        {{}, 7, "..", ""},
    };
    for (const auto& c : cases) {
        // A fresh folder per row, since a file left by an earlier row could win over the one under
        // test.
        trq::test::TempDir dir;
        std::filesystem::create_directories(dir.file("dalvent"));
        for (const auto& f : c.files) dir.Write(f, "AI:\n  k: v\n");
        const std::string root = dir.path() + "/";
        // No match is an empty string, so the root must not be put before an empty expectation.
        EXPECT_EQ(FindMappingFile(root, c.data_id, c.model), c.expected.empty() ? "" : root + c.expected)
            << c.model << " " << c.expected;
    }
}

// Both formats must give the same map: only the AI section counts, and the text from the comma on
// is dropped, so "0300000001,Temperature" becomes 0300000001. The unquoted door value in the YAML
// file must keep its leading zero, so it has to be read as text and not as a number.
TEST_F(MappingFiles, ReadsTheAiEntriesOfYamlAndIni) {
    dir_.Write("a.yaml", "DI:\n  x: 1\nAI:\n  temp: \"0300000001,Temperature\"\n  door: 0100000002\n");
    dir_.Write("b.ini", "[DI]\nx=1\n[AI]\ntemp=0300000001,Temperature\ndoor=0100000002\n");
    const trq::b::KeyMap expected{{"door", "0100000002"}, {"temp", "0300000001"}};
    EXPECT_EQ(trq::b::ReadMappingFile(dir_.file("a.yaml")), expected);
    EXPECT_EQ(trq::b::ReadMappingFile(dir_.file("b.ini")), expected);

    // YAML without an AI section is an empty map, while the INI file without one throws in the
    // next test.
    dir_.Write("none.yaml", "DI:\n  x: 1\n");
    EXPECT_TRUE(trq::b::ReadMappingFile(dir_.file("none.yaml")).empty());
}

TEST_F(MappingFiles, BrokenFilesThrow) {
    dir_.Write("noai.ini", "[DI]\nx=1\n");
    dir_.Write("bad.ini", "[AI\nx\n");
    dir_.Write("bad.yaml", "AI: [unclosed\n");
    for (const char* name : {"noai.ini", "bad.ini", "bad.yaml", "missing.yaml"})
        EXPECT_ANY_THROW(trq::b::ReadMappingFile(dir_.file(name))) << name;
}

TEST(AlarmLevels, TakesTheLeadingNumberOfEachAlarmLevel) {
    // A level may be text or a number, and leading digits are enough: "4th" gives 4. Text without
    // digits keeps its entry with level 0, while a null or absent level gives no entry. The rules
    // array is passed over, and the // line shows that comments must not stop the parser.
    const std::string setting = R"({
        // the operator import's form
        "0100000002": {"AlarmLevel": "3", "AlarmThreshold": "1"},
        "0100000003": {"AlarmLevel": 2},
        "0100000004": {"AlarmLevel": "4th"},
        "0100000005": {"AlarmLevel": "high"},
        "0100000006": {"AlarmLevel": null},
        "0100000007": {"BDelay": "5"},
        "rules": [{"AlarmLevel": "9"}]
    })";
    const std::map<std::string, int> expected{
        {"0100000002", 3}, {"0100000003", 2}, {"0100000004", 4}, {"0100000005", 0}};
    EXPECT_EQ(trq::b::AlarmLevels(setting), expected);
    // Text that is no JSON object yields an empty map and no exception.
    for (const char* other : {"", "null", "[1,2]", "not json", "\"text\""})
        EXPECT_TRUE(trq::b::AlarmLevels(other).empty()) << other;
}

// A level outside int holds no number: cut, 4294967299 would be level 3.
TEST(AlarmLevels, LevelsPastIntGiveNoNumber) {
    // The entries stay in the map with level 0, they are not dropped. "c" is one below the
    // smallest int, and cutting it to 32 bits would turn it into 2147483647. "f" and "g" are the
    // two ends of the range and must still come through.
    const std::string setting = R"({
        "a": {"AlarmLevel": "4294967299"},
        "b": {"AlarmLevel": 4294967299},
        "c": {"AlarmLevel": "-2147483649"},
        "d": {"AlarmLevel": "9223372036854775808"},
        "e": {"AlarmLevel": 18446744073709551615},
        "f": {"AlarmLevel": "2147483647th"},
        "g": {"AlarmLevel": -2147483648}
    })";
    const std::map<std::string, int> expected{{"a", 0}, {"b", 0},          {"c", 0},      {"d", 0},
                                              {"e", 0}, {"f", 2147483647}, {"g", INT_MIN}};
    EXPECT_EQ(trq::b::AlarmLevels(setting), expected);
}

}  // namespace
