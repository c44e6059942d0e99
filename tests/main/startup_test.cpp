// Runs the built daemon in a temporary working directory.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <stdexcept>
#include <vector>

#include "core/cache/CacheHelper.h"
#include "tests/support/DaemonSite.h"
#include "tests/support/NotifySocket.h"
#include "tests/support/ProcessRunner.h"
#include "tests/support/Servers.h"

namespace {

using trq::test::ChildProcess;
using trq::test::RunProcess;
using trq::test::TempDir;

const std::string kBinary = TRQDEVICE_BINARY;

using trq::test::DaemonSite;
using trq::test::NotifySocket;

// How often `text` occurs in `out`.
int Occurrences(const std::string& out, const std::string& text) {
    int n = 0;
    for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + text.size())) ++n;
    return n;
}

// Waits until `text` has been printed `count` times (the limit only bounds a
// hung test).
bool WaitForCount(ChildProcess& daemon, const std::string& text, int count,
                  std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (Occurrences(daemon.Output(), text) < count) {
        if (std::chrono::steady_clock::now() >= end) return false;
        daemon.WaitForOutput(text, std::chrono::milliseconds(100));  // polls for more output
    }
    return true;
}

// A DI pass is printed every diai_interval: one more of them after a point
// of start-up proves that the point has passed with the loops still running.
const char kDiPassLine[] = "DevManager sample_di:";

std::vector<std::string> QuietArgs(std::vector<std::string> extra = {},
                                   const std::string& cache_ip = "127.0.0.99") {
    return trq::test::TestDaemonArgs(std::move(extra), cache_ip);
}

// A listening TCP socket on addr:port (port 0: any free one); -1 on failure.
// Like the daemon's own listeners it sets SO_REUSEADDR, so a connection of
// an earlier run still in TIME_WAIT on the port does not keep it from being
// taken; the daemon's bind then fails as the test means it to.
int ListenOn(in_addr_t addr, unsigned short port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(addr);
    a.sin_port = htons(port);
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0) {
        const int failure = errno;
        if (fd >= 0) close(fd);
        errno = failure;
        return -1;
    }
    return fd;
}

// Everything the daemon has printed so far (Output reads one chunk a call).
std::string PrintedSoFar(ChildProcess& daemon) {
    std::string out = daemon.Output();
    for (std::string more = daemon.Output(); more.size() > out.size(); more = daemon.Output()) out = more;
    return out;
}

// The last start-up step loads the controller plug-in.
const char kControllerLoaded[] = "Load 3rd controller ctl success\n";
// Printed at the start of each refresh pass when log_driver is on.
const char kRefreshPassLine[] = "tarbe RefreshDevice called start\n";

// A site whose start-up ends with loading the controller plug-in, and its
// daemon's options: a refresh pass every second, each one printed.
std::vector<std::string> ControllerSite(const DaemonSite& site) {
    std::filesystem::create_directory(site.file("3rdController"));
    std::filesystem::copy_file(CONTROLLER_PLUGIN, site.file("3rdController/ctl.so"));
    return QuietArgs({"--controller", "ctl", "--refresh_interval", "1", "--log_driver", "1"});
}

TEST(Startup, SecondInstanceSaysSoAndExitsZero) {
    const int fd = open("/tmp/trqdevice.pid", O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    TempDir dir;
    const auto r = RunProcess(kBinary, QuietArgs(), dir.path());
    close(fd);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "float 135.75: atof value:135.75\nthere is already a trqevice running\n");
}

TEST(Startup, HelpPrintsTheOptionListAndExitsZero) {
    TempDir dir;
    const auto r = RunProcess(kBinary, {"-h"}, dir.path());
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("read config file:"), std::string::npos);
    EXPECT_NE(r.out.find("--thrift_port"), std::string::npos);
}

TEST(Startup, BadOptionsFileEndsWithFailureStatus) {
    TempDir dir;
    dir.Write("TRQDevice.conf", "no_such_key=1\n");
    const auto r = RunProcess(kBinary, QuietArgs(), dir.path());
    EXPECT_TRUE(r.exited);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("no_such_key"), std::string::npos) << r.err;
}

