// trq-serial-sim: a Modbus-RTU-style device simulator on a serial line.
//
//   trq-serial-sim [--device PATH] [--control FILE] [--stdin] [--seed N] [--log FILE] [-e LINE]...
//
// Without --device it opens a pty pair of its own; either way its first
// output line is "serving PATH", the path a client opens as its serial port.
// Script lines (see SimDevice.h) come from -e, from the control file (applied
// at start and again whenever it changes) and, with --stdin, from standard
// input, so a test or the demo can change the devices while they run.
//
// With --log, each request framed and each answer sent is a line of FILE,
// stamped on the monotonic clock (nanoseconds) as it happens, so a benchmark
// times the polls as the device sees them:
//   NS rx ADDR FUNCTION
//   NS tx ADDR FUNCTION [VALUE...]     (stamped as it is written; a read's values)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "tools/serial-sim/ModbusFrame.h"
#include "tools/serial-sim/SimDevice.h"
#include "tools/serial-sim/Transport.h"

namespace {

using trq::sim::ParseStatus;

struct Options {
    std::string device;
    std::string control;
    bool read_stdin = false;
    std::uint32_t seed = 1;
    std::string log;
    std::vector<std::string> lines;
};

int Usage() {
    std::cerr << "usage: trq-serial-sim [--device PATH] [--control FILE] [--stdin] [--seed N] [--log FILE]"
                 " [-e LINE]...\n"
                 "  LINE: slave ADDR answer|silent|garbage-crc|garbage-random | slave ADDR late MS\n"
                 "        reg ADDR REG const VALUE | reg ADDR REG ramp FROM TO PERIOD_MS\n";
    return 2;
}

bool ParseOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--stdin") {
            o.read_stdin = true;
        } else if (a == "--device" && has_value) {
            o.device = argv[++i];
        } else if (a == "--control" && has_value) {
            o.control = argv[++i];
        } else if (a == "-e" && has_value) {
            o.lines.push_back(argv[++i]);
        } else if (a == "--log" && has_value) {
            o.log = argv[++i];
        } else if (a == "--seed" && has_value) {
            o.seed = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        } else {
            return false;
        }
    }
    return true;
}

// The --log file: one write per line, so a reader never sees half a line.
class EventLog {
  public:
    explicit EventLog(int fd) : fd_(fd) {}
    ~EventLog() {
        if (fd_ >= 0) ::close(fd_);
    }
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    void Request(const trq::sim::Request& r) {
        if (fd_ < 0) return;
        Put(std::to_string(Stamp()) + " rx " + std::to_string(r.address) + " " + std::to_string(r.function));
    }

    // sent: the stamp taken just before the answer was written, so no reader
    // has its bytes before that time.
    void Answer(const std::vector<std::uint8_t>& bytes, long long sent) {
        if (fd_ < 0 || bytes.size() < 2) return;
        std::string line =
            std::to_string(sent) + " tx " + std::to_string(bytes[0]) + " " + std::to_string(bytes[1]);
        // A read's answer: address, function, byte count, the values, CRC.
        if (bytes[1] == trq::sim::kReadHoldingRegisters && bytes.size() >= 5 &&
            bytes.size() == 5u + bytes[2] && bytes[2] % 2 == 0) {
            for (std::size_t i = 3; i + 2 < bytes.size(); i += 2)
                line += " " + std::to_string(bytes[i] << 8 | bytes[i + 1]);
        }
        Put(line);
    }

    static long long Stamp() {
        timespec ts{};
        ::clock_gettime(CLOCK_MONOTONIC, &ts);
        return ts.tv_sec * 1000000000LL + ts.tv_nsec;
    }

  private:
    void Put(std::string line) {
        line += '\n';
        if (::write(fd_, line.data(), line.size()) < 0) std::perror("trq-serial-sim: log");
    }

    int fd_;
};

class Simulator {
  public:
    Simulator(const Options& o, const trq::sim::TransportOps& ops, trq::sim::Link& link, EventLog& log)
        : options_(o),
          ops_(ops),
          link_(link),
          log_(log),
          device_(o.seed),
          start_(std::chrono::steady_clock::now()) {}

    bool ApplyStartLines() {
        bool ok = true;
        for (const auto& line : options_.lines) ok = Apply(line) && ok;
        ReloadControl();
        return ok;
    }

