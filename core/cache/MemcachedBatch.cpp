/*
 * Writes a publisher's batch as one block of text commands over a raw socket, then matches reply
 * lines to items by their order. Write() builds the block, connects if needed, reads off what an
 * earlier batch still owes, sends, and takes one reply per command. The calls are linked by fd_,
 * owed_ and the reply buffer in_: a wait for replies that times out keeps all three for the next
 * call, while other transport failures close the socket and reset them. failure_ carries the
 * reason from the failing step to the printed line.
 */
#include "core/cache/MemcachedBatch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libmemcached/memcached.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/PrintLine.h"
#include "core/cache/CacheKey.h"

namespace {

const char* FailureText(memcached_return_t rc) {
    return memcached_strerror(nullptr, rc);
}

// "STORED" and the text protocol's refusals, as libmemcached reads them.
memcached_return_t ReplyCode(const std::string& line) {
    if (line == "STORED") return MEMCACHED_SUCCESS;
    if (line == "NOT_STORED") return MEMCACHED_NOTSTORED;
    if (line.rfind("SERVER_ERROR", 0) == 0) return MEMCACHED_SERVER_ERROR;
    if (line.rfind("CLIENT_ERROR", 0) == 0) return MEMCACHED_CLIENT_ERROR;
    return MEMCACHED_UNKNOWN_READ_FAILURE;
}

// The two zeros are flags and expiry, so the value never expires. Key "a" with value "42" becomes
// "set a 0 0 2", CRLF, "42", CRLF. The byte count frames the value, which may therefore contain
// CRLF itself.
void AppendSet(std::string& out, const std::string& key, const std::string& value) {
    out += "set ";
    out += key;
    out += " 0 0 ";
    out += std::to_string(value.size());
    out += "\r\n";
    out += value;
    out += "\r\n";
}

}  // namespace

MemcachedBatch::MemcachedBatch(std::string host, unsigned port, std::chrono::milliseconds timeout)
    : host_(std::move(host)), port_(port), timeout_(timeout) {}

MemcachedBatch::~MemcachedBatch() {
    Close();
}

// Replies owed and bytes buffered belong to the old connection; carried over to a new one, they
// would be taken for answers to later commands.
void MemcachedBatch::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    owed_ = 0;
    in_.clear();
}

// The text of these replies is not judged: their items were already reported as failed when the
// wait timed out. After another time-out the count stays, and the next batch resumes here.
bool MemcachedBatch::SettleOwed() {
    std::string line;
    while (owed_ > 0) {
        if (!ReadLine(line)) {
            if (failure_ != MEMCACHED_TIMEOUT) Close();
            return false;
        }
        --owed_;
    }
    return true;
}

// A numeric address (the cache checks it at creation), a connect bounded
// by the time-out, then blocking I/O with the same time-out each way.
bool MemcachedBatch::Connect() {
    if (fd_ >= 0) return true;
    // Preset for the early returns below; a poll that runs out replaces it with the time-out code.
    failure_ = MEMCACHED_CONNECTION_FAILURE;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host_.c_str(), std::to_string(port_).c_str(), &hints, &found) != 0 || !found) return false;
    const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        ::freeaddrinfo(found);
        return false;
    }
    int rc = ::connect(fd, found->ai_addr, found->ai_addrlen);
    ::freeaddrinfo(found);
    if (rc != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        rc = ::poll(&p, 1, static_cast<int>(timeout_.count()));
        int err = 0;
        socklen_t len = sizeof err;
        if (rc == 0) failure_ = MEMCACHED_TIMEOUT;
        // A socket turns writable when its connect fails too, so SO_ERROR decides whether the
        // connection stands.
        rc = (rc == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) ? 0 : -1;
    }
    if (rc != 0) {
        ::close(fd);
        return false;
    }
    // Back in blocking mode, the two socket time-outs bound each send and receive. One that
    // expires shows up as EAGAIN, which SendAll() and ReadLine() report as a time-out.
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout_.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>(timeout_.count() % 1000 * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fd_ = fd;
    return true;
}

bool MemcachedBatch::SendAll(const std::string& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        // MSG_NOSIGNAL turns a connection closed by the server into an error return instead of a
        // SIGPIPE that could end the process.
        const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            failure_ = (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ? MEMCACHED_TIMEOUT
                                                                              : MEMCACHED_WRITE_FAILURE;
            return false;
        }
        at += static_cast<std::size_t>(n);
    }
    return true;
}

bool MemcachedBatch::ReadLine(std::string& line) {
    for (;;) {
        const std::size_t end = in_.find("\r\n");
        if (end != std::string::npos) {
            line.assign(in_, 0, end);
            in_.erase(0, end + 2);
            return true;
        }
        char chunk[4096];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            failure_ = (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ? MEMCACHED_TIMEOUT
                                                                              : MEMCACHED_CONNECTION_FAILURE;
            return false;
        }
        // A receive may end in the middle of a line or hold several; the rest stays in in_, even
        // across a time-out.
        in_.append(chunk, static_cast<std::size_t>(n));
    }
}

std::vector<std::size_t> MemcachedBatch::Write(const std::vector<CachePublisher::Item>& items) {
    std::vector<std::size_t> failed;
    // Which items went out with a companion; a key too long to have one
    // stores its value alone, as the callers' own writes do.
    std::vector<bool> with_time(items.size());
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        AppendSet(out, items[i].key, items[i].value);
        const std::string time_key = trq::TimeKey(items[i].key);
        // The suffix adds five bytes: a key of 245 bytes still gets its companion, one of 246 does
        // not.
        with_time[i] = trq::IsValidCacheKey(time_key);
        if (with_time[i]) AppendSet(out, time_key, items[i].stamp);
        else trq::PrintLine("memcached timekey set is failed:", "key too long");
    }
    if (!Connect() || !SettleOwed() || !SendAll(out)) {
        trq::PrintLine("memcached set is failed:", FailureText(static_cast<memcached_return_t>(failure_)));
        // A send cut short leaves the stream in an unknown state.
        if (failure_ != MEMCACHED_TIMEOUT || owed_ == 0) Close();
        for (std::size_t i = 0; i < items.size(); ++i) failed.push_back(i);
        return failed;
    }
    // Counted before the first read, so that an early exit leaves the exact remainder. Three items
    // with companions owe 6; a time-out after two replies leaves 4.
    for (std::size_t i = 0; i < items.size(); ++i) owed_ += with_time[i] ? 2 : 1;
    std::string line;
    for (std::size_t i = 0; i < items.size(); ++i) {
        for (int part = 0; part < (with_time[i] ? 2 : 1); ++part) {
            if (!ReadLine(line)) {
                trq::PrintLine(part == 0 ? "memcached set is failed:" : "memcached timekey set is failed:",
                               FailureText(static_cast<memcached_return_t>(failure_)));
                if (failure_ != MEMCACHED_TIMEOUT) Close();
                // Items before i have their answers. Item i and those after it are reported as
                // failed because their outcome is unknown, even if the server stored them.
                for (std::size_t j = i; j < items.size(); ++j) failed.push_back(j);
                return failed;
            }
            --owed_;
            const memcached_return_t rc = ReplyCode(line);
            if (rc == MEMCACHED_SUCCESS) continue;
            trq::PrintLine(part == 0 ? "memcached set is failed:" : "memcached timekey set is failed:",
                           FailureText(rc));
            if (failed.empty() || failed.back() != i) failed.push_back(i);
        }
    }
    return failed;
}
