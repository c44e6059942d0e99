// The daemon's one gateway to the value cache it shares with the local web
// front end: memcached or redis, chosen once at creation by cache_driver.
// Every write also stamps key + ":time" with the Unix seconds of the write.
//
// Readings, linkage texts and the liveness mark are published: a thread of
// the cache's own writes them in batches on a connection of its own, and
// the publisher waits for nothing (CachePublisher). The other reads and
// writes are synchronous, for callers that need the answer.
//
// Thread-safety: every synchronous operation holds one mutex for its whole
// duration, network round trips and reconnects included; publishing takes
// only the publisher's. Failures are printed and reported as false; nothing
// is thrown after construction.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/cache/CachePublisher.h"

class MemcachedBatch;
class MemcachedClient;
class RedisSyncClient;

class CacheHelper {
public:
    struct Config {
        std::string driver = "memcached";     // "memcached", "redis"; anything else: no backend
        std::string server_ip = "127.0.0.1";  // numeric IPv4 or IPv6 (with an optional %scope)
    };

    // The daemon hands in its options cache_driver and cache_server_ip.
    // Throws std::invalid_argument when server_ip is not a numeric address.
    explicit CacheHelper(const Config& config);
    ~CacheHelper();
    CacheHelper(const CacheHelper&) = delete;
    CacheHelper& operator=(const CacheHelper&) = delete;

    // True with out replaced when the key yields a value; false otherwise
    // (missing key, error reply, broken connection, no backend). A value
    // published and not stored yet is the key's value.
    bool GetCacheValue(const std::string& key, std::string& out);
    // The value's first four bytes as a little-endian int32; false, out
    // untouched, when there is no value or it is shorter than four bytes.
    bool GetCacheInt(const std::string& key, int& out);
    // The expiry is accepted for the callers' sake; values never expire.
    // False when the value did not reach the server (or, for memcached, its
    // companion did not); true without a backend.
    bool SetCacheValue(const std::string& key, const char* data, unsigned len, unsigned expiry);
    bool SetCacheText(const std::string& key, const std::string& value, unsigned expiry);

    // Hands the value over and returns: the latest value of the key and its
    // companion, stamped now, reach the server in the next batch, or once it
    // answers again. fail_line is printed if this value's write fails.
    void Publish(const std::string& key, const char* data, unsigned len, std::string fail_line = {});
    void PublishText(const std::string& key, const std::string& value, std::string fail_line = {}) {
        Publish(key, value.data(), static_cast<unsigned>(value.size()), std::move(fail_line));
    }
    // Blocks until what was published is stored, or a batch has failed.
    void SettlePublished();

    static constexpr unsigned kMemcachedPort = 11211;
    static constexpr std::uint16_t kRedisPort = 6379;

private:
    bool CheckKey(const std::string& key) const;
    bool RedisReconnect(const char* failure_message);
    bool RedisSetWithRetries(const std::string& key, const std::string& stored_key, const char* data,
                             std::size_t len, bool time_value, const char* fail_message);
    std::vector<std::size_t> RedisWriteBatch(const std::vector<CachePublisher::Item>& items);

    std::mutex mutex_;
    std::shared_ptr<MemcachedClient> memcached_;
    std::string redis_address_;
    std::shared_ptr<RedisSyncClient> redis_;
    // The publisher's connections, used by its thread alone.
    std::unique_ptr<MemcachedBatch> memcached_batch_;
    std::shared_ptr<RedisSyncClient> redis_batch_;
    // Last: its thread ends before the connections it writes on go.
    std::unique_ptr<CachePublisher> publisher_;
};