TEST(Startup, PrintsBannerAndOptionValuesThenServes) {
    DaemonSite dir;
    dir.Write("pavro_config.json", "{}");
    dir.Write("TRQDevice.conf", "fsu_model=pavro\nai_noise=3\nai_noise=-4\ndevice_id=5\n");
    ChildProcess daemon(kBinary, QuietArgs({"--device_id", "7", "--diai_interval", "100"}), dir.path());
    ASSERT_TRUE(daemon.WaitForOutput("ai_noise:-4\n")) << daemon.Output();
    const std::string out = daemon.Output();
    EXPECT_EQ(out.rfind("float 135.75: atof value:135.75\n", 0), 0u);
    EXPECT_TRUE(std::regex_search(
        out,
        std::regex(
            R"(\nTRQDevice Version:TRQDeviceAsync-[A-Z][a-z]{2} [ 1-3][0-9] 20[0-9]{2} GCC Version:\d+\.\d+\.\d+\n)")))
        << out;
    EXPECT_NE(out.find("fsu model pavro b_mode:1\n"), std::string::npos);
    EXPECT_NE(out.find("thrift server start success\ndevice id:7\n"), std::string::npos);
    EXPECT_NE(out.find("ai_noise:3\nai_noise:-4\n"), std::string::npos);
    // Still serving two DI passes later: the loops hold their work guards.
    ASSERT_TRUE(WaitForCount(daemon, kDiPassLine, Occurrences(daemon.Output(), kDiPassLine) + 2))
        << daemon.Output();
    EXPECT_EQ(daemon.Output().find("lala 6"), std::string::npos);
    daemon.Kill();
}

// The line start-up prints after its own when a file of the site cannot be
// used: the file's full path in the site (the working directory), what it is
// and why.
std::string FileProblem(const DaemonSite& site, const std::string& file, const std::string& what,
                        const std::string& reason) {
    const std::string dir = std::filesystem::canonical(site.path()).string();
    return "cannot use " + dir + "/" + file + " (" + what + "): " + reason + "\n";
}

// An error from the TLS set-up on is caught once: "Exception: " and its text
// on standard error, after the RPC service and the managers exist; the
// failure shows in the status, and no later step runs. A TLS file that
// cannot be used is then named with its full path, what it is and why (the
// key with the option that gives its pass phrase).
TEST(Startup, ErrorsFromTheTlsSetUpOnAreCaughtOnce) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* remove;  // a unit file taken away first
        bool take_bridge_port;
        const char* error;
        const char* file;  // named on the line after the error; null: none
        const char* role;
        const char* reason;
    };
    const Case cases[] = {
        {"wrong key phrase",
         {"--key_pass", "0000wrongwrong"},
         nullptr,
         false,
         "Exception: use_private_key_file",
         "device.key",
         "the unit's private key, read with the pass phrase key_pass",
         "bad decrypt"},
        {"no trusted CAs",
         {},
         "rootca.pem",
         false,
         "Exception: load_verify_file",
         "rootca.pem",
         "the central server's CA certificates",
         "No such file or directory"},
        {"no chain",
         {},
         "device.crt",
         false,
         "Exception: use_certificate_chain_file",
         "device.crt",
         "the unit's certificate chain",
         "No such file or directory"},
        {"bridge port taken", {}, nullptr, true, "Exception: bind: Address already in use", nullptr, "", ""},
    };
    for (const auto& c : cases) {
        DaemonSite site;
        site.SetConfig("sp2", "9600");
        if (c.remove) std::remove(site.file(c.remove).c_str());
        const int taken = c.take_bridge_port ? ListenOn(INADDR_ANY, 9501) : -1;
        const int why = errno;
        if (c.take_bridge_port) ASSERT_GE(taken, 0) << c.what << ": " << std::strerror(why);
        const auto r = RunProcess(kBinary, QuietArgs(c.args), site.path());
        if (taken >= 0) close(taken);
        EXPECT_TRUE(r.exited) << c.what;
        EXPECT_EQ(r.status, 1) << c.what << "\n" << r.out;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << c.what << "\n" << r.err;
        EXPECT_EQ(Occurrences(r.err, "Exception: "), 1) << c.what << "\n" << r.err;
        if (c.file) {
            const auto error_line_end = r.err.find('\n', r.err.find(c.error));
            ASSERT_NE(error_line_end, std::string::npos) << c.what << "\n" << r.err;
            EXPECT_EQ(r.err.substr(error_line_end + 1), FileProblem(site, c.file, c.role, c.reason))
                << c.what << "\n"
                << r.err;
        } else {
            EXPECT_EQ(r.err.find("cannot use "), std::string::npos) << c.what << "\n" << r.err;
        }
        EXPECT_NE(r.out.find("thrift server start success\ndevice id:"), std::string::npos) << c.what;
        EXPECT_NE(r.out.find("开始完成设备管理！\n"), std::string::npos) << c.what;  // the device manager was made
        EXPECT_EQ(r.out.find("sp25 not configured"), std::string::npos) << c.what << "\n" << r.out;
    }
}

