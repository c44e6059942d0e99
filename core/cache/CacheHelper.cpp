/*
 * Reads and writes cache values on a memcached or redis server, chosen once in the constructor.
 * Synchronous calls share one client under mutex_, while Publish hands values to a publisher that
 * writes them in batches through a second client. Reads ask the publisher first, then the server.
 * On redis each value is accompanied by a second key holding the time, and failed writes are
 * retried over a fresh connection.
 */
#include "core/cache/CacheHelper.h"

#include <boost/asio/ip/address.hpp>
#include <cstring>
#include <stdexcept>

#include "base/PrintLine.h"
#include "core/cache/CacheKey.h"
#include "core/cache/MemcachedBatch.h"
#include "core/cache/MemcachedClient.h"
#include "core/cache/RedisSyncClient.h"

namespace {

// A numeric IPv4 or IPv6 address; "fe80::1%eth0" carries its scope.
std::string ParseNumericAddress(const std::string& text) {
    // With an error_code, make_address reports bad text instead of throwing its own exception, so
    // callers see only std::invalid_argument. A host name is refused, since nothing is resolved
    // here.
    boost::system::error_code ec;
    boost::asio::ip::make_address(text, ec);
    if (ec || text.empty()) throw std::invalid_argument("invalid cache server address: " + text);
    return text;
}

constexpr int kRedisAttempts = 4;

// The lines of a value's redis writes, the synchronous one's and the
// batch's alike.
constexpr const char* kValueFailed = "CacheHelper SetCacheValue fail:";
constexpr const char* kTimeFailed = "CacheHelper SetCacheValue:TIME fail:";
constexpr const char* kSetReconnectFailed = " SetCacheValue 连接Redis出错";

void TellStoredAfter(const std::string& key, int failures) {
    if (failures > 0) trq::PrintLine(" SetCacheValue success:", key, " retry:", failures);
}

}  // namespace

// The address is checked before the driver is looked at, so a bad one throws whatever the driver.
// A driver that is neither name leaves every client null: reads then fail, SetCacheValue returns
// true for a valid key, and Publish drops the value.
CacheHelper::CacheHelper(const Config& config) : redis_address_(ParseNumericAddress(config.server_ip)) {
    if (config.driver == "memcached") {
        memcached_ = std::make_shared<MemcachedClient>(config.server_ip, kMemcachedPort);
        memcached_batch_ = std::make_unique<MemcachedBatch>(config.server_ip, kMemcachedPort);
        // The callback holds a plain pointer, so memcached_batch_ must outlive the publisher.
        publisher_ = std::make_unique<CachePublisher>(
            [batch = memcached_batch_.get()](const std::vector<CachePublisher::Item>& items) {
                return batch->Write(items);
            });
    } else if (config.driver == "redis") {
        redis_ = std::make_shared<RedisSyncClient>();
        std::string err;
        if (!redis_->connect(redis_address_, kRedisPort, err)) {
            trq::PrintLine(" CacheHelper 连接Redis出错", err);
        }
        // Its failure was just printed; the first batch reconnects.
        redis_batch_ = std::make_shared<RedisSyncClient>();
        // The second connection is tried only when the first succeeded, which spares start-up
        // another failing attempt against the same server.
        if (redis_->isConnected()) redis_batch_->connect(redis_address_, kRedisPort, err);
        publisher_ = std::make_unique<CachePublisher>(
            [this](const std::vector<CachePublisher::Item>& items) { return RedisWriteBatch(items); });
    }
}

CacheHelper::~CacheHelper() {
    // The publisher goes first because its callback uses the batch client, and for redis this
    // object itself.
    publisher_.reset();
    redis_.reset();
    memcached_.reset();
}

bool CacheHelper::CheckKey(const std::string& key) const {
    if (trq::IsValidCacheKey(key)) return true;
    trq::PrintLine("CacheHelper invalid key:", trq::PrintableKey(key));
    return false;
}

bool CacheHelper::RedisReconnect(const char* failure_message) {
    // The new client replaces the old one even when connecting fails, so redis_ never becomes null
    // here and a later call can try again. Callers hold mutex_.
    redis_ = std::make_shared<RedisSyncClient>();
    std::string err;
    if (redis_->connect(redis_address_, kRedisPort, err)) return true;
    trq::PrintLine(failure_message);
    return false;
}

bool CacheHelper::GetCacheValue(const std::string& key, std::string& out) {
    if (!CheckKey(key)) return false;
    // A value still waiting in the publisher may not have reached the server, so it is answered
    // from there, before mutex_ is taken.
    if (publisher_ && publisher_->Waiting(key, out)) return true;
    std::lock_guard<std::mutex> lock(mutex_);
    if (memcached_) return memcached_->Get(key, out);
    if (!redis_) return false;
    try {
        const RedisReply reply = redis_->command("GET", {key});
        // An error reply (the server's or the client's own) is no value.
        if (reply.isNil() || reply.isError()) return false;
        out = reply.toString();
        return true;
    } catch (const std::runtime_error&) {
        // The read is not repeated: this call reports a miss even if the reconnect succeeds, and
        // the new connection serves later calls.
        RedisReconnect(" GetCacheValue 连接Redis出错");
        return false;
    }
}

