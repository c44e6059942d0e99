// The daemon's one gateway to the value cache it shares with the local web
// front end: memcached or redis, chosen once at creation by cache_driver.
// Every write also stamps key + ":time" with the Unix seconds of the write.
//
// Thread-safety: every operation holds one mutex for its whole duration,
// network round trips and reconnects included. Failures are printed and
// reported as false; nothing is thrown after construction.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class MemcachedClient;
class RedisSyncClient;

class CacheHelper {
public:
    struct Config {
        std::string driver;     // "memcached", "redis"; anything else: no backend
        std::string server_ip;  // numeric IPv4 or IPv6 (with an optional %scope)
    };

    // The daemon's form: from the options cache_driver and cache_server_ip.
    CacheHelper();
    // Throws std::invalid_argument when server_ip is not a numeric address.
    explicit CacheHelper(const Config& config);
    ~CacheHelper();
    CacheHelper(const CacheHelper&) = delete;
    CacheHelper& operator=(const CacheHelper&) = delete;

    // True with out replaced when the key yields a value; false otherwise
    // (missing key, error reply, broken connection, no backend).
    bool GetCacheValue(const std::string& key, std::string& out);
    // The value's first four bytes as a little-endian int32; false, out
    // untouched, when there is no value or it is shorter than four bytes.
    bool GetCacheInt(const std::string& key, int& out);
    // The expiry is accepted for the callers' sake; values never expire.
    // False when the value did not reach the server (or, for memcached, its
    // companion did not); true without a backend.
    bool SetCacheValue(const std::string& key, const char* data, unsigned len, unsigned expiry);
    bool SetCacheText(const std::string& key, const std::string& value, unsigned expiry);

    static constexpr unsigned kMemcachedPort = 11211;
    static constexpr std::uint16_t kRedisPort = 6379;

private:
    bool CheckKey(const std::string& key) const;
    bool RedisReconnect(const char* failure_message);
    bool RedisSetWithRetries(const std::string& key, const std::string& stored_key, const char* data,
                             std::size_t len, bool time_value, const char* fail_message);

    std::mutex mutex_;
    std::shared_ptr<MemcachedClient> memcached_;
    std::string redis_address_;
    std::shared_ptr<RedisSyncClient> redis_;
};
