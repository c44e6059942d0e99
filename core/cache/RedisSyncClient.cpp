/*
 * Runs Redis commands over one hiredis context, singly or as a pipeline, and copies each reply
 * into a RedisReply before freeing it. connect() must succeed before command() or pipeline();
 * these, like connect(), hold the busy_ flag for their whole exchange. A failed exchange leaves
 * its error in the context, isConnected() then answers false, and a new connect() is needed to go
 * on.
 */
#include "core/cache/RedisSyncClient.h"

#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <stdexcept>
#include <thread>

#include "base/PrintLine.h"

// Holds the flag for a scope, exceptions included. Acquire and release ordering let the next
// holder see what the previous one did to the context. It is not reentrant: a method holding it
// must not call another that takes it.
class RedisSyncClient::SpinGuard {
  public:
    explicit SpinGuard(std::atomic_flag& f) : f_(f) {
        while (f_.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
    }
    ~SpinGuard() { f_.clear(std::memory_order_release); }

  private:
    std::atomic_flag& f_;
};

namespace {
timeval ToTimeval(std::chrono::milliseconds ms) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
    // 1500 ms becomes 1 second and 500000 microseconds.
    tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
    return tv;
}
}  // namespace

RedisSyncClient::RedisSyncClient(std::chrono::milliseconds timeout) : timeout_(timeout) {}

RedisSyncClient::~RedisSyncClient() {
    if (ctx_) redisFree(ctx_);
}

bool RedisSyncClient::connect(const std::string& address, std::uint16_t port, std::string& errmsg) {
    SpinGuard guard(busy_);
    // The old context goes first, so a failed reconnect leaves the client unconnected rather than
    // on its former connection.
    if (ctx_) {
        redisFree(ctx_);
        ctx_ = nullptr;
    }
    redisContext* c = redisConnectWithTimeout(address.c_str(), port, ToTimeval(timeout_));
    if (c == nullptr) {
        errmsg = "cannot allocate redis context";
        return false;
    }
    // hiredis reports a failed connect inside a context it did allocate, which still has to be
    // freed after its message is copied.
    if (c->err) {
        errmsg = c->errstr;
        redisFree(c);
        return false;
    }
    redisSetTimeout(c, ToTimeval(timeout_));
    ctx_ = c;
    return true;
}

bool RedisSyncClient::isConnected() const {
    return ctx_ != nullptr && ctx_->err == 0;
}

RedisReply RedisSyncClient::command(const std::string& name, const std::vector<std::string_view>& args) {
    SpinGuard guard(busy_);
    // Thrown outside the try block, so it reaches the caller, whereas failures of the exchange
    // below become an error reply.
    if (!isConnected()) throw std::runtime_error("redis client is not connected");
    try {
        std::vector<const char*> argv{name.c_str()};
        std::vector<size_t> argl{name.size()};
        for (const auto& a : args) {
            // The arguments are passed as pointer and length without a copy, so binary values
            // survive, and the caller's buffers must last until the call returns.
            argv.push_back(a.data());
            argl.push_back(a.size());
        }
        auto* r = static_cast<redisReply*>(
            redisCommandArgv(ctx_, static_cast<int>(argv.size()), argv.data(), argl.data()));
        if (r == nullptr) throw std::runtime_error(ctx_->errstr[0] ? ctx_->errstr : "redis I/O error");
        RedisReply reply = Convert(r);
        freeReplyObject(r);
        return reply;
    } catch (const std::runtime_error& e) {
        trq::PrintLine("RedisSyncClient::command Exception:", e.what());
        return RedisReply(RedisReply::Kind::kError);
    }
}

RedisReply RedisSyncClient::Convert(const void* reply) {
    const auto* r = static_cast<const redisReply*>(reply);
    switch (r->type) {
        case REDIS_REPLY_NIL:
            return RedisReply(RedisReply::Kind::kNil);
        case REDIS_REPLY_ERROR:
            return RedisReply(RedisReply::Kind::kError, std::string(r->str, r->len));
        case REDIS_REPLY_STRING:
        case REDIS_REPLY_STATUS:
            return RedisReply(RedisReply::Kind::kText, std::string(r->str, r->len));
        // Integers and arrays, among others, end up as kOther with empty text.
        default:
            return RedisReply();
    }
}

std::vector<RedisReply> RedisSyncClient::pipeline(const std::vector<std::vector<std::string_view>>& commands) {
    SpinGuard guard(busy_);
    if (!isConnected()) throw std::runtime_error("redis client is not connected");
    std::vector<RedisReply> replies;
    replies.reserve(commands.size());
    try {
        std::vector<const char*> argv;
        std::vector<size_t> argl;
        for (const auto& command : commands) {
            argv.clear();
            argl.clear();
            for (const auto& a : command) {
                argv.push_back(a.data());
                argl.push_back(a.size());
            }
            // This only fills the output buffer of the context; the first redisGetReply() below
            // sends it.
            if (redisAppendCommandArgv(ctx_, static_cast<int>(argv.size()), argv.data(), argl.data()) != REDIS_OK)
                throw std::runtime_error(ctx_->errstr[0] ? ctx_->errstr : "redis I/O error");
        }
        for (std::size_t i = 0; i < commands.size(); ++i) {
            void* r = nullptr;
            if (redisGetReply(ctx_, &r) != REDIS_OK || r == nullptr)
                throw std::runtime_error(ctx_->errstr[0] ? ctx_->errstr : "redis I/O error");
            replies.push_back(Convert(r));
            freeReplyObject(r);
        }
    } catch (const std::runtime_error& e) {
        trq::PrintLine("RedisSyncClient::command Exception:", e.what());
        // Replies already received are kept. If the third of five commands fails, the result holds
        // two real replies and three errors, so positions still match the commands.
        replies.resize(commands.size(), RedisReply(RedisReply::Kind::kError));
    }
    return replies;
}