TEST(Startup, InvalidCacheAddressEndsWithFailureStatus) {
    DaemonSite dir;
    const auto r = RunProcess(kBinary, QuietArgs({}, "localhost"), dir.path());
    EXPECT_TRUE(r.exited);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("localhost"), std::string::npos) << r.err;
}

TEST(Startup, WritesTheLivenessKeyWithItsTimeCompanion) {
    DaemonSite dir;
    CacheHelper cache({"memcached", trq::test::kFixtureMemcachedIp});
    std::string old;
    ASSERT_TRUE(cache.SetCacheText("feed_php_dog", "stale", 0));
    ChildProcess daemon(kBinary, QuietArgs({}, trq::test::kFixtureMemcachedIp), dir.path());
    ASSERT_TRUE(daemon.WaitForOutput("device id:")) << daemon.Output();
    std::string value;
    for (int i = 0; i < 500 && !(cache.GetCacheValue("feed_php_dog", value) && value == "trqdevice"); ++i)
        usleep(10000);
    EXPECT_EQ(value, "trqdevice");
    std::string stamp;
    ASSERT_TRUE(cache.GetCacheValue("feed_php_dog:time", stamp));
    EXPECT_TRUE(std::regex_match(stamp, std::regex("[0-9]{10}")));
}

TEST(Startup, ConfigurationKeysOverrideBModeAndDeviceId) {
    struct Case {
        const char* b_mode_key;
        const char* device_no;
        int b_mode;
        int device_id;
    };
    const Case cases[] = {
        {"dalvent", "0012", 2, 12},
        {"ostrel", "abc", 1, 0},
        {"other", "", 3, 9},  // unknown and empty values keep the options
        {"", "7x", 3, 7},
    };
    for (const auto& c : cases) {
        DaemonSite site;
        site.SetConfig("b_mode", c.b_mode_key);
        site.SetConfig("device_no", c.device_no);
        ChildProcess daemon(kBinary, QuietArgs({"--b_mode", "3", "--device_id", "9"}), site.path());
        ASSERT_TRUE(daemon.WaitForOutput("device id:")) << daemon.Output();
        const std::string out = daemon.Kill().out;
        EXPECT_NE(out.find("fsu model trq818q b_mode:" + std::to_string(c.b_mode) + "\n"), std::string::npos)
            << c.b_mode_key << "\n"
            << out;
        EXPECT_NE(out.find("device id:" + std::to_string(c.device_id) + "\n"), std::string::npos)
            << c.device_no << "\n"
            << out;
    }
}

// A missing board file is named after the start-up's own line, with its
// full path and the option that names it.
TEST(Startup, BoardFileProblemsEndWithStatusOne) {
    struct Case {
        const char* model;
        const char* content;  // the board file; null: none
        const char* file;
        std::string message;
    };
    const Case cases[] = {
        {"trq818q", nullptr, "trq818q_config.json", "FSU Config file not found!\n"},
        {"huxwesk_sd", nullptr, "huxwesk_config.json", "FSU Config file not found!\n"},
        {"trq818q", "{ not json", "trq818q_config.json", "Parse FSU Config Failed!\n"},
    };
    for (const auto& c : cases) {
        DaemonSite site;
        std::remove(site.file("trq818q_config.json").c_str());
        if (c.content) site.Write(c.file, c.content);
        const auto r = RunProcess(kBinary, QuietArgs({"--fsu_model", c.model}), site.path());
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.status, 1) << r.out;
        const std::string named = FileProblem(
            site, c.file, std::string("the board file of fsu_model ") + c.model, "No such file or directory");
        if (c.content) {
            EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find("cannot use "), std::string::npos) << r.out;
        } else {
            EXPECT_NE(r.out.find(c.message + named), std::string::npos) << c.model << "\n" << r.out;
        }
    }
}

