// Real memcached and redis servers for tests, on loopback addresses of their
// own (the daemon's cache ports are fixed, its address is not).
#pragma once

#include <memory>
#include <string>

#include "tests/support/ProcessRunner.h"

namespace trq::test {

// The shared servers that the CTest fixture "cache_servers" starts for the
// whole run (scripts/cache-servers.sh).
inline const char* const kFixtureMemcachedIp = "127.0.0.21";
inline const char* const kFixtureRedisIp = "127.0.0.22";

// A server this test starts and stops itself.
class CacheServer {
public:
    enum class Kind { kMemcached, kRedis };
    CacheServer(Kind kind, std::string ip);
    ~CacheServer();

    void Start();  // returns once the server accepts connections
    void Stop();
    // SIGSTOP and SIGCONT: a server that accepts and reads nothing, as a
    // hung one, then answers again with what it holds.
    void Pause();
    void Resume();
    const std::string& ip() const { return ip_; }

private:
    Kind kind_;
    std::string ip_;
    TempDir dir_;
    std::unique_ptr<ChildProcess> process_;
};

// True once something accepts TCP connections on ip:port (bounded wait).
bool WaitForListener(const std::string& ip, int port, int limit_ms = 10000);

}  // namespace trq::test