bool CacheHelper::GetCacheInt(const std::string& key, int& out) {
    std::string value;
    // Fewer than four bytes is a failure that leaves out unchanged; bytes past the fourth are
    // ignored.
    if (!GetCacheValue(key, value) || value.size() < 4) return false;
    const auto* b = reinterpret_cast<const unsigned char*>(value.data());
    // The lowest byte comes first, whatever the host's byte order: 2C 01 00 00 gives 44 + 256 =
    // 300. Copying the bits afterwards keeps negative numbers, so FF FF FF FF gives -1.
    const std::uint32_t u = std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
                            std::uint32_t(b[3]) << 24;
    std::int32_t v;
    std::memcpy(&v, &u, sizeof v);
    out = v;
    return true;
}

// Up to four SET attempts; after each failure the message, then a reconnect.
// With time_value the value is the clock's text, taken anew at each attempt.
bool CacheHelper::RedisSetWithRetries(const std::string& key, const std::string& stored_key, const char* data,
                                      std::size_t len, bool time_value, const char* fail_message) {
    // If two attempts fail and the third succeeds, failures is 2 and the success line says "retry:
    // 2". A fourth failure still reconnects before false is returned.
    for (int failures = 0; failures < kRedisAttempts; ++failures) {
        bool ok = false;
        try {
            // The text needs a named string because value only views it, and it must last until
            // the command returns.
            const std::string stamp = time_value ? trq::TimeValue() : std::string();
            const std::string_view value = time_value ? std::string_view(stamp) : std::string_view(data, len);
            ok = !redis_->command("SET", {stored_key, value}).isError();
        } catch (const std::runtime_error&) {
            ok = false;
        }
        if (ok) {
            TellStoredAfter(key, failures);
            return true;
        }
        trq::PrintLine(fail_message, key);
        RedisReconnect(kSetReconnectFailed);
    }
    return false;
}

bool CacheHelper::SetCacheValue(const std::string& key, const char* data, unsigned len, unsigned /*expiry*/) {
    if (!CheckKey(key)) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (memcached_) return memcached_->Set(key, data, len);
    if (!redis_) return true;
    // Only the value's own write decides the result. The time key is written even after that
    // failed, and its outcome is dropped.
    const bool stored = RedisSetWithRetries(key, key, data, len, false, kValueFailed);
    RedisSetWithRetries(key, trq::TimeKey(key), nullptr, 0, true, kTimeFailed);
    return stored;
}

bool CacheHelper::SetCacheText(const std::string& key, const std::string& value, unsigned expiry) {
    return SetCacheValue(key, value.data(), static_cast<unsigned>(value.size()), expiry);
}

void CacheHelper::Publish(const std::string& key, const char* data, unsigned len, std::string fail_line) {
    if (!publisher_ || !CheckKey(key)) return;
    // The bytes are copied, so the caller may reuse its buffer, and the time recorded is that of
    // publishing, not of the later write.
    publisher_->Publish(key, std::string(data, len), trq::TimeValue(), std::move(fail_line));
}

void CacheHelper::SettlePublished() {
    if (publisher_) publisher_->Settle();
}

// The batch as the synchronous write would make it, every SET in one
// pipeline: up to four attempts, each failure printed per key and followed
// by a reconnect, a success after failures printed per key. What still
// failed after the fourth waits for the next batch.
std::vector<std::size_t> CacheHelper::RedisWriteBatch(const std::vector<CachePublisher::Item>& items) {
    std::vector<std::size_t> left(items.size());
    // left holds the indices into items that are not yet stored, and shrinks with each attempt.
    for (std::size_t i = 0; i < items.size(); ++i) left[i] = i;
    std::vector<std::string> time_keys(items.size());
    // These strings are built before the loop because the commands only view them.
    for (std::size_t i = 0; i < items.size(); ++i) time_keys[i] = trq::TimeKey(items[i].key);
    for (int failures = 0; failures < kRedisAttempts && !left.empty(); ++failures) {
        std::vector<std::vector<std::string_view>> commands;
        for (std::size_t i : left) {
            commands.push_back({"SET", items[i].key, items[i].value});
            commands.push_back({"SET", time_keys[i], items[i].stamp});
        }
        std::vector<RedisReply> replies;
        try {
            replies = redis_batch_->pipeline(commands);
        } catch (const std::runtime_error&) {
            // An exception leaves no replies to match, so every command of the attempt counts as
            // failed and is sent again.
            replies.assign(commands.size(), RedisReply(RedisReply::Kind::kError));
        }
        std::vector<std::size_t> still;
        for (std::size_t n = 0; n < left.size(); ++n) {
            const std::string& key = items[left[n]].key;
            // Each item sent two commands, so its replies sit side by side. With left = {0, 3}, n
            // = 1 reads replies 2 and 3, which belong to item 3.
            const bool value_ok = !replies[2 * n].isError();
            const bool time_ok = !replies[2 * n + 1].isError();
            if (!value_ok) trq::PrintLine(kValueFailed, key);
            if (!time_ok) trq::PrintLine(kTimeFailed, key);
            if (value_ok && time_ok) {
                TellStoredAfter(key, failures);
            } else {
                // One failed half is enough to send both the value and its time again.
                still.push_back(left[n]);
            }
        }
        left.swap(still);
        if (left.empty()) break;
        // Only the batch's own client is replaced, and mutex_ is not taken, so synchronous calls
        // on redis_ carry on meanwhile.
        redis_batch_ = std::make_shared<RedisSyncClient>();
        std::string err;
        if (!redis_batch_->connect(redis_address_, kRedisPort, err)) trq::PrintLine(kSetReconnectFailed);
    }
    return left;
}
