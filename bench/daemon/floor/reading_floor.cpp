// reading_floor: the least work a reading can cost, measured beside the
// daemon. For each device in turn it writes the read request on the device's
// serial line, reads the answer, stores the register bytes under the data_id
// and the decimal Unix seconds under data_id + ":time" in memcached, and
// prints the daemon's report line for it. Nothing else: no alarm checks, and
// unless --pace pauses, no pauses but the pacing and no threads.
//
//   reading_floor --cache HOST[:PORT] [--mode sync|pipelined] [--pace even|pauses]
//                 [--devices N] [--base B] [--regs N] [--rate R] [--refresh S]
//                 [--seconds S] LINE...
//
// LINE is a serial device path (a simulator's pty); line i (from 0) carries
// slaves 1..N with data_id B + i * 100 + address, as the daemon benchmark's
// sites number them. --rate is readings per second over all devices (default:
// each device once per --refresh seconds); --mode sync makes the two stores as
// two synchronous libmemcached sets, as the daemon's cache client does,
// pipelined sends both in one write of the text protocol and then reads both
// replies. --pace pauses keeps a polling line's pauses in place of even
// pacing: each line on a thread of its own waits 50 ms before a request, reads
// the answer no sooner than 200 ms after it and rests 500 ms after the
// answer, so it makes the wake-ups those pauses cost and no others (--rate
// does not apply). On SIGINT or SIGTERM (or after --seconds) it prints its
// counts on standard error.
#include <arpa/inet.h>
#include <fcntl.h>
#include <libmemcached/memcached.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tools/serial-sim/ModbusFrame.h"

namespace {

volatile sig_atomic_t g_stop = 0;

void OnStop(int) {
    g_stop = 1;
}

struct Options {
    std::string cache_host;
    unsigned cache_port = 11211;
    bool pipelined = false;
    bool pauses = false;  // a polling line's pauses in place of even pacing
    unsigned devices = 1;
    unsigned base = 6000;
    unsigned regs = 2;
    double rate = 0;  // 0: devices on all lines once per refresh
    double refresh = 1;
    double seconds = 0;  // 0: until a signal
    std::vector<std::string> lines;
};

int Usage() {
    std::fprintf(stderr,
                 "usage: reading_floor --cache HOST[:PORT] [--mode sync|pipelined] [--pace even|pauses]\n"
                 "                     [--devices N] [--base B] [--regs N] [--rate R] [--refresh S]\n"
                 "                     [--seconds S] LINE...\n");
    return 2;
}

bool ParseCache(const std::string& text, Options& o) {
    const auto colon = text.rfind(':');
    o.cache_host = text.substr(0, colon);
    if (colon != std::string::npos)
        o.cache_port = static_cast<unsigned>(std::strtoul(text.c_str() + colon + 1, nullptr, 10));
    return !o.cache_host.empty() && o.cache_port > 0 && o.cache_port < 65536;
}

bool ParseOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--", 0) != 0) {
            o.lines.push_back(a);
            continue;
        }
        if (i + 1 >= argc) return false;
        const std::string v = argv[++i];
        if (a == "--cache") {
            if (!ParseCache(v, o)) return false;
        } else if (a == "--mode") {
            if (v != "sync" && v != "pipelined") return false;
            o.pipelined = v == "pipelined";
        } else if (a == "--pace") {
            if (v != "even" && v != "pauses") return false;
            o.pauses = v == "pauses";
        } else if (a == "--devices") {
            o.devices = static_cast<unsigned>(std::strtoul(v.c_str(), nullptr, 10));
        } else if (a == "--base") {
            o.base = static_cast<unsigned>(std::strtoul(v.c_str(), nullptr, 10));
        } else if (a == "--regs") {
            o.regs = static_cast<unsigned>(std::strtoul(v.c_str(), nullptr, 10));
        } else if (a == "--rate") {
            o.rate = std::strtod(v.c_str(), nullptr);
        } else if (a == "--refresh") {
            o.refresh = std::strtod(v.c_str(), nullptr);
        } else if (a == "--seconds") {
            o.seconds = std::strtod(v.c_str(), nullptr);
        } else {
            return false;
        }
    }
    return !o.cache_host.empty() && !o.lines.empty() && o.devices >= 1 && o.devices <= 247 && o.regs >= 1 &&
           o.regs <= trq::sim::kMaxReadCount && o.refresh > 0 && o.rate >= 0;
}

// A blocking descriptor in raw mode whose reads return what has arrived, or
// nothing after a second: the answer's time-out costs no call of its own.
int OpenLine(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    termios t{};
    if (tcgetattr(fd, &t) != 0) return ::close(fd), -1;
    cfmakeraw(&t);
    cfsetspeed(&t, B9600);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 10;
    if (tcsetattr(fd, TCSANOW, &t) != 0) return ::close(fd), -1;
    return fd;
}

