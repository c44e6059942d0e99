// The relay between the process's output and its reader: what it passes on
// is byte for byte what was written (outside the journal), a reader that
// stops reading never holds up a writer, and the lines it could not take are
// counted where they would have been.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/OutputRelay.h"

namespace trq {
namespace {

using namespace std::chrono_literals;

struct Pipe {
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) == 0) read_end = fds[0], write_end = fds[1];
    }
    ~Pipe() {
        if (read_end >= 0) ::close(read_end);
        if (write_end >= 0) ::close(write_end);
    }
    // Hands an end to its new owner.
    static int Give(int& fd) {
        const int given = fd;
        fd = -1;
        return given;
    }
    int read_end = -1;
    int write_end = -1;
};

void WriteAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        ASSERT_GT(n, 0);
        done += static_cast<std::size_t>(n);
    }
}

std::string ReadToEnd(int fd) {
    std::string all;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) all.append(buf, static_cast<std::size_t>(n));
    return all;
}

// A relay from a pipe the test writes to, to a pipe the test reads.
struct RelayedPipes {
    explicit RelayedPipes(OutputRelay::Settings settings)
        : relay(std::make_unique<OutputRelay>(Pipe::Give(in.read_end), Pipe::Give(out.write_end),
                                              std::move(settings))) {}
    // Every writer gone: what the relay passed on, to its end.
    std::string Finish() {
        ::close(Pipe::Give(in.write_end));
        std::future<std::string> all =
            std::async(std::launch::async, [this] { return ReadToEnd(out.read_end); });
        relay.reset();  // closes the relay's end of out once all is written
        return all.get();
    }
    Pipe in, out;
    std::unique_ptr<OutputRelay> relay;
};

OutputRelay::Settings Journal(const std::string& line_prefix) {
    OutputRelay::Settings s;
    s.line_prefix = line_prefix;
    s.notice_prefix = "<4>";
    s.plain_text = true;
    return s;
}

