// Start-up's board step over the table of board models, in temporary
// working directories.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <sstream>

#include "hal/BoardSetup.h"
#include "hal/FsuBaseHAL.h"
#include "hal/HUXRX4400HAL.h"
#include "hal/I2cBus.h"
#include "hal/PavroHAL.h"
#include "tests/hal/FakeBoard.h"

namespace trq::test {
namespace {

// A temporary working directory, restored afterwards.
class BoardSetupTest : public ::testing::Test {
  protected:
    // The board step opens its file by bare name, so the test has to stand in a directory of its
    // own. The old directory is saved before the change because TearDown needs it to go back.
    void SetUp() override {
        char buf[PATH_MAX];
        ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
        old_cwd_ = buf;
        ASSERT_EQ(chdir(cwd_.path().c_str()), 0);
    }
    // Runs before the members are destroyed, so the process has already left cwd_ when that object
    // goes.
    void TearDown() override { EXPECT_EQ(chdir(old_cwd_.c_str()), 0); }
    // Runs the step once and keeps what it made in the members, so a test can call it repeatedly
    // and look at the latest result. What the step writes to its stream lands in out_, what is
    // printed to std::cout during the step lands in hal_out_, and the status is returned: 0 lets
    // start-up go on, 1 ends it.
    int Run(const std::string& model, int board_version = 1) {
        out_.str("");
        // The previous HAL must go before the moves below replace gpio_ and i2c_, because it still
        // refers to the old ones.
        hal_.reset();
        CoutCapture cap;
        BoardSetup setup = SetupBoardHAL(out_, tree_.board_root(), model, board_version);
        hal_out_ = cap.str();
        gpio_ = std::move(setup.gpio);
        i2c_ = std::move(setup.i2c);
        hal_ = std::move(setup.hal);
        return setup.status;
    }