void Nap(long ms) {
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    while (!g_stop && nanosleep(&t, &t) == EINTR) {
    }
}

// One exchange: the register bytes of the answer (high byte first), or false.
// The answer is read no sooner than read_pause_ms after the request.
bool Exchange(int fd, std::uint8_t address, std::uint16_t count, std::string& bytes, long read_pause_ms = 0) {
    const auto request = trq::sim::EncodeReadRequest(address, 0, count);
    if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return false;
    if (read_pause_ms > 0) Nap(read_pause_ms);
    std::uint8_t answer[5 + 2 * trq::sim::kMaxReadCount];
    std::size_t got = 0;
    std::vector<std::uint16_t> values;
    for (;;) {
        const ssize_t n = ::read(fd, answer + got, sizeof answer - got);
        if (n <= 0) return false;  // a second of silence, or a failure
        got += static_cast<std::size_t>(n);
        switch (trq::sim::DecodeReadAnswer(answer, got, address, count, values)) {
            case trq::sim::AnswerStatus::kNeedMore:
                continue;
            case trq::sim::AnswerStatus::kComplete:
                bytes.assign(reinterpret_cast<const char*>(answer + 3), 2u * count);
                return true;
            default:
                tcflush(fd, TCIFLUSH);
                return false;
        }
    }
}

std::string Seconds() {
    return std::to_string(static_cast<long long>(::time(nullptr)));
}

// The daemon's cache client: two synchronous sets with its time-outs.
class SyncStore {
  public:
    explicit SyncStore(const Options& o) : memc_(memcached_create(nullptr)) {
        memcached_behavior_set(memc_, MEMCACHED_BEHAVIOR_CONNECT_TIMEOUT, 1500);
        memcached_behavior_set(memc_, MEMCACHED_BEHAVIOR_POLL_TIMEOUT, 1500);
        memcached_behavior_set(memc_, MEMCACHED_BEHAVIOR_SND_TIMEOUT, 1500 * 1000);
        memcached_behavior_set(memc_, MEMCACHED_BEHAVIOR_RCV_TIMEOUT, 1500 * 1000);
        memcached_behavior_set(memc_, MEMCACHED_BEHAVIOR_RETRY_TIMEOUT, 1);
        memcached_server_add(memc_, o.cache_host.c_str(), static_cast<in_port_t>(o.cache_port));
    }
    ~SyncStore() { memcached_free(memc_); }
    SyncStore(const SyncStore&) = delete;
    SyncStore& operator=(const SyncStore&) = delete;

    bool Store(const std::string& key, const std::string& value) {
        const std::string time_key = key + ":time", stamp = Seconds();
        return memcached_set(memc_, key.data(), key.size(), value.data(), value.size(), 0, 0) ==
                   MEMCACHED_SUCCESS &&
               memcached_set(memc_, time_key.data(), time_key.size(), stamp.data(), stamp.size(), 0, 0) ==
                   MEMCACHED_SUCCESS;
    }

  private:
    memcached_st* memc_;
};

// Both sets in one write of the text protocol, then both replies.
class PipelinedStore {
  public:
    explicit PipelinedStore(const Options& o) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(o.cache_port));
        const timeval limit{1, 500000};
        if (fd_ < 0 || inet_pton(AF_INET, o.cache_host.c_str(), &a.sin_addr) != 1 ||
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
            ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            std::perror("reading_floor: cache");
            std::exit(1);
        }
    }
    ~PipelinedStore() { ::close(fd_); }
    PipelinedStore(const PipelinedStore&) = delete;
    PipelinedStore& operator=(const PipelinedStore&) = delete;

    bool Store(const std::string& key, const std::string& value) {
        const std::string stamp = Seconds();
        out_.clear();
        Set(key, value);
        Set(key + ":time", stamp);
        if (::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out_.size()))
            return false;
        return Replies(2);
    }

  private:
    void Set(const std::string& key, const std::string& value) {
        out_ += "set " + key + " 0 0 " + std::to_string(value.size()) + "\r\n";
        out_ += value;
        out_ += "\r\n";
    }

    bool Replies(int want) {
        std::string in;
        char chunk[256];
        int lines = 0;
        while (lines < want) {
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) return false;
            for (ssize_t i = 0; i < n; ++i) lines += chunk[i] == '\n';
            in.append(chunk, static_cast<std::size_t>(n));
        }
        return in.rfind("STORED\r\n", 0) == 0 && in.find("STORED\r\n", 8) == 8;
    }

    int fd_;
    std::string out_;
};

