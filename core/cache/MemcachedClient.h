// One libmemcached handle with a single server. Not thread-safe: CacheHelper
// serialises every call under its mutex.
#pragma once

#include <cstddef>
#include <string>

struct memcached_st;

class MemcachedClient {
public:
    explicit MemcachedClient(const std::string& host, unsigned port = 11211);
    ~MemcachedClient();
    MemcachedClient(const MemcachedClient&) = delete;
    MemcachedClient& operator=(const MemcachedClient&) = delete;

    // True only on success; out then holds exactly the stored bytes.
    bool Get(const std::string& key, std::string& out);
    // Stores the value, then key + ":time" with the current Unix seconds.
    bool Set(const std::string& key, const char* data, std::size_t len);

private:
    memcached_st* memc_;
};