    FakeBoardTree tree_;
    TempDir cwd_;
    std::string old_cwd_;
    std::ostringstream out_;
    std::string hal_out_;
    // The last step's; the HAL goes first, as it uses the other two.
    std::unique_ptr<SPGpio> gpio_;
    std::unique_ptr<I2cBus> i2c_;
    std::unique_ptr<FsuBaseHAL> hal_;
};

// Holds both comment styles, so a load that succeeds also shows that the parser accepts comments.
// Its single input, index 0, is the path the model test looks up afterwards.
const char kBoardFile[] =
    "// a board\n{\n  \"DI\": [ {\"index\": 0, \"dev\": \"/sys/class/gpio/gpio12/value\"} ] /* one input "
    "*/\n}\n";

// The file name is the model plus "_config.json", except that the three huxwesk models share one
// file. A model without a row of its own still gets its own file name but the board name
// "ostrel_su": "other" reads other_config.json, and "KIV" does not match "kiv". Only huxrx4400 and
// pavro get a HAL class of their own.
TEST_F(BoardSetupTest, EachModelGetsItsHalAndBoardFile) {
    enum Kind { kBase, kHux, kPavro };
    struct Case {
        const char* model;
        const char* file;
        Kind kind;
        const char* name;
    };
    const Case cases[] = {
        {"trq818q", "trq818q_config.json", kBase, "ostrel_su"},
        {"other", "other_config.json", kBase, "ostrel_su"},
        {"huxrx4400", "huxrx4400_config.json", kHux, "hux_rx4400"},
        {"pavro", "pavro_config.json", kPavro, "pavro"},
        {"alba", "alba_config.json", kBase, "alba"},
        {"alba2", "alba2_config.json", kBase, "alba2"},
        {"huxrx4300", "huxrx4300_config.json", kBase, "huxrx4300"},
        {"huxwesk", "huxwesk_config.json", kBase, "huxwesk"},
        {"huxwesk_v1", "huxwesk_config.json", kBase, "huxwesk_v1"},
        {"huxwesk_sd", "huxwesk_config.json", kBase, "huxwesk_sd"},
        {"kiv", "kiv_config.json", kBase, "kiv"},
        {"tolm51", "tolm51_config.json", kBase, "tolm51"},
        {"tolm52", "tolm52_config.json", kBase, "tolm52"},
        {"brix3", "brix3_config.json", kBase, "brix3"},
        {"ferra4", "ferra4_config.json", kBase, "ferra4"},
        {"osku6", "osku6_config.json", kBase, "osku6"},
        {"KIV", "KIV_config.json", kBase, "ostrel_su"},  // compared exactly
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        EXPECT_EQ(BoardFileName(c.model), c.file);
        cwd_.Write(c.file, kBoardFile);
        // Stops the test on failure, as the checks below dereference the HAL.
        ASSERT_EQ(Run(c.model), 0);
        ASSERT_NE(hal_, nullptr);
        EXPECT_EQ(hal_->board_name, c.name);
        EXPECT_EQ(dynamic_cast<HUXRX4400HAL*>(hal_.get()) != nullptr, c.kind == kHux);
        auto* pavro = dynamic_cast<PavroHAL*>(hal_.get());
        EXPECT_EQ(pavro != nullptr, c.kind == kPavro);
        // The HAL writes through the very GPIO writer (and the pavro HAL's
        // transfers go through the very bus) the step hands back.
        ASSERT_NE(gpio_, nullptr);
        ASSERT_NE(i2c_, nullptr);
        EXPECT_EQ(&hal_->gpio(), gpio_.get());
        if (pavro) {
            EXPECT_EQ(&pavro->bus(), i2c_.get());
        }
        // The file's text is echoed as it stands, comments included, between its name and the
        // verdict.
        EXPECT_EQ(out_.str(), std::string(c.file) + "\n" + kBoardFile + "\nLoad FSU Config OK!\n");
        EXPECT_EQ(hal_->DIPaths().at(0), "/sys/class/gpio/gpio12/value");
        EXPECT_NE(hal_out_.find("Parse OK\n"), std::string::npos);
        std::remove(c.file);
    }
}

// The file written here is not JSON and would give status 1 if it were read, as
// InvalidJsonEndsStartUp shows. Status 0 and an empty out_ therefore prove that no file was
// opened. Inputs are numbered from 1 in the tree and from 0 in the HAL, so di1 is index 0.
TEST_F(BoardSetupTest, OstrelSuAutoDetectsAndReadsNoFile) {
    cwd_.Write("ostrel_su_config.json", "not json at all");
    tree_.Write("/sys/ostrel_su/di1", "1");
    EXPECT_EQ(BoardFileName("ostrel_su"), "");
    ASSERT_EQ(Run("ostrel_su"), 0);
    EXPECT_EQ(out_.str(), "");
    EXPECT_EQ(hal_->board_name, "ostrel_su");
    EXPECT_EQ(hal_->DIPaths().at(0), "/sys/ostrel_su/di1");
    EXPECT_NE(hal_out_.find("Auto Detect Done \n"), std::string::npos);
}

// The HAL, its GPIO writer and the bus all open their files under the root
// the step is handed.
TEST_F(BoardSetupTest, EveryPartGetsTheRoot) {
    tree_.Write("/sys/ostrel_su/di1", "1");
    tree_.Write("/sys/ostrel_su/do1", "0");
    tree_.Write("/dev/i2c-0", "");
    ASSERT_EQ(Run("ostrel_su"), 0);
    EXPECT_EQ(hal_->board_root().dir(), tree_.root());
    CoutCapture cap;
    // GetDI is asked after the sampling pass, and it answers with the character '1', not the
    // number 1.
    hal_->ReadAllDI();
    EXPECT_EQ(hal_->GetDI(0), '1');
    EXPECT_EQ(hal_->WriteDO(0, '1'), 0);
    EXPECT_EQ(tree_.Read("/sys/ostrel_su/do1"), "1");
    // The step left this bus closed, so the test opens it itself to see which root it uses.
    EXPECT_GE(i2c_->Open(), 0);
}

// The HAL samples the revision it is handed, and the pavro board's HAL opens
// the bus the step made, not one of its own.
TEST_F(BoardSetupTest, TheHalGetsTheRevisionAndTheStepsBus) {
    // The node exists for every case, so a closed bus means that the HAL did not open it, not that
    // opening failed. Revision 13 moves DI channel 6 to HAL index 100, while revisions 1 and 10
    // leave it at 6.
    tree_.Write("/dev/i2c-0", "");
    struct Case {
        const char* model;
        int board_version;
        int di6;  // the HAL index of DI channel 6
    };
    const Case cases[] = {{"trq818q", 13, 100}, {"trq818q", 1, 6}, {"huxrx4400", 13, 100},
                          {"pavro", 13, 100},   {"kiv", 10, 6},    {"ostrel_su", 13, 100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.model) + " " + std::to_string(c.board_version));
        // ostrel_su has no board file and its name is empty, so the text goes to a file nobody
        // reads.
        cwd_.Write(BoardFileName(c.model).empty() ? "unused" : BoardFileName(c.model), kBoardFile);
        ASSERT_EQ(Run(c.model, c.board_version), 0);
        ASSERT_NE(gpio_, nullptr);
        ASSERT_NE(i2c_, nullptr);
        EXPECT_EQ(&hal_->gpio(), gpio_.get());
        EXPECT_EQ(hal_->board_version(), c.board_version);
        EXPECT_EQ(hal_->SamplingLayout().di[6], c.di6);
        EXPECT_EQ(i2c_->IsOpen(), std::string(c.model) == "pavro");
    }
    hal_.reset();  // the pavro HAL closes the bus it opened
    ASSERT_EQ(Run("pavro"), 0);
    hal_.reset();
    // The test still owns the bus object here, so the closed state comes from the HAL's
    // destruction and not from the bus's own.
    EXPECT_FALSE(i2c_->IsOpen());
}

// After its own line, the step names the file with its full path and the
// option that names it.
TEST_F(BoardSetupTest, MissingFileEndsStartUp) {
    EXPECT_EQ(Run("huxwesk_sd"), 1);
    char dir[PATH_MAX];
    // Asked from the system instead of taken from cwd_, whose path may spell the same directory
    // differently, for instance through a symbolic link.
    ASSERT_NE(getcwd(dir, sizeof dir), nullptr);
    EXPECT_EQ(out_.str(),
              std::string("huxwesk_config.json\nFSU Config file not found!\ncannot use ") + dir +
                  "/huxwesk_config.json (the board file of fsu_model huxwesk_sd): No such file or "
                  "directory\n");
    EXPECT_NE(hal_, nullptr);  // made before the file is read
}

// Comments are accepted, but an empty file, an unclosed object, a broken list, text after the
// object and single quotes are not. The text is echoed before the verdict even when it is empty,
// which leaves a blank line.
TEST_F(BoardSetupTest, InvalidJsonEndsStartUp) {
    const char* const texts[] = {"", "{", "{\"DI\": [}", "{} trailing", "{'DI': 1}"};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        cwd_.Write("trq818q_config.json", text);
        EXPECT_EQ(Run("trq818q"), 1);
        EXPECT_EQ(out_.str(), std::string("trq818q_config.json\n") + text + "\nParse FSU Config Failed!\n");
    }
}

