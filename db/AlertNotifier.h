// Carries alarm notifications to the local web front end: up to `in_flight`
// requests at once, each on a sender thread of its own (started as needed),
// so no notification waits behind a slow answer to another; the changes of
// one alarm (one id) still go one after the other, in the order they were
// queued. Ids wait in a bounded queue: when it is full a notification is
// dropped and counted, with one line when the dropping starts and one that
// counts what was dropped when the queue has room again, so an alarm storm
// against a hung front end cannot pile up threads or memory.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

// How a notification request is made: a GET of url whose answer is not read.
// The database layer knows no HTTP client; start-up hands one in with the
// notifier.
using AlertUrlGet = std::function<void(const std::string& url)>;

class AlertNotifier {
  public:
    static constexpr std::size_t kDefaultCapacity = 1000;
    static constexpr std::size_t kDefaultInFlight = 16;

    // Notifies the front end at web_port through get: a GET of
    // "http://127.0.0.1:<web_port>/welcome/upload_alert/id/<id>" for each
    // alarm id, its answer not read.
    // Throws std::invalid_argument when get is empty.
    static std::shared_ptr<AlertNotifier> ForWebPort(int web_port, AlertUrlGet get,
                                                     std::size_t capacity = kDefaultCapacity,
                                                     std::size_t in_flight = kDefaultInFlight);
    // send: the request for one alarm id. Throws std::invalid_argument when
    // send is empty or in_flight is 0.
    AlertNotifier(std::size_t capacity, std::function<int(int)> send,
                  std::size_t in_flight = kDefaultInFlight);
    ~AlertNotifier();  // stops the senders after the requests in progress
    AlertNotifier(const AlertNotifier&) = delete;
    AlertNotifier& operator=(const AlertNotifier&) = delete;

    // Queues the notification of alarm id; false when it was dropped.
    bool Enqueue(int id);

    std::uint64_t Dropped() const;
    // Waits until nothing is queued or being sent; false when limit passed.
    bool WaitIdle(std::chrono::milliseconds limit);

  private:
    void Run();
    // The first queued id whose earlier notification is not in flight.
    std::deque<int>::iterator NextLocked();  // mutex_ held

    const std::size_t capacity_;
    const std::size_t in_flight_;
    const std::function<int(int)> send_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<int> queue_;             // guarded by mutex_
    std::multiset<int> sending_;        // guarded by mutex_: the ids in flight
    std::size_t waiting_ = 0;           // guarded by mutex_: senders with nothing to send
    bool stop_ = false;                 // guarded by mutex_
    std::uint64_t dropped_ = 0;         // guarded by mutex_
    std::uint64_t untold_ = 0;          // guarded by mutex_: dropped since the queue last had room
    std::vector<std::thread> senders_;  // guarded by mutex_; at most in_flight_
};
