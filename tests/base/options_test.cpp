/*
 * Checks how start-up options are put together from the command line, a configuration file and
 * built-in defaults. Parse writes the file text into a temporary directory, runs ParseOptions on
 * it with string streams for output and errors, and returns the result, both texts and the options
 * together, so a test can examine them after one call. The command line wins over the file, and
 * the file over the defaults. Strictness depends on the source: unknown names are ignored on the
 * command line but are an error in the file.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "base/Options.h"
#include "tests/support/ProcessRunner.h"

namespace {

struct Parsed {
    trq::OptionsResult result;
    std::string out;
    std::string err;
    trq::Options o;
};

// A null conf writes no file, so conf_path names nothing, which is not the same as an empty file.
// TempDir lives until the return, so a written file is there throughout the parse.
Parsed Parse(std::vector<std::string> args, const std::string* conf) {
    trq::test::TempDir dir;
    const std::string conf_path = dir.file("TRQDevice.conf");
    if (conf) dir.Write("TRQDevice.conf", *conf);
    std::vector<const char*> argv{"TRQDevice"};
    // argv holds pointers into args, so args must stay alive and unchanged until ParseOptions is
    // done.
    for (const auto& a : args) argv.push_back(a.c_str());
    std::ostringstream out, err;
    trq::Options o;
    const auto r = trq::ParseOptions(static_cast<int>(argv.size()), argv.data(), conf_path, out, err, o);
    return {r, out.str(), err.str(), o};
}

Parsed Parse(std::vector<std::string> args, const std::string& conf) { return Parse(std::move(args), &conf); }

TEST(Options, DefaultsWithoutFilePrintTheRedMessage) {
    const Parsed p = Parse({}, nullptr);
    ASSERT_EQ(p.result, trq::OptionsResult::kOk);
    // A missing file is reported on the output stream, yet the result stays kOk and the defaults
    // apply.
    EXPECT_EQ(p.out, "\x1b[31;40;1m错误：TRQDevice.conf配置文件打开失败！\x1b[0m\r\n");
    EXPECT_EQ(p.o.thrift_port, 9000);
    EXPECT_EQ(p.o.device_id, 1);
    EXPECT_EQ(p.o.pd_count, 3);
    EXPECT_EQ(p.o.board_version, 1);
    EXPECT_EQ(p.o.diai_interval, 1);
    EXPECT_EQ(p.o.refresh_interval, 5);
    EXPECT_EQ(p.o.save_interval, 600);
    EXPECT_EQ(p.o.sample_thread_num, 10);
    EXPECT_EQ(p.o.work_thread_num, 20);
    EXPECT_EQ(p.o.web_port, 80);
    EXPECT_EQ(p.o.ws_port, 81);
    EXPECT_EQ(p.o.b_mode, 1);
    EXPECT_EQ(p.o.b_mode_port, 0);
    EXPECT_EQ(p.o.b_mode_worker, 5);
    EXPECT_EQ(p.o.bind_port, 6666);
    EXPECT_EQ(p.o.charger_max_current, 30);
    EXPECT_EQ(p.o.discharger_max_current, 100);
    EXPECT_EQ(p.o.fsu_model, "trq818q");
    EXPECT_EQ(p.o.cache_driver, "memcached");
    EXPECT_EQ(p.o.cache_server_ip, "127.0.0.1");
    EXPECT_EQ(p.o.server_port, "12001");
    EXPECT_EQ(p.o.cache_prefix, "zhi");
    EXPECT_EQ(p.o.station_name, "博州默认局站");
    EXPECT_EQ(p.o.recordFile_path, "/media/sd-mmcblk0p1/");
    EXPECT_EQ(p.o.controller, "");
    EXPECT_EQ(p.o.board_root, "/");
    // The operator's addresses default to this machine, never to a real network.
    EXPECT_EQ(p.o.server_addr, "127.0.0.1");
    EXPECT_EQ(p.o.broker_server_ip, "127.0.0.1");
    EXPECT_EQ(p.o.log_driver, 0);
    EXPECT_FALSE(p.o.first_time);
    EXPECT_TRUE(p.o.sp_debug.empty());
}

TEST(Options, CommandLineWinsOverTheFileListsIncluded) {
    const Parsed p = Parse({"--thrift_port", "9100", "--sp_debug", "5", "6", "--fsu_model=kiv"},
                           "thrift_port=9200\nfsu_model=pavro\nsp_debug=1\nsp_debug=3\nws_port=8081\n");
    ASSERT_EQ(p.result, trq::OptionsResult::kOk) << p.err;
    EXPECT_EQ(p.o.thrift_port, 9100);
    EXPECT_EQ(p.o.fsu_model, "kiv");
    // Lists do not merge across sources: the file's 1 and 3 are replaced, not extended to 1, 3, 5,
    // 6.
    EXPECT_EQ(p.o.sp_debug, (std::vector<int>{5, 6}));
    EXPECT_EQ(p.o.ws_port, 8081);  // only in the file
}

TEST(Options, BoardRootFromFileOrCommandLine) {
    EXPECT_EQ(Parse({}, "board_root=/srv/demo/board\n").o.board_root, "/srv/demo/board");
    EXPECT_EQ(Parse({"--board_root=/tmp/b"}, "board_root=/srv/demo/board\n").o.board_root, "/tmp/b");
}

TEST(Options, ListLinesInTheFileAddUp) {
    // Unlike the single-valued thrift_port, which is refused when a file gives it twice, a list
    // option takes one value from each of its lines, in file order.
    const Parsed p = Parse({}, "sp_monitor=1\nsp_monitor=3\nai_noise=-2\nk_noise=1.5\nk_noise=2\n");
    ASSERT_EQ(p.result, trq::OptionsResult::kOk) << p.err;
    EXPECT_EQ(p.o.sp_monitor, (std::vector<int>{1, 3}));
    EXPECT_EQ(p.o.ai_noise, (std::vector<int>{-2}));
    EXPECT_EQ(p.o.k_noise, (std::vector<double>{1.5, 2.0}));
}

TEST(Options, SwitchLineInTheFileTurnsOnWhateverItsValue) {
    // log_driver=0 gives 1 and first_time=no gives true: the presence of the line counts, not its
    // value. The comment and the section heading pass without an error.
    const Parsed p = Parse({"--log_sp", "-w"}, "log_driver=0\nfirst_time=no\n# a comment\n[section]\n");
    ASSERT_EQ(p.result, trq::OptionsResult::kOk) << p.err;
    EXPECT_EQ(p.o.log_driver, 1);
    EXPECT_TRUE(p.o.first_time);
    EXPECT_EQ(p.o.log_sp, 1);
    EXPECT_EQ(p.o.log_dev, 0);
    // The value 1 goes with the printed message that the watchdog is disabled, so this is a flag
    // for turning it off.
    EXPECT_EQ(p.o.watchdog, 1);
    EXPECT_NE(p.out.find("看门狗被禁止！\n"), std::string::npos);
}

TEST(Options, UnknownCommandLineOptionsAreIgnored) {
    // The known option comes last to show that the unknown ones before it do not end the parse.
    const Parsed p = Parse({"--no_such_option", "--other=3", "--device_id", "42"}, "");
    ASSERT_EQ(p.result, trq::OptionsResult::kOk) << p.err;
    EXPECT_EQ(p.o.device_id, 42);
}

TEST(Options, FileErrorsStopStartUp) {
    const std::vector<std::string> bad_files = {
        "no_such_option=1\n",        // unknown key
        "thrift_port=abc\n",         // not a number
        "thrift_port=1\nthrift_port=2\n",  // a single value given twice
        "just some words\n",         // neither name=value nor comment
    };
    for (const auto& conf : bad_files) {
        const Parsed p = Parse({}, conf);
        EXPECT_EQ(p.result, trq::OptionsResult::kError) << conf;
        EXPECT_FALSE(p.err.empty()) << conf;
    }
}

TEST(Options, DefaultsAreWhatAnEmptyCommandLineGives) {
    const trq::Options d = trq::DefaultOptions();
    const Parsed p = Parse({}, "");
    EXPECT_EQ(d.thrift_port, p.o.thrift_port);
    EXPECT_EQ(d.station_name, p.o.station_name);
    EXPECT_EQ(d.key_pass, p.o.key_pass);
    EXPECT_EQ(d.b_mode, 1);
    EXPECT_FALSE(d.first_time);
    // The defaults themselves, not only the parser's agreement with itself.
    EXPECT_EQ(d.thrift_port, 9000);
    EXPECT_EQ(d.thrift_bind, "127.0.0.1");
    EXPECT_EQ(d.device_id, 1);
    EXPECT_EQ(d.board_version, 1);
    EXPECT_EQ(d.refresh_interval, 5);
    EXPECT_EQ(d.sample_thread_num, 10);
    EXPECT_EQ(d.web_port, 80);
    EXPECT_EQ(d.ws_max_clients, 64);
    EXPECT_EQ(d.sp_bridge_idle_timeout, 300);
    EXPECT_EQ(d.cache_driver, "memcached");
    EXPECT_EQ(d.server_addr, "127.0.0.1");
    EXPECT_EQ(d.board_root, "/");
    EXPECT_EQ(d.log_driver, 0);
    EXPECT_TRUE(d.sp_debug.empty());
}

// A second parse starts from the defaults, not from what the first one left.
TEST(Options, EachParseStartsFromTheDefaults) {
    const Parsed first = Parse({"--sp_debug", "5", "--log_sp"}, "");
    // Makes sure the first parse really set the list; otherwise an empty second list would prove
    // nothing.
    ASSERT_EQ(first.o.sp_debug, (std::vector<int>{5}));
    const Parsed second = Parse({}, "");
    EXPECT_TRUE(second.o.sp_debug.empty());
    EXPECT_EQ(second.o.log_sp, 0);
}

TEST(Options, HelpFromCommandLineOrFilePrintsTheList) {
    for (const auto& [args, conf] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"-h"}, ""}, {{"--help"}, ""}, {{}, "help=1\n"}}) {
        const Parsed p = Parse(args, conf);
        ASSERT_EQ(p.result, trq::OptionsResult::kHelp) << conf;
        // rfind with position 0 can only match at the start, so this checks that the text begins
        // with the heading.
        EXPECT_EQ(p.out.rfind("read config file:\n", 0), 0u) << p.out;
        EXPECT_NE(p.out.find("Force SP work in sync"), std::string::npos);
        EXPECT_NE(p.out.find("Cache Driver:memcached redis"), std::string::npos);
        EXPECT_NE(p.out.find("--sample_thread_num"), std::string::npos);
    }
}

}  // namespace