// Valid JSON of the wrong shape is reported as a failed load yet gives status 0, unlike a parse
// error, which gives 1.
TEST_F(BoardSetupTest, RootThatIsNotAnObjectIsAFailedLoad) {
    cwd_.Write("trq818q_config.json", "[1, 2]");
    EXPECT_EQ(Run("trq818q"), 0);
    EXPECT_EQ(out_.str(), "trq818q_config.json\n[1, 2]\nLoad FSU Config Failed!\n");
}

// Ties the demo script's board file to the loader. The counts of 12 inputs and 8 analogue channels
// are those of that file, so changing its lists means changing them here.
TEST_F(BoardSetupTest, DemoBoardFileLoads) {
    std::ifstream in(std::string(TRQ_SOURCE_DIR) + "/scripts/demo/trq818q_config.json");
    ASSERT_TRUE(in);
    std::stringstream text;
    text << in.rdbuf();
    cwd_.Write("trq818q_config.json", text.str());
    ASSERT_EQ(Run("trq818q"), 0);
    EXPECT_NE(out_.str().find("Load FSU Config OK!\n"), std::string::npos);
    EXPECT_EQ(hal_->DIPaths().size(), 12u);
    EXPECT_EQ(hal_->AIPaths().size(), 8u);
    EXPECT_FALSE(hal_->DOPaths().empty());
    EXPECT_FALSE(hal_->SerialNodes().empty());
}

}  // namespace
}  // namespace trq::test
