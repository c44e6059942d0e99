// trq-serial-sim as a driver meets it: requests written on a real pty, the
// answers read back byte for byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ProcessRunner.h"
#include "tests/support/PtyPair.h"
#include "tests/tools/SimLine.h"
#include "tools/serial-sim/ModbusFrame.h"

namespace {

using trq::sim::EncodeReadAnswer;
using trq::sim::EncodeReadRequest;
using trq::test::SimLine;
using Bytes = std::vector<std::uint8_t>;

const std::vector<std::string> kScript = {"-e", "reg 1 0 const 10",    "-e", "reg 1 1 const 65535",
                                          "-e", "slave 2 silent",      "-e", "reg 3 0 const 300",
                                          "-e", "slave 3 garbage-crc", "-e", "reg 4 0 const 4",
                                          "-e", "slave 4 late 1500"};

TEST(SerialSim, AnswersARequestOnItsOwnPty) {
    SimLine line(kScript);
    EXPECT_EQ(line.served_path().rfind("/dev/pts/", 0), 0u);
    line.Write(EncodeReadRequest(1, 0, 2));
    const Bytes expected = EncodeReadAnswer(1, {10, 65535});
    EXPECT_EQ(line.Read(expected.size()), expected);
    EXPECT_EQ(expected, (Bytes{0x01, 0x03, 0x04, 0x00, 0x0A, 0xFF, 0xFF, 0xDB, 0x81}));
}

// Nothing comes back for a silent or unknown slave: the next answer on the
// line is the one for the slave asked after them.
TEST(SerialSim, SilentAndUnknownSlavesLeaveTheLineQuiet) {
    SimLine line(kScript);
    line.Write(EncodeReadRequest(2, 0, 1));
    line.Write(EncodeReadRequest(99, 0, 1));
    line.Write(EncodeReadRequest(1, 1, 1));
    const Bytes expected = EncodeReadAnswer(1, {65535});
    EXPECT_EQ(line.Read(expected.size() + 1, std::chrono::milliseconds(1500)), expected);
}

TEST(SerialSim, GarbageCrcAnswerIsExact) {
    SimLine line(kScript);
    line.Write(EncodeReadRequest(3, 0, 1));
    Bytes expected = EncodeReadAnswer(3, {300});
    expected[expected.size() - 2] ^= 0xFF;
    expected[expected.size() - 1] ^= 0xFF;
    EXPECT_EQ(line.Read(expected.size()), expected);
}

TEST(SerialSim, GarbageRandomAnswerFailsItsCrc) {
    SimLine line({"-e", "slave 5 garbage-random", "--seed", "7"});
    line.Write(EncodeReadRequest(5, 0, 4));
    const Bytes got = line.Read(EncodeReadAnswer(5, {0, 0, 0, 0}).size());
    ASSERT_EQ(got.size(), 13u);
    EXPECT_FALSE(trq::sim::CheckCrc(got.data(), got.size()));
}

TEST(SerialSim, LateSlaveAnswersAfterItsDelay) {
    SimLine line(kScript);
    line.Write(EncodeReadRequest(4, 0, 1));
    EXPECT_TRUE(line.ReadFor(std::chrono::milliseconds(200)).empty());
    const Bytes expected = EncodeReadAnswer(4, {4});
    EXPECT_EQ(line.Read(expected.size()), expected);
}

// A request that arrives in pieces, after line noise, is still answered once.
TEST(SerialSim, RequestInPiecesAfterNoise) {
    SimLine line(kScript);
    const Bytes request = EncodeReadRequest(1, 0, 1);
    line.Write({0x00, 0xFF});
    line.Write(Bytes(request.begin(), request.begin() + 3));
    line.Write(Bytes(request.begin() + 3, request.end()));
    const Bytes expected = EncodeReadAnswer(1, {10});
    EXPECT_EQ(line.Read(expected.size() + 1, std::chrono::milliseconds(1500)), expected);
}

// The control file steers the devices while they run.
TEST(SerialSim, ControlFileChangesValuesAtRunTime) {
    trq::test::TempDir dir;
    dir.Write("control", "reg 6 0 const 5\n");
    SimLine line({"--control", dir.file("control")});
    line.Write(EncodeReadRequest(6, 0, 1));
    EXPECT_EQ(line.Read(7), EncodeReadAnswer(6, {5}));
    dir.Write("control", "reg 6 0 const 6\nslave 7 answer\n");
    Bytes got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (got != EncodeReadAnswer(6, {6}) && std::chrono::steady_clock::now() < deadline) {
        line.Write(EncodeReadRequest(6, 0, 1));
        got = line.Read(7);
    }
    EXPECT_EQ(got, EncodeReadAnswer(6, {6}));
    line.Write(EncodeReadRequest(7, 0, 1));
    EXPECT_EQ(line.Read(7), EncodeReadAnswer(7, {0}));
}

// Lines on standard input steer the devices too; the simulator reads them
// from a fifo the test writes.
TEST(SerialSim, StandardInputChangesValuesAtRunTime) {
    trq::test::TempDir dir;
    const std::string fifo = dir.file("stdin");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string command =
        std::string("exec ") + SERIAL_SIM_BINARY + " --stdin -e 'reg 9 0 const 1' < " + fifo;
    // Read-write, so neither side waits for the other to open it.
    const int line_input = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(line_input, 0);
    SimLine line({"-c", command}, -1, "/bin/sh");
    line.Write(EncodeReadRequest(9, 0, 1));
    EXPECT_EQ(line.Read(7), EncodeReadAnswer(9, {1}));
    const std::string update = "reg 9 0 const 2\n";
    ASSERT_EQ(write(line_input, update.data(), update.size()), static_cast<ssize_t>(update.size()));
    Bytes got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (got != EncodeReadAnswer(9, {2}) && std::chrono::steady_clock::now() < deadline) {
        line.Write(EncodeReadRequest(9, 0, 1));
        got = line.Read(7);
    }
    EXPECT_EQ(got, EncodeReadAnswer(9, {2}));
    close(line_input);
}

// Given a device path, it serves that line: here the slave side of the
// test's pty pair, as with one end of a socat pair.
TEST(SerialSim, ServesAGivenDevice) {
    trq::test::PtyPair pty;
    SimLine line({"--device", pty.slavePath(), "-e", "reg 8 2 const 258"}, pty.masterFd());
    EXPECT_EQ(line.served_path(), pty.slavePath());
    line.Write(EncodeReadRequest(8, 2, 1));
    const Bytes expected = EncodeReadAnswer(8, {258});
    EXPECT_EQ(line.Read(expected.size()), expected);
}

// When the far end of a given device goes away the simulator ends, rather
// than spinning on a dead line.
TEST(SerialSim, EndsWhenTheGivenLineCloses) {
    auto pty = std::make_unique<trq::test::PtyPair>();
    SimLine line({"--device", pty->slavePath()}, pty->masterFd());
    pty.reset();
    const auto result = line.process().Wait(std::chrono::seconds(20));
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("the line closed"), std::string::npos);
}