TEST(OutputRelay, PassesTextOnAsTheStreamNeeds) {
    const std::string red = "\x1b[31;40;1m错误：TRQDevice.conf配置文件打开失败！\x1b[0m\r\n";
    struct Case {
        const char* name;
        OutputRelay::Settings settings;
        std::vector<std::string> writes;  // each passed on before the next is written
        std::string passed;
    };
    const std::vector<Case> cases = {
        {"a terminal or a pipe: byte for byte", {}, {"a\n", red, "no end"}, "a\n" + red + "no end"},
        {"a line written in parts", {}, {"ab", "c\nd", "e\n"}, "abc\nde\n"},
        {"standard output in the journal: colours and returns left out",
         Journal(""),
         {"a\n", red},
         "a\n错误：TRQDevice.conf配置文件打开失败！\n"},
        {"standard error in the journal: every line ranked an error",
         Journal("<3>"),
         {"x\n", "in ", "parts\n", red},
         "<3>x\n<3>in parts\n<3>错误：TRQDevice.conf配置文件打开失败！\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RelayedPipes pipes(c.settings);
        for (const std::string& w : c.writes) {
            WriteAll(pipes.in.write_end, w);
            ASSERT_TRUE(pipes.relay->Drain(60s));  // the part is passed on before the rest comes
        }
        EXPECT_EQ(pipes.Finish(), c.passed);
        EXPECT_EQ(pipes.relay, nullptr);
    }
}

// Standard output and standard error led to one reader (2>&1, one journal
// stream): a line printed in parts, text then end, stays whole while the
// other stream's lines pass; the start of one whose end never comes goes on
// alone after its wait.
TEST(OutputRelay, ALineInPartsStaysWholeBesideAnotherStream) {
    Pipe out;
    Pipe in_a, in_b;
    OutputRelay::Settings waits_long;
    waits_long.part_wait = 1h;
    OutputRelay::Settings waits_short;
    waits_short.part_wait = 1ms;
    auto a = std::make_unique<OutputRelay>(Pipe::Give(in_a.read_end), ::dup(out.write_end), waits_long);
    auto b = std::make_unique<OutputRelay>(Pipe::Give(in_b.read_end), Pipe::Give(out.write_end), waits_short);
    std::future<std::string> all = std::async(std::launch::async, [&] { return ReadToEnd(out.read_end); });
    WriteAll(in_a.write_end, "unrecognised option 'x'");
    WriteAll(in_b.write_end, "float 135.75\n");
    ASSERT_TRUE(b->Drain(60s));
    WriteAll(in_a.write_end, "\n");
    ASSERT_TRUE(a->Drain(60s));
    WriteAll(in_b.write_end, "no end");
    ASSERT_TRUE(b->Drain(60s));  // passed on after its wait, its end never written
    WriteAll(in_a.write_end, "last\n");
    ASSERT_TRUE(a->Drain(60s));
    ::close(Pipe::Give(in_a.write_end));
    ::close(Pipe::Give(in_b.write_end));
    a.reset();
    b.reset();
    EXPECT_EQ(all.get(), "float 135.75\nunrecognised option 'x'\nno endlast\n");
}

// The reader's pipe holds one page and nobody reads it: 1.2 MB of lines go
// into the relay all the same, without waiting. Once the reader reads, every
// line it gets is whole and in order, and where lines are missing one line
// says how many, so the count adds up to every line written.
TEST(OutputRelay, AStalledReaderCostsLinesNeverTheWriter) {
    OutputRelay::Settings settings;
    settings.bound = 64 * 1024;
    RelayedPipes pipes(settings);
    ASSERT_GT(::fcntl(pipes.out.read_end, F_SETPIPE_SZ, 4096), 0);
    const int kLines = 20000;
    std::future<void> writing = std::async(std::launch::async, [&] {
        for (int i = 0; i < kLines; ++i)
            WriteAll(pipes.in.write_end, "line " + std::to_string(i) + " " + std::string(50, 'x') + "\n");
    });
    // The limit only bounds a hung test: a writer held by the reader never ends.
    ASSERT_EQ(writing.wait_for(120s), std::future_status::ready) << "the writer waits for the reader";
    EXPECT_FALSE(pipes.relay->Drain(100ms));  // the reader still takes nothing
    EXPECT_GT(pipes.relay->Dropped(), 0u);

    std::istringstream passed(pipes.Finish());
    const std::regex line(R"(line (\d+) x{50})");
    const std::regex notice(R"(standard output: (\d+) lines dropped, its reader did not take them)");
    int next = 0, dropped = 0, notices = 0;
    std::smatch m;
    for (std::string text; std::getline(passed, text);) {
        if (std::regex_match(text, m, notice)) {
            next += std::stoi(m[1]);
            dropped += std::stoi(m[1]);
            ++notices;
            continue;
        }
        ASSERT_TRUE(std::regex_match(text, m, line)) << "not a whole line: " << text;
        ASSERT_EQ(std::stoi(m[1]), next) << "lines missing without a notice, or out of order";
        ++next;
    }
    EXPECT_EQ(next, kLines);
    EXPECT_GE(notices, 1);
    EXPECT_GT(dropped, 0);
}

// A reader that is gone (the pipe closed, as after head) costs the lines and
// nothing else: the writer goes on and the relay ends when its writers do.
TEST(OutputRelay, AReaderThatIsGoneCostsOnlyTheLines) {
    const auto old = ::signal(SIGPIPE, SIG_IGN);  // as the daemon has it
    RelayedPipes pipes({});
    ::close(Pipe::Give(pipes.out.read_end));
    for (int i = 0; i < 1000; ++i) WriteAll(pipes.in.write_end, "line " + std::to_string(i) + "\n");
    EXPECT_TRUE(pipes.relay->Drain(60s));
    ::close(Pipe::Give(pipes.in.write_end));
    pipes.relay.reset();
    ::signal(SIGPIPE, old);
}

}  // namespace
}  // namespace trq