// A database file that is not there is said once, by its full path, before
// start-up reads it; the daemon goes on, and reads the file once it comes.
TEST(Startup, AMissingDatabaseFileIsSaidOnce) {
    for (const std::string file : {"TRQDevice.db", "TRQDevice_history.db"}) {
        DaemonSite site;
        const std::string aside = site.file(file + ".aside");
        std::filesystem::rename(site.file(file), aside);
        ChildProcess daemon(kBinary, QuietArgs({"--diai_interval", "100"}), site.path());
        const std::string said = FileProblem(site, file, "a database file, made by the web front end",
                                             "No such file or directory");
        ASSERT_TRUE(daemon.WaitForOutput(said)) << file << "\n" << daemon.Output();
        // The web front end makes it; start-up's reads then find it.
        std::filesystem::rename(aside, site.file(file));
        ASSERT_TRUE(daemon.WaitForOutput("device id:")) << daemon.Output();
        ASSERT_TRUE(WaitForCount(daemon, kDiPassLine, Occurrences(daemon.Output(), kDiPassLine) + 2))
            << daemon.Output();
        const std::string out = daemon.Kill().out;
        EXPECT_EQ(Occurrences(out, said), 1) << out;
        EXPECT_EQ(Occurrences(out, "cannot use "), 1) << out;
        EXPECT_LT(out.find(said), out.find("fsu model ")) << out;
    }
}