long long MonotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// The log's lines once it has want of them (the answer's line follows its
// bytes, so it may come a moment after the test read them).
std::vector<std::string> LogLines(const std::string& path, std::size_t want) {
    std::vector<std::string> lines;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
        lines.clear();
        std::ifstream in(path);
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        if (lines.size() >= want) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < deadline);
    return lines;
}

// Each request framed and each answer sent is a log line stamped on the
// monotonic clock; a silent slave's request has no answer line, and a read's
// answer line carries its values.
TEST(SerialSim, LogsRequestsAndAnswersOnTheMonotonicClock) {
    trq::test::TempDir dir;
    std::vector<std::string> args = kScript;
    args.insert(args.begin(), {"--log", dir.file("log")});
    SimLine line(args);
    const long long before = MonotonicNs();
    line.Write(EncodeReadRequest(2, 0, 1));
    line.Write(EncodeReadRequest(1, 0, 2));
    const Bytes expected = EncodeReadAnswer(1, {10, 65535});
    ASSERT_EQ(line.Read(expected.size() + 1, std::chrono::milliseconds(1500)), expected);
    const long long read = MonotonicNs();

    const auto lines = LogLines(dir.file("log"), 3);
    ASSERT_EQ(lines.size(), 3u);
    struct Want {
        const char* event;
        const char* rest;
    };
    const Want want[] = {{"rx", "2 3"}, {"rx", "1 3"}, {"tx", "1 3 10 65535"}};
    long long last = before;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::istringstream in(lines[i]);
        long long stamp = 0;
        std::string event, rest;
        in >> stamp >> event;
        std::getline(in >> std::ws, rest);
        EXPECT_EQ(event, want[i].event) << lines[i];
        EXPECT_EQ(rest, want[i].rest) << lines[i];
        EXPECT_GE(stamp, last) << lines[i];
        last = stamp;
    }
    // The answer was sent before the test had read it all.
    EXPECT_LE(last, read);
}

TEST(SerialSim, RefusesABadScriptOrOption) {
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"-e", "slave 1 loud"}, {"--bogus"}, {"-e"}, {"--log"}}) {
        const auto r = trq::test::RunProcess(SERIAL_SIM_BINARY, args);
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("usage: trq-serial-sim"), std::string::npos);
    }
}

}  // namespace