void SleepUntil(timespec& next, long step_ns) {
    next.tv_nsec += step_ns;
    next.tv_sec += next.tv_nsec / 1000000000L;
    next.tv_nsec %= 1000000000L;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Behind time (a slow answer): go on at once rather than catch up in a burst.
    if (now.tv_sec > next.tv_sec || (now.tv_sec == next.tv_sec && now.tv_nsec >= next.tv_nsec)) {
        next = now;
        return;
    }
    while (!g_stop && clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
    }
}

void Report(unsigned data_id, std::size_t len) {
    const std::string line = "DriverManager::SendSP send to cache server " + std::to_string(data_id) +
                             " len:" + std::to_string(len) + "\n";
    if (::write(1, line.data(), line.size()) < 0 && errno == EPIPE) g_stop = 1;
}

struct Counts {
    std::atomic<long> readings{0}, missed{0}, unstored{0};
};

// One line's devices in turn with a polling line's pauses, until stopped or
// --seconds have passed.
template <typename Store>
void RunLine(const Options& o, int fd, unsigned line, Counts& counts) {
    constexpr long kWritePauseMs = 50, kReadPauseMs = 200, kRoundPauseMs = 500;
    Store store(o);
    timespec start{}, now{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    std::string bytes;
    for (unsigned address = 1; !g_stop; address = address % o.devices + 1) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (o.seconds > 0 && now.tv_sec - start.tv_sec + (now.tv_nsec - start.tv_nsec) / 1e9 >= o.seconds) break;
        Nap(kWritePauseMs);
        if (g_stop) break;
        if (!Exchange(fd, static_cast<std::uint8_t>(address), static_cast<std::uint16_t>(o.regs), bytes,
                      kReadPauseMs)) {
            ++counts.missed;
            continue;
        }
        const unsigned data_id = o.base + line * 100 + address;
        if (!store.Store(std::to_string(data_id), bytes)) ++counts.unstored;
        Report(data_id, bytes.size());
        ++counts.readings;
        Nap(kRoundPauseMs);
    }
}

template <typename Store>
int RunPaused(const Options& o, const std::vector<int>& fds) {
    Counts counts;
    std::vector<std::thread> lines;
    for (unsigned i = 0; i < fds.size(); ++i)
        lines.emplace_back([&o, &fds, &counts, i] { RunLine<Store>(o, fds[i], i, counts); });
    for (auto& t : lines) t.join();
    std::fprintf(stderr, "reading_floor: %ld readings, %ld unanswered, %ld not stored\n", counts.readings.load(),
                 counts.missed.load(), counts.unstored.load());
    return 0;
}

template <typename Store>
int Run(const Options& o, const std::vector<int>& fds, Store& store) {
    const double rate = o.rate > 0 ? o.rate : fds.size() * o.devices / o.refresh;
    const long step_ns = static_cast<long>(1e9 / rate);
    const long total = o.seconds > 0 ? static_cast<long>(o.seconds * rate) : -1;
    long readings = 0, missed = 0, unstored = 0;
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    std::string bytes;
    for (long n = 0; !g_stop && n != total; ++n) {
        const unsigned line = static_cast<unsigned>(n % static_cast<long>(fds.size()));
        const unsigned address = 1 + static_cast<unsigned>(n / static_cast<long>(fds.size()) % o.devices);
        SleepUntil(next, step_ns);
        if (g_stop) break;
        if (!Exchange(fds[line], static_cast<std::uint8_t>(address), static_cast<std::uint16_t>(o.regs),
                      bytes)) {
            ++missed;
            continue;
        }
        const unsigned data_id = o.base + line * 100 + address;
        if (!store.Store(std::to_string(data_id), bytes)) ++unstored;
        Report(data_id, bytes.size());
        ++readings;
    }
    std::fprintf(stderr, "reading_floor: %ld readings, %ld unanswered, %ld not stored\n", readings, missed,
                 unstored);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!ParseOptions(argc, argv, o)) return Usage();
    struct sigaction sa {};
    sa.sa_handler = OnStop;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    std::vector<int> fds;
    for (const auto& path : o.lines) {
        fds.push_back(OpenLine(path));
        if (fds.back() < 0) {
            std::perror(path.c_str());
            return 1;
        }
    }
    if (o.pauses) return o.pipelined ? RunPaused<PipelinedStore>(o, fds) : RunPaused<SyncStore>(o, fds);
    if (o.pipelined) {
        PipelinedStore store(o);
        return Run(o, fds, store);
    }
    SyncStore store(o);
    return Run(o, fds, store);
}