// Standard output is the systemd journal when JOURNAL_STREAM names it (the
// device and inode of the stream): failure lines then carry the journal's
// priority "<3>", as does every line of standard error when that is the
// journal too, and colour codes are left out. In a plain pipe, or with
// JOURNAL_STREAM naming something else, the output is byte for byte as it
// always was.
TEST(Startup, FailureLinesCarryTheJournalsPriorityOnlyInTheJournal) {
    const std::string red = "\x1b[31;40;1m错误：TRQDevice.conf配置文件打开失败！\x1b[0m\r\n";
    struct Case {
        const char* name;
        std::string journal_stream;  // the shell's text for JOURNAL_STREAM; empty: unset
        bool errors_merged;          // standard error the same stream as output
        std::vector<std::string> lines, not_printed;  // lines: whole lines printed, each with its end
    };
    // The two streams' lines come in no set order between them.
    const auto has_line = [](const std::string& out, const std::string& line) {
        return out.compare(0, line.size(), line) == 0 || out.find("\n" + line) != std::string::npos;
    };
    const std::string ours = "$(stat -L -c %d:%i /proc/$$/fd/1)";  // the shell's output
    const std::vector<Case> cases = {
        {"output the journal",
         ours,
         false,
         {"float 135.75: atof value:135.75\n", "<3>错误：TRQDevice.conf配置文件打开失败！\n",
          "<3>FSU Config file not found!\n"},
         {"\x1b", "\r"}},
        {"output and errors the journal",
         ours,
         true,
         {"float 135.75: atof value:135.75\n", "<3>unrecognised option 'no_such_key'\n"},
         {}},
        {"a plain pipe", "", false, {red, "FSU Config file not found!\n"}, {"<3>"}},
        {"the journal is another stream",
         "1:2",
         false,
         {red, "FSU Config file not found!\n"},
         {"<3>"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DaemonSite site;
        std::remove(site.file("trq818q_config.json").c_str());
        std::remove(site.file("TRQDevice.conf").c_str());
        std::vector<std::string> args = QuietArgs();
        if (c.errors_merged) site.Write("TRQDevice.conf", "no_such_key=1\n");  // an error on standard error
        std::string script;
        if (!c.journal_stream.empty()) script += "JOURNAL_STREAM=" + c.journal_stream + " ";
        script += "exec \"$0\" \"$@\"";
        if (c.errors_merged) script += " 2>&1";
        args.insert(args.begin(), {"-c", script, kBinary});
        const auto r = RunProcess("/bin/sh", args, site.path());
        EXPECT_TRUE(r.exited);
        EXPECT_NE(r.status, 0);
        for (const auto& line : c.lines) EXPECT_TRUE(has_line(r.out, line)) << line << "\n" << r.out;
        for (const auto& text : c.not_printed)
            EXPECT_EQ(r.out.find(text), std::string::npos) << text << "\n" << r.out;
    }
}

TEST(Startup, LoadsTheControllerPluginFromItsFolder) {
    struct Case {
        const char* plugin;  // copied to 3rdController/ctl.so; null: none
        std::string name;
        std::string message;
    };
    const Case cases[] = {
        {CONTROLLER_PLUGIN, "ctl", "Load 3rd controller ctl success\n"},
        {nullptr, "ctl", "Load 3rd controller ctl failed! No Such file:./3rdController/ctl.so\n"},
        {NOSYMBOL_PLUGIN, "ctl", "Load 3rd controller failed! Can't find create function\n"},
        {CONTROLLER_PLUGIN, "../ctl", "failed! No Such file:"},
    };
    for (const auto& c : cases) {
        DaemonSite site;
        std::filesystem::create_directory(site.file("3rdController"));
        if (c.plugin) std::filesystem::copy_file(c.plugin, site.file("3rdController/ctl.so"));
        if (c.plugin) std::filesystem::copy_file(c.plugin, site.file("ctl.so"));
        ChildProcess daemon(kBinary, QuietArgs({"--controller", c.name, "--diai_interval", "100"}),
                            site.path());
        EXPECT_TRUE(daemon.WaitForOutput(c.message)) << c.name << "\n" << daemon.Output();
        // A failed load does not end the daemon: a DI pass after it still runs.
        ASSERT_TRUE(WaitForCount(daemon, kDiPassLine, Occurrences(daemon.Output(), kDiPassLine) + 2))
            << daemon.Output();
        EXPECT_EQ(daemon.Output().find("lala 6"), std::string::npos);
    }
}

// A bad entry of an allow-list or of the page origins, or a cap below one,
// ends start-up with status 1 and a line naming it, before anything
// listens; from the command line as from the options file.
TEST(Startup, BadListenerOptionsEndWithStatusOneAndSayWhich) {
    struct Case {
        std::vector<std::string> args;
        const char* conf;
        const char* said;
    };
    const Case cases[] = {
        {{"--b_mode_allow", "10.0.0.0/33"}, "", "bad b_mode_allow entry \"10.0.0.0/33\""},
        {{}, "b_mode_allow=10.0.0.1\nb_mode_allow=centre.example\n", "bad b_mode_allow entry \"centre.example\""},
        {{"--sp_bridge_allow", "10.1.2.3/"}, "", "bad sp_bridge_allow entry \"10.1.2.3/\""},
        {{"--ws_origin", "unit.example:80"}, "", "bad ws_origin entry \"unit.example:80\""},
        {{}, "ws_origin=http://unit.example/index.html\n", "bad ws_origin entry \"http://unit.example/index.html\""},
        {{"--thrift_max_clients", "0"}, "", "bad thrift_max_clients 0"},
    };
    for (const auto& c : cases) {
        DaemonSite site;
        if (*c.conf) site.Write("TRQDevice.conf", c.conf);
        const auto r = RunProcess(kBinary, QuietArgs(c.args), site.path());
        EXPECT_TRUE(r.exited) << c.said;
        EXPECT_EQ(r.status, 1) << c.said;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("thrift server start"), std::string::npos) << r.out;
    }
}

// A prefix entry of b_mode_allow is served like the bridges' ones: the
// B-interface thread runs instead of ending with "Exception: ".
TEST(Startup, APrefixInTheBInterfaceAllowListLeavesItServing) {
    const int fd = ListenOn(INADDR_LOOPBACK, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string port = std::to_string(ntohs(a.sin_port));
    close(fd);  // a port free a moment ago
    DaemonSite site;
    ChildProcess daemon(kBinary,
                        QuietArgs({"--b_mode_port", port, "--b_mode_allow", "10.0.0.0/8", "--b_mode_allow",
                                   "127.0.0.0/8", "--diai_interval", "100"}),
                        site.path());
    ASSERT_TRUE(daemon.WaitForOutput("in b_soap_server 6\n")) << daemon.Output();
    ASSERT_TRUE(WaitForCount(daemon, kDiPassLine, Occurrences(daemon.Output(), kDiPassLine) + 1));
    const auto r = daemon.Kill();
    EXPECT_EQ(r.err.find("Exception: "), std::string::npos) << r.err;
}

// Started by systemd (NOTIFY_SOCKET set), the daemon says "READY=1" once its
// last start-up step is done, then "WATCHDOG=1" after every refresh pass,
// for as long as the cycle turns.
TEST(Startup, TellsTheServiceManagerItIsReadyThenFeedsItsWatchdogEachPass) {
    DaemonSite site;
    const auto args = ControllerSite(site);
    NotifySocket manager(site.file("notify"));
    ChildProcess daemon(kBinary, args, site.path());
    std::vector<std::string> before_ready;
    std::string message;
    // The limit only bounds a hung test.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((message = manager.Next()) != "READY=1" && !message.empty() && std::chrono::steady_clock::now() < limit)
        before_ready.push_back(message);
    ASSERT_EQ(message, "READY=1") << daemon.Output();
    // Written before the message was sent, so already in the pipe.
    EXPECT_NE(PrintedSoFar(daemon).find(kControllerLoaded), std::string::npos) << daemon.Output();
    // A pass may end while the plug-in loads: only the watchdog comes early.
    for (const auto& m : before_ready) EXPECT_EQ(m, "WATCHDOG=1");
    for (int i = 0; i < 3; ++i) ASSERT_EQ(manager.Next(), "WATCHDOG=1") << i << "\n" << daemon.Output();
    daemon.Kill();
}

// Started any other way (no NOTIFY_SOCKET), or told of a socket where nobody
// listens, the daemon serves pass after pass as when a service manager
// listens: the same start-up lines (later ones interleave as the loops
// run), the same on standard error.
TEST(Startup, WithoutAServiceManagerItServesAndPrintsAsWithOne) {
    enum class Manager { kListens, kNone, kGone };
    const std::string kLoopsStart = "StartOfflineRun\n";
    const std::vector<std::string> kCentralLines = {"CheckConnection", "REG_CLIENT_REQ"};
    std::string listened;
    std::string listened_err;
    for (const Manager m : {Manager::kListens, Manager::kNone, Manager::kGone}) {
        DaemonSite site;
        const auto args = ControllerSite(site);
        std::optional<NotifySocket> manager;
        if (m != Manager::kNone) manager.emplace(site.file("notify"));
        if (m == Manager::kGone) std::remove(site.file("notify").c_str());
        ChildProcess daemon(kBinary, args, site.path());
        ASSERT_TRUE(WaitForCount(daemon, kRefreshPassLine, 3)) << daemon.Output();
        ASSERT_TRUE(daemon.WaitForOutput(kControllerLoaded)) << daemon.Output();
        const auto r = daemon.Kill();
        const auto loops = r.out.find(kLoopsStart);
        ASSERT_NE(loops, std::string::npos) << r.out;
        // The central link's first lines print from its own loop, which runs
        // from its start: before or after the line above.
        std::string start_up = r.out.substr(0, loops + kLoopsStart.size());
        for (const std::string& line : kCentralLines)
            for (std::size_t at; (at = start_up.find("\n" + line + "\n")) != std::string::npos;)
                start_up.erase(at + 1, line.size() + 1);  // the line, not the one before
        if (m == Manager::kListens) {
            EXPECT_GE(manager->Waiting().size(), 3u);  // READY=1 and two passes at least
            listened = start_up;
            listened_err = r.err;
        } else {
            EXPECT_EQ(start_up, listened) << static_cast<int>(m);
            EXPECT_EQ(r.err, listened_err) << static_cast<int>(m);
        }
    }
}

}  // namespace