    int Run() {
        bool stdin_open = options_.read_stdin;
        for (;;) {
            pollfd fds[2] = {{link_.fd, POLLIN, 0}, {stdin_open ? 0 : -1, POLLIN, 0}};
            ::poll(fds, 2, WaitMs());
            if (fds[0].revents && !ReadLine(fds[0].revents & (POLLHUP | POLLERR))) return 1;
            if (fds[1].revents & (POLLIN | POLLHUP)) stdin_open = ReadStdin();
            ReloadControl();
            if (!SendDue()) return 1;
        }
    }

  private:
    std::uint64_t NowMs() const {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_)
                .count());
    }

    bool Apply(const std::string& line) {
        std::string error;
        if (device_.Apply(line, error)) return true;
        std::cerr << error << std::endl;
        return false;
    }

    // Poll at least every 100 ms while a control file is watched.
    int WaitMs() const {
        int wait = options_.control.empty() ? -1 : 100;
        if (!pending_.empty()) {
            const std::uint64_t now = NowMs(), due = pending_.begin()->first;
            const int left = due > now ? static_cast<int>(due - now) : 0;
            wait = wait < 0 || left < wait ? left : wait;
        }
        return wait;
    }

    // False when the line has failed or its other end has gone.
    bool ReadLine(bool hung_up) {
        std::uint8_t chunk[512];
        const long n = ops_.recv(link_, chunk, sizeof chunk);
        if (n < 0 || (n == 0 && hung_up)) {
            std::cerr << "trq-serial-sim: the line closed" << std::endl;
            return false;
        }
        received_.insert(received_.end(), chunk, chunk + n);
        for (;;) {
            const auto r = trq::sim::ParseRequest(received_.data(), received_.size());
            if (r.status == ParseStatus::kNeedMore) break;
            received_.erase(received_.begin(), received_.begin() + static_cast<long>(r.used));
            if (r.status != ParseStatus::kFrame) continue;
            log_.Request(r.request);
            const std::uint64_t now = NowMs();
            if (auto reply = device_.Answer(r.request, now))
                pending_.emplace(now + reply->delay_ms, std::move(reply->bytes));
        }
        return true;
    }

    bool SendDue() {
        const std::uint64_t now = NowMs();
        while (!pending_.empty() && pending_.begin()->first <= now) {
            const auto& bytes = pending_.begin()->second;
            const long long sent = EventLog::Stamp();
            if (!ops_.send(link_, bytes.data(), bytes.size())) {
                std::perror("trq-serial-sim: write");
                return false;
            }
            log_.Answer(bytes, sent);
            pending_.erase(pending_.begin());
        }
        return true;
    }

    // False once standard input has ended.
    bool ReadStdin() {
        char chunk[512];
        const ssize_t n = ::read(0, chunk, sizeof chunk);
        if (n <= 0) return false;
        stdin_text_.append(chunk, static_cast<std::size_t>(n));
        for (std::size_t end; (end = stdin_text_.find('\n')) != std::string::npos;) {
            Apply(stdin_text_.substr(0, end));
            stdin_text_.erase(0, end + 1);
        }
        return true;
    }

    void ReloadControl() {
        struct stat st {};
        if (options_.control.empty() || ::stat(options_.control.c_str(), &st) != 0) return;
        const std::pair<long long, long long> stamp{st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
                                                    st.st_size};
        if (stamp == control_stamp_) return;
        control_stamp_ = stamp;
        std::ifstream in(options_.control);
        for (std::string line; std::getline(in, line);) Apply(line);
    }

    const Options& options_;
    const trq::sim::TransportOps& ops_;
    trq::sim::Link& link_;
    EventLog& log_;
    trq::sim::SimDevice device_;
    const std::chrono::steady_clock::time_point start_;
    std::vector<std::uint8_t> received_;
    std::multimap<std::uint64_t, std::vector<std::uint8_t>> pending_;  // due time -> answer
    std::string stdin_text_;
    std::pair<long long, long long> control_stamp_{-1, -1};
};

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, options)) return Usage();
    signal(SIGPIPE, SIG_IGN);
    const trq::sim::TransportOps& ops =
        options.device.empty() ? trq::sim::kPtyTransport : trq::sim::kDeviceTransport;
    trq::sim::Link link;
    if (!ops.open(link, options.device)) {
        std::perror("trq-serial-sim: open");
        return 1;
    }
    const int log_fd =
        options.log.empty()
            ? -1
            : ::open(options.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (!options.log.empty() && log_fd < 0) {
        std::perror("trq-serial-sim: open the log");
        return 1;
    }
    EventLog log(log_fd);
    Simulator sim(options, ops, link, log);
    if (!sim.ApplyStartLines()) return Usage();
    std::cout << "serving " << link.path << std::endl;
    const int rc = sim.Run();
    ops.close(link);
    return rc;
}
