/*
 * Runs a real memcached or redis as a child process and steers it with signals. Start launches the
 * program for the chosen kind, polls its TCP port through WaitForListener and throws when the wait
 * runs out. Stop, Pause and Resume do nothing while process_ is null, so the destructor can follow
 * an explicit Stop.
 */
#include "tests/support/Servers.h"

#include <signal.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace trq::test {

bool WaitForListener(const std::string& ip, int port, int limit_ms) {
    // Only the sleeps count towards limit_ms: 10000 allows up to 500 tries, and 0 makes none and
    // returns false.
    for (int waited = 0; waited < limit_ms; waited += 20) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
        const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

CacheServer::CacheServer(Kind kind, std::string ip) : kind_(kind), ip_(std::move(ip)) {}

CacheServer::~CacheServer() { Stop(); }

void CacheServer::Start() {
    if (kind_ == Kind::kMemcached) {
        process_ = std::make_unique<ChildProcess>("/usr/bin/memcached",
                                                  std::vector<std::string>{"-u", "root", "-l", ip_, "-p", "11211",
                                                                           "-U", "0", "-m", "64"});
        if (!WaitForListener(ip_, 11211)) throw std::runtime_error("memcached did not start on " + ip_);
    } else {
        process_ = std::make_unique<ChildProcess>(
            "/usr/bin/redis-server",
            std::vector<std::string>{"--bind", ip_, "--port", "6379", "--save", "", "--appendonly", "no", "--dir",
                                     dir_.path()});
        if (!WaitForListener(ip_, 6379)) throw std::runtime_error("redis did not start on " + ip_);
    }
}

void CacheServer::Stop() {
    if (process_) {
        process_->Kill();
        process_.reset();
    }
}

void CacheServer::Pause() {
    // The kernel still completes connections into the listen backlog of a stopped process, so
    // clients can connect but get no reply.
    if (process_) ::kill(process_->pid(), SIGSTOP);
}

void CacheServer::Resume() {
    if (process_) ::kill(process_->pid(), SIGCONT);
}

}  // namespace trq::test
