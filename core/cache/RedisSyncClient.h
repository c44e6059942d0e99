// A small synchronous Redis client over hiredis: connect, then one command at
// a time. command() admits one caller at a time per client (a spin lock),
// raises std::runtime_error on a client that is not connected, and turns a
// failure during the exchange into an error reply with empty text after
// printing it. A client whose exchange failed counts as not connected.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct redisContext;

class RedisReply {
public:
    enum class Kind { kNil, kError, kText, kOther };

    RedisReply(Kind kind = Kind::kOther, std::string text = {}) : kind_(kind), text_(std::move(text)) {}

    bool isNil() const { return kind_ == Kind::kNil; }
    bool isError() const { return kind_ == Kind::kError; }
    // The content of a bulk or status reply, the message of an error reply,
    // empty for any other kind.
    const std::string& toString() const { return text_; }

private:
    Kind kind_;
    std::string text_;
};

class RedisSyncClient {
public:
    explicit RedisSyncClient(std::chrono::milliseconds timeout = std::chrono::milliseconds(1500));
    ~RedisSyncClient();
    RedisSyncClient(const RedisSyncClient&) = delete;
    RedisSyncClient& operator=(const RedisSyncClient&) = delete;

    // Blocking connect with the client's time-out; false with errmsg on failure.
    bool connect(const std::string& address, std::uint16_t port, std::string& errmsg);
    bool isConnected() const;

    RedisReply command(const std::string& name, const std::vector<std::string_view>& args);
    // Several commands in one send, their replies read back in order. Raises
    // like command(); a failure during the exchange is printed as there and
    // answers error replies for the commands not answered.
    std::vector<RedisReply> pipeline(const std::vector<std::vector<std::string_view>>& commands);

private:
    class SpinGuard;
    static RedisReply Convert(const void* reply);

    std::chrono::milliseconds timeout_;
    std::atomic_flag busy_ = ATOMIC_FLAG_INIT;
    redisContext* ctx_ = nullptr;  // owned; null until a connect succeeded
};
