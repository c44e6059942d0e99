// MemcachedBatch: the publisher's own connection to memcached. A batch of
// values and their companions goes out in one send, in the text protocol's
// "set" commands, and its replies are read back together; the handle that
// answers reads and the callers' own writes (MemcachedClient) is not shared.
// A failure prints the line MemcachedClient prints for it, with
// libmemcached's text for the failure. Not thread-safe: the publisher's
// thread alone uses it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "core/cache/CachePublisher.h"

class MemcachedBatch {
  public:
    MemcachedBatch(std::string host, unsigned port,
                   std::chrono::milliseconds timeout = std::chrono::milliseconds(1500));
    ~MemcachedBatch();
    MemcachedBatch(const MemcachedBatch&) = delete;
    MemcachedBatch& operator=(const MemcachedBatch&) = delete;

    // The positions of the items not stored (a value whose companion failed
    // included).
    std::vector<std::size_t> Write(const std::vector<CachePublisher::Item>& items);

  private:
    bool Connect();
    void Close();
    bool SendAll(const std::string& bytes);
    // Reads the replies still owed; false when they did not all come.
    bool SettleOwed();
    // The next reply line without its "\r\n"; false when the connection failed.
    bool ReadLine(std::string& line);

    const std::string host_;
    const unsigned port_;
    const std::chrono::milliseconds timeout_;
    int fd_ = -1;
    int failure_ = 0;  // the failure of the last transport call, as a libmemcached code
    // Replies still owed for a batch whose wait timed out. The connection
    // is kept, and nothing new is sent on it until they came: a stalled
    // server that wakes up then stores the older batch before the newer
    // one, never after it.
    std::size_t owed_ = 0;
    std::string in_;   // reply bytes read and not yet taken
};
