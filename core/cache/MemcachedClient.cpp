/*
 * Keeps one libmemcached handle, set up with its server and time-outs at construction, for
 * synchronous reads and writes. A write is two separate sets, the value first and its time second,
 * so a failure in between leaves a new value beside an old or absent time.
 */
#include "core/cache/MemcachedClient.h"

#include <libmemcached/memcached.h>

#include <cstdlib>

#include "base/PrintLine.h"
#include "core/cache/CacheKey.h"

MemcachedClient::MemcachedClient(const std::string& host, unsigned port) : memc_(memcached_create(nullptr)) {
    // Short time-outs: every publisher waits on the cache mutex, so an
    // unreachable server must not stall them for minutes.
    memcached_behavior_set(memc_, MEMCACHED_BEHAVIOR_CONNECT_TIMEOUT, 1500);
    memcached_behavior_set(memc_, MEMCACHED_BEHAVIOR_POLL_TIMEOUT, 1500);
    // The send and receive time-outs are given in microseconds, the connect and poll time-outs
    // above in milliseconds; all four amount to 1.5 seconds.
    memcached_behavior_set(memc_, MEMCACHED_BEHAVIOR_SND_TIMEOUT, 1500 * 1000);
    memcached_behavior_set(memc_, MEMCACHED_BEHAVIOR_RCV_TIMEOUT, 1500 * 1000);
    memcached_behavior_set(memc_, MEMCACHED_BEHAVIOR_RETRY_TIMEOUT, 1);

    memcached_return_t rc = MEMCACHED_SUCCESS;
    memcached_server_st* servers = memcached_server_list_append(nullptr, host.c_str(), port, &rc);
    rc = memcached_server_push(memc_, servers);
    if (rc != MEMCACHED_SUCCESS) trq::PrintLine("memcached_server_push failed! rc: ", rc);
    // The push copies the server entries into the handle, so the list is released here whether or
    // not it succeeded.
    memcached_server_free(servers);
}

MemcachedClient::~MemcachedClient() {
    memcached_free(memc_);
}

bool MemcachedClient::Get(const std::string& key, std::string& out) {
    size_t len = 0;
    uint32_t flags = 0;
    memcached_return_t rc = MEMCACHED_SUCCESS;
    char* value = memcached_get(memc_, key.data(), key.size(), &len, &flags, &rc);
    if (rc != MEMCACHED_SUCCESS) {
        std::free(value);
        return false;
    }
    // An empty stored value can arrive as a null pointer with a success code; it counts as found
    // and yields an empty string.
    out.assign(value ? value : "", value ? len : 0);
    std::free(value);
    return true;
}

bool MemcachedClient::Set(const std::string& key, const char* data, std::size_t len) {
    memcached_return_t rc = memcached_set(memc_, key.data(), key.size(), data, len, 0, 0);
    if (rc != MEMCACHED_SUCCESS) {
        trq::PrintLine("memcached set is failed:", memcached_strerror(memc_, rc));
        return false;
    }
    const std::string time_key = trq::TimeKey(key);
    // With a key of 246 to 250 bytes the value is already stored at this point, yet the result is
    // false.
    if (!trq::IsValidCacheKey(time_key)) {
        trq::PrintLine("memcached timekey set is failed:", "key too long");
        return false;
    }
    const std::string stamp = trq::TimeValue();
    rc = memcached_set(memc_, time_key.data(), time_key.size(), stamp.data(), stamp.size(), 0, 0);
    if (rc != MEMCACHED_SUCCESS) {
        trq::PrintLine("memcached timekey set is failed:", memcached_strerror(memc_, rc));
        return false;
    }
    return true;
}
