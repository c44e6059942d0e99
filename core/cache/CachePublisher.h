// CachePublisher: how readings reach the cache without anyone waiting for
// it. A publisher keeps the latest value of each key, stamped with its
// companion's time when it was handed over, and a thread of its own writes
// what has gathered in one batch. A cache server that is slow or stalled
// then delays no line, no refresh tick and no alarm; what it missed reaches
// it once it answers again, the latest value of each key and its time, and
// a key never goes back to an older value.
//
// Threads: any; one mutex over the maps, never held across a write.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CachePublisher {
  public:
    struct Item {
        std::string key;
        std::string value;
        std::string stamp;      // the companion's text
        std::string fail_line;  // printed the first time this value fails; empty: none
    };
    // Writes a batch and answers the positions of the items that were not
    // stored. It prints the failures of the backend itself.
    using WriteBatch = std::function<std::vector<std::size_t>(const std::vector<Item>&)>;

    struct Timing {
        // After a batch the next one waits this long, so that a busy
        // daemon's values go out twice a second in one write each.
        std::chrono::milliseconds spacing{500};
        // After a failed batch: the server is not asked again sooner.
        std::chrono::milliseconds retry{1000};
    };

    explicit CachePublisher(WriteBatch write);
    CachePublisher(WriteBatch write, Timing timing);
    // Tries once more what is waiting, then ends the thread.
    ~CachePublisher();
    CachePublisher(const CachePublisher&) = delete;
    CachePublisher& operator=(const CachePublisher&) = delete;

    // Replaces whatever value of the key is still waiting. Once the
    // publisher is being destroyed, nothing more is taken.
    void Publish(std::string key, std::string value, std::string stamp, std::string fail_line = {});
    // The value handed over last for the key while it has not been stored.
    bool Waiting(const std::string& key, std::string& out) const;
    // Blocks until nothing waits or a batch has failed since the call.
    void Settle();

  private:
    void Run();
    void Start();

    const WriteBatch write_;
    const Timing timing_;
    mutable std::mutex mu_;
    std::condition_variable wake_;     // the writer: something waits, or stop
    std::condition_variable settled_;  // Settle(): a batch ended
    std::map<std::string, Item> waiting_;   // mu_
    std::map<std::string, Item> in_flight_;  // mu_: the batch being written
    unsigned long failed_batches_ = 0;      // mu_
    bool stop_ = false;                     // mu_
    bool started_ = false;                  // mu_
    bool running_ = false;                  // mu_: the thread writes
    bool idle_ = false;                     // mu_: the thread waits for a value
    std::thread thread_;
};
