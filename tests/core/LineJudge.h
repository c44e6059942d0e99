// A line judge between the device manager and a Modbus simulator: a pty
// the manager opens as its port, whose bytes a thread forwards both ways to
// the simulator's own pty. It reads the traffic as Modbus RTU (every request
// of the "simmodbus" driver is 8 bytes; an answer is as long as its function
// says) and counts each request written while an earlier one still awaits
// its answer. A request unanswered for `abandon` counts as given up (a
// silent slave), so the next one is no overlap.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/PtyPair.h"

namespace trq::test {

class LineJudge {
  public:
    explicit LineJudge(const std::string& device_path,
                       std::chrono::milliseconds abandon = std::chrono::seconds(30))
        : abandon_(abandon) {
        device_ = ::open(device_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        termios t{};
        if (device_ >= 0 && tcgetattr(device_, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(device_, TCSANOW, &t);
        }
        ::fcntl(pty_.masterFd(), F_SETFL, ::fcntl(pty_.masterFd(), F_GETFL) | O_NONBLOCK);
        thread_ = std::thread([this] { Run(); });
    }
    ~LineJudge() {
        stop_ = true;
        thread_.join();
        if (device_ >= 0) ::close(device_);
    }
    LineJudge(const LineJudge&) = delete;
    LineJudge& operator=(const LineJudge&) = delete;

    // The port the manager opens.
    const std::string& path() const { return pty_.slavePath(); }
    bool Open() const { return device_ >= 0; }

    int Overlaps() const {
        std::lock_guard<std::mutex> lk(mu_);
        return overlaps_;
    }
    // Read requests (function 3) and writes (function 6) to a slave.
    int Reads(int address) const { return Count(address, 3); }
    int Writes(int address) const { return Count(address, 6); }
    int Answers() const {
        std::lock_guard<std::mutex> lk(mu_);
        return answers_;
    }

    using Clock = std::chrono::steady_clock;
    // Each request as it reached the line: (address, when).
    std::vector<std::pair<int, Clock::time_point>> RequestLog() const {
        std::lock_guard<std::mutex> lk(mu_);
        return log_;
    }

  private:
    int Count(int address, int function) const {
        std::lock_guard<std::mutex> lk(mu_);
        auto it = requests_.find({address, function});
        return it == requests_.end() ? 0 : it->second;
    }

    static void WriteAll(int fd, const unsigned char* data, ssize_t len) {
        while (len > 0) {
            const ssize_t n = ::write(fd, data, static_cast<size_t>(len));
            if (n > 0) {
                data += n;
                len -= n;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }

    void Run() {
        unsigned char buf[512];
        while (!stop_) {
            pollfd p[2] = {{pty_.masterFd(), POLLIN, 0}, {device_, POLLIN, 0}};
            if (::poll(p, device_ >= 0 ? 2 : 1, 5) <= 0) continue;
            if (p[0].revents & POLLIN) {
                const ssize_t n = ::read(pty_.masterFd(), buf, sizeof buf);
                if (n > 0) {
                    if (device_ >= 0) WriteAll(device_, buf, n);
                    Requests(buf, n);
                }
            }
            if (device_ >= 0 && (p[1].revents & POLLIN)) {
                const ssize_t n = ::read(device_, buf, sizeof buf);
                if (n > 0) {
                    Answer(buf, n);
                    WriteAll(pty_.masterFd(), buf, n);
                }
            }
        }
    }

    void Requests(const unsigned char* data, ssize_t n) {
        std::lock_guard<std::mutex> lk(mu_);
        request_.insert(request_.end(), data, data + n);
        while (request_.size() >= kRequestSize) {
            const auto now = Clock::now();
            if (awaiting_ && now - asked_ < abandon_) ++overlaps_;
            awaiting_ = true;
            asked_ = now;
            ++requests_[{request_[0], request_[1]}];
            log_.emplace_back(request_[0], now);
            request_.erase(request_.begin(), request_.begin() + kRequestSize);
        }
    }

    void Answer(const unsigned char* data, ssize_t n) {
        std::lock_guard<std::mutex> lk(mu_);
        answer_.insert(answer_.end(), data, data + n);
        while (answer_.size() >= 2) {
            const unsigned char function = answer_[1];
            std::size_t need = answer_.size();
            if (function == 3) need = answer_.size() >= 3 ? 5u + answer_[2] : 0u;
            if (function == 6) need = 8;
            if (function & 0x80) need = 5;
            if (need == 0 || answer_.size() < need) return;
            answer_.erase(answer_.begin(), answer_.begin() + static_cast<long>(need));
            awaiting_ = false;
            ++answers_;
        }
    }

    static constexpr std::size_t kRequestSize = 8;
    const std::chrono::milliseconds abandon_;
    PtyPair pty_;
    int device_ = -1;
    mutable std::mutex mu_;
    std::vector<unsigned char> request_, answer_;         // mu_: bytes not yet framed
    bool awaiting_ = false;                               // mu_
    Clock::time_point asked_{};                           // mu_
    int overlaps_ = 0;                                    // mu_
    int answers_ = 0;                                     // mu_
    std::map<std::pair<int, int>, int> requests_;         // mu_: (address, function) -> count
    std::vector<std::pair<int, Clock::time_point>> log_;  // mu_
    std::atomic<bool> stop_{false};
    std::thread thread_;  // last: started once the rest exists
};

}  // namespace trq::test
